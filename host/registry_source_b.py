"""Stand-in host: the second registry source of corvinDiT_nodes."""
first_mappings_b = {"shared_node": "from b", "node_b": "first b"}
second_mappings_b = {"shared_title": "from b", "title_b": "second b"}
