"""Stand-in host: the base class that step-cache records derive from."""


class RecordBase:
    """A plain base class; records add their own methods."""
