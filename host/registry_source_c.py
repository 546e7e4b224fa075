"""Stand-in host: the registry source that corvinDiT_nodes merges last."""
first_registry = {"shared_node": "from c", "node_c": "first c"}
