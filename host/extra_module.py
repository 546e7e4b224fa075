"""Stand-in host: a name corvinDiT_nodes binds for its functions."""
extra_name = object()
