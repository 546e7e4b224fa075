"""Stand-in host: the module whose public names corvinDiT_nodes copies; its
__all__ leaves out `unlisted_name`."""
__all__ = ["star_node", "star_helper"]

star_node = "star node"
star_helper = "star helper"
unlisted_name = "not in __all__"
