"""Host objects that return at once: what a routine costs over them is its
own work (argument binding, look-ups, protocol calls), not the host's."""
import types


class Quick:
    """A tensor-like object: every method and operator answers at once,
    mostly with the object itself. `small` is what `<` answers."""

    def __init__(self, dims=(2, 1, 1, 1), small=False):
        self.dims = dims
        self.extent = dims
        self.axis_count = len(dims)
        self.kind = "float32"
        self.placement = "host"
        self.small = small

    def __len__(self):
        return self.dims[0]

    def __getitem__(self, key):
        return self

    def __setitem__(self, key, value):
        pass

    def __add__(self, other):
        return self

    __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __pow__ = __iadd__ = __add__

    def __lt__(self, other):
        return self.small

    def same(self, *args):
        return self

    partition = expand = absolute = mean = insert_axis = swap_axes = reshape_to = regroup_to = same


class QuickModel:
    """The model object of the cached forward step, over Quick tensors."""

    def __init__(self, small):
        self.q = Quick(small=small)
        self.step_source = None
        self.input_config = None
        self.entry_indices = (0, 1, 2)
        self.entry_limit = None
        self.blocks = [self.block, self.block]
        self.grid = [(1, 1)]

    def block(self, h, modulation, positions):
        return self.q

    def time_features(self, timestep, kind, placement):
        return self.q

    def time_in(self, features, kind):
        return self.q

    def vector_in(self, vector):
        return self.q

    def prepare_inputs(self, h, config, side):
        return self.q, None, self.grid

    def embed(self, h):
        return self.q

    def finish_inputs(self, ids):
        return self.q

    def context_in(self, text):
        return self.q

    def final_layer(self, h, modulation):
        return self.q

    def to_latent(self, h, height, width):
        return self.q


class QuickContext:
    def __init__(self, q):
        self.parts = [q, q, q]

    def make_range(self, stride, offset):
        return self.parts


def quick_modules(q):
    """The modules the cached forward step reads as globals, answering at once."""
    def same(*args, **kwargs):
        return q

    def nothing(*args, **kwargs):
        return None

    steparray = types.SimpleNamespace(join=same, create=same, convert=same, copy=same, combine=same,
                                      expect_length=nothing, make_accumulator=same)
    stepops = types.SimpleNamespace(tokens=types.SimpleNamespace(precondition=same))
    interrupts = types.SimpleNamespace(check_interrupted=nothing)
    return {"steparray": steparray, "stepops": stepops, "prepare_mask": same, "interrupts": interrupts}


class Swapped:
    """Module globals replaced while a case runs, restored after."""

    def __init__(self, module, values):
        self.module, self.values, self.saved = module, values, {}

    def __enter__(self):
        self.saved = {k: getattr(self.module, k) for k in self.values}
        for k, v in self.values.items():
            setattr(self.module, k, v)

    def __exit__(self, *exc):
        for k, v in self.saved.items():
            setattr(self.module, k, v)
