"""Stand-in host: the bundle maker of `nodes`; called with the bundle's items."""
from node_journal import journal


def imported_name_1(*items):
    journal.append(("imported_name_1", "call", items))
    return ("bundle",) + items
