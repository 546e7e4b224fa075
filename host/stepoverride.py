"""Stand-in host: overrides of a model component's entry. The override is a
context manager: while it is active, the component runs the given entry in
place of its own. Each override records its entries and exits."""


class EntryOverride:
    def __init__(self, component, entries):
        self.component = component
        self.entries = entries   # keyword -> callable
        self.events = []         # "enter", then ("exit", exception type or None)
        self.suppress = False    # what __exit__ answers for an exception

    def __enter__(self):
        self.events.append("enter")
        self.component.active_entries.append(self.entries)
        return self

    def __exit__(self, exc_type, exc, tb):
        self.component.active_entries.pop()
        self.events.append(("exit", exc_type))
        return self.suppress


class EntryOverrides:
    def __init__(self):
        self.made = []

    def make_override(self, component, **entries):
        override = EntryOverride(component, entries)
        self.made.append(override)
        return override


entry_overrides = EntryOverrides()
