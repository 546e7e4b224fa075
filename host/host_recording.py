"""Recording objects of the stand-in host: they note how they were called."""


class RecordingHandler:
    def __init__(self, label):
        self.label = label
        self.calls = []
        self.result = "handler result"

    def dispatch(self, payload, subject):
        self.calls.append((payload, subject))
        return self.result


class Subject:
    def __init__(self, kind):
        self.kind = kind
