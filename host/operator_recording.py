"""Recording objects of the stand-in host for the operator modules: tensors
that note the methods called on them, option tables, models with
components, and scale tables."""


class RecordingTensor:
    """A tensor with sizes only. Every method call on it, or on a tensor made
    from it, is noted in the shared `journal` as (label, method, args)."""

    def __init__(self, label, dims, journal=None):
        self.label = label
        self.dims = tuple(dims)
        self.journal = journal if journal is not None else []

    @property
    def axis_count(self):
        return len(self.dims)

    def made(self, label, dims):
        return RecordingTensor(label, dims, self.journal)

    def _note(self, method, args, dims):
        self.journal.append((self.label, method, args))
        return self.made("%s.%s" % (self.label, method), dims)

    def _sizes(self, sizes):
        # One size may be -1: whatever is left of the element count.
        total = 1
        for d in self.dims:
            total *= d
        known = 1
        for s in sizes:
            if s != -1:
                known *= s
        return tuple(total // known if s == -1 else s for s in sizes)

    def insert_axis(self, axis):
        dims = list(self.dims)
        dims.insert(axis, 1)
        return self._note("insert_axis", (axis,), dims)

    def swap_axes(self, first, second):
        dims = list(self.dims)
        dims[first], dims[second] = dims[second], dims[first]
        return self._note("swap_axes", (first, second), dims)

    def reshape_to(self, *sizes):
        return self._note("reshape_to", sizes, self._sizes(sizes))

    def regroup_to(self, *sizes):
        return self._note("regroup_to", sizes, self._sizes(sizes))


class OptionTarget:
    """A host object whose option table has the section the patch writes to."""

    def __init__(self, table=None):
        self.option_table = {"section_key": {}} if table is None else table


class Component:
    """A model component with the given member groups as attributes."""

    def __init__(self, **groups):
        for name, members in groups.items():
            setattr(self, name, members)


class Model:
    def __init__(self, component):
        self.component = component
        self.asked = []  # keys passed to get_component

    def get_component(self, key):
        self.asked.append(key)
        return self.component


class Entry:
    def __init__(self, entry_kind, dimensions):
        self.entry_kind = entry_kind
        self.dimensions = dimensions
        self.asked = 0

    def dimension_count(self):
        self.asked += 1
        return self.dimensions


class EntryTable:
    """A scale table: membership by key, entries fetched by key."""

    def __init__(self, entries):
        self.entries = dict(entries)
        self.fetched = []

    def __contains__(self, key):
        return key in self.entries

    def fetch_entry(self, key):
        self.fetched.append(key)
        return self.entries[key]


class ScaleTarget:
    def __init__(self):
        self.flag_map = {}
