"""Stand-in host: the settings that corvinDiT_nodes writes when its gate allows."""
setting_map = {}
