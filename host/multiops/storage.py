"""Stand-in host: where stored intermediate values are kept."""


def working_kind():
    """The element kind stored residuals are kept as."""
    return "float32"
