"""Host objects that return at once, for the routines' own work.

Every host callable here (module functions, methods, operators of the
tensor-like object, blocks) is a functools.partial: bench/instructions.py
leaves the instructions executed inside partial calls out of its counts, so
what it counts is the routine itself and the interpreter's protocols it goes
through (look-ups, argument passing, operator dispatch), on both sides alike.

Each host callable has a label; while a journal is open the labels of the
calls made are kept in order, so that a check can see that a compiled
routine and its plain twin ask the host for the same work."""
import contextlib
import functools
import types

# What the host's callables answer with.
answers = types.SimpleNamespace(q=None, length=2, magnitude=0.25, zero=0.0, one=1.0, nothing=None, kind="float32")
_journal = None


def _answer(label, result, *args, **kwargs):
    if _journal is not None:
        _journal.append(label)
    return getattr(answers, result)


def host(label, result="q"):
    """A host call of any arguments, noted as `label`, answering
    answers.<result>."""
    return functools.partial(_answer, label, result)


def answer(name):
    """A host call answering answers.<name>, noted under that name."""
    return host(name, name)


@contextlib.contextmanager
def journal():
    """The labels of the host calls made inside the block, in order."""
    global _journal
    saved, _journal = _journal, []
    try:
        yield _journal
    finally:
        _journal = saved


class Quick:
    """A tensor-like object. Class-level partials are not bound to the
    instance, so each is called with the call's own arguments only."""
    rank = 3
    kind = "float32"
    placement = "host"

    def __init__(self, dims=(2, 1, 4, 4)):
        self.dims = dims
        self.extent = dims
        self.axis_count = len(dims)

    __len__ = answer("length")
    __setitem__ = host("setitem", "nothing")
    # The change measure of the cached step is plain float arithmetic.
    mean = answer("magnitude")
    spread = host("spread", "pair")


for _name in ("getitem", "add", "radd", "sub", "rsub", "mul", "rmul", "truediv", "pow", "iadd", "neg"):
    setattr(Quick, "__%s__" % _name, host(_name))
for _name in ("partition", "absolute", "insert_axis", "swap_axes", "expand", "reshape_to", "regroup_to", "converted",
              "duplicate", "flattened", "prepare", "collapse", "exchange", "expand_axis", "fold_axes", "reshape",
              "with_axis", "widen", "stretch", "finish_positions", "regroup", "permute"):
    setattr(Quick, _name, host(_name))


answers.q = Quick()
answers.pair = (answers.q, answers.q)


def namespace(**entries):
    return types.SimpleNamespace(**entries)


class QuickModel:
    """The model object of the cached forward step, over Quick tensors."""

    def __init__(self):
        self.q = answers.q
        self.step_source = None
        self.input_config = None
        self.entry_indices = (0, 1, 2)
        self.entry_limit = None
        self.blocks = [host("block"), host("block")]
        for name in ("vector_in", "embed", "finish_inputs", "context_in", "time_features", "time_in", "final_layer",
                     "to_latent"):
            setattr(self, name, host(name))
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

    steparray = module("steparray", join=host("join"), create=host("create"), convert=host("convert"),
                       copy=host("copy"), combine=host("combine"), expect_length=host("expect_length", "nothing"),
                       make_accumulator=answer("zero"))
    stepops = module("stepops", tokens=module("stepops.tokens", precondition=host("precondition")))
    interrupts = namespace(check_interrupted=host("check_interrupted", "nothing"))
    return {"steparray": steparray, "stepops": stepops, "prepare_mask": host("prepare_mask"),
            "interrupts": interrupts}


class Swapped:
    """Module globals replaced while a case runs, in each module, restored
    after."""

    def __init__(self, values, *modules):
        self.values, self.modules, self.saved = values, modules, []

    def __enter__(self):
        self.saved = [(m, {k: getattr(m, k) for k in self.values}) for m in self.modules]
        for m in self.modules:
            for k, v in self.values.items():
                setattr(m, k, v)
        return self

    def __exit__(self, *exc):
        for m, saved in self.saved:
            for k, v in saved.items():
                setattr(m, k, v)
