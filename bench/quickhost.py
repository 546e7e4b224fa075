"""Host objects that return at once, for the routines' own work.

Every host callable here (module functions, methods, operators of the
tensor-like object) is a functools.partial: bench/instructions.py leaves the
instructions executed inside partial calls out of its counts, so what it
counts is the routine itself and the interpreter's protocols it goes through
(look-ups, argument passing, operator dispatch), on both sides alike."""
import functools
import types

# What the host's callables answer with.
answers = types.SimpleNamespace(q=None, length=2, magnitude=0.25, zero=0.0, nothing=None)


def answer(name):
    """A host call of no or one argument answering answers.<name>."""
    return functools.partial(getattr, answers, name)


def returns(name):
    """A host call of any arguments answering answers.<name>."""
    def call(*args, **kwargs):
        return getattr(answers, name)
    return functools.partial(call)


class Quick:
    """A tensor-like object. Class-level partials are not bound to the
    instance, so each is called with the call's own arguments only."""

    def __init__(self, dims=(2, 1, 1, 1)):
        self.dims = dims
        self.extent = dims
        self.axis_count = len(dims)
        self.kind = "float32"
        self.placement = "host"

    __len__ = answer("length")
    __getitem__ = __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __pow__ = \
        __iadd__ = partition = absolute = insert_axis = answer("q")
    __setitem__ = returns("nothing")
    # The change measure of the cached step is plain float arithmetic.
    mean = answer("magnitude")
    swap_axes = expand = reshape_to = regroup_to = returns("q")


answers.q = Quick()


class QuickModel:
    """The model object of the cached forward step, over Quick tensors."""

    def __init__(self):
        self.q = answers.q
        self.step_source = None
        self.input_config = None
        self.entry_indices = (0, 1, 2)
        self.entry_limit = None
        self.blocks = [returns("q"), returns("q")]
        self.vector_in = self.embed = self.finish_inputs = self.context_in = answer("q")
        self.time_features = self.time_in = self.final_layer = self.to_latent = returns("q")
        grid = [(1, 1)]
        self.prepare_inputs = functools.partial(lambda *args: (answers.q, None, grid))


class QuickContext:
    def __init__(self, q):
        self.make_range = functools.partial(lambda *args: [q, q, q])


def quick_modules():
    """The modules the cached forward step reads as globals, answering at once."""
    def module(name, **entries):
        m = types.ModuleType(name)
        vars(m).update(entries)
        return m

    same = returns("q")
    steparray = module("steparray", join=same, create=same, convert=same, copy=same, combine=same,
                       expect_length=returns("nothing"), make_accumulator=answer("zero"))
    stepops = module("stepops", tokens=module("stepops.tokens", precondition=same))
    interrupts = types.SimpleNamespace(check_interrupted=answer("nothing"))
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
