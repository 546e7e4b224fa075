"""Stand-in host: the first registry source of corvinDiT_nodes."""
first_registry = {"shared_node": "from a", "node_a": "first a"}
second_registry = {"shared_title": "from a", "title_a": "second a"}
