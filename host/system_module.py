"""Stand-in host: the kind of system. The stand-in's own kind is neither of
the kinds corvinDiT_nodes probes, so importing it changes nothing."""
system_kind = "stand-in"
