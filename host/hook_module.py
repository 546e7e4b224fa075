"""Stand-in host: the kinds of hooks a registrar accepts, and a registrar
that notes what is registered."""
from types import SimpleNamespace

hook_kinds = SimpleNamespace(true_hook_kind="before_run", false_hook_kind="after_run")


class hook_registrar:
    def __init__(self):
        self.hooks = []  # (kind, callback) in registration order

    def add_hook(self, kind, callback):
        self.hooks.append((kind, callback))
        return "ignored"
