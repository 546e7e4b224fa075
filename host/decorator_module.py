"""Stand-in host: the decorator that a replacement attention function goes
through before the host stores it."""


class decorated_forward:
    """What the host keeps of a replacement: its entry point."""

    def __init__(self, function):
        self.call_entry = function


def forward_decorator(function):
    return decorated_forward(function)
