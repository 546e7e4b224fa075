"""Stand-in host: capability tests of the host application."""

available = set()


def has_capability(name):
    return name in available
