"""Stand-in host: the base class of the step-cache set-up class."""


class SetupBase:
    """A plain base; subclasses bring their own set-up methods."""
