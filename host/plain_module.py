"""Stand-in host: the patching module of `nodes`."""
from node_journal import journal


def module_call_attr(**options):
    journal.append(("plain_module", "module_call_attr", options))
    return "applied model"
