"""Stand-in host: the base class of fusion passes."""


class pass_base:
    """A plain base class; passes add their own methods."""
