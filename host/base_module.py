"""Stand-in host: the base class of the matrix-multiplication override."""


class override_base:
    """A plain base class; overrides add their own methods."""
