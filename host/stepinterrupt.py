"""Stand-in host: the interrupt check a long model call makes between blocks."""


class RunInterrupted(KeyboardInterrupt):
    """The user asked the running sampling loop to stop."""


class Interrupts:
    def __init__(self):
        self.requested = False

    def check_interrupted(self):
        if self.requested:
            self.requested = False
            raise RunInterrupted()


interrupts = Interrupts()
