"""Stand-in host: the base class of attention operators."""


class operator_base:
    """A plain base class; operators add their own methods."""
