"""What the tests of keepstep1's set-up, its per-step function and its
primary and secondary cached forward routines share: the stand-in blocks
and models with one step's call, and the calls of the set-up and of the
per-step function it installs."""
from support import close  # noqa: F401 (the suites take it from here)

import keepstep1
import multimodel as mm
import stepencoding
from steptensor import Tensor

PRIMARY = keepstep1.cached_forward_primary
SECONDARY = keepstep1.cached_forward_secondary
SETUP = keepstep1.multi_step_cache.setup_step_cache
INNER = "multi_step_cache.setup_step_cache.<locals>.setup_step_cache_inner"
SOURCE = "keepstep1.py"
# The kinds of the step factor table in its order, with the length of each row.
FACTOR_ROWS = {
    "lumen-base": 28, "lumen-swift": 20, "duo-arc": 52, "tessel": 50, "duo-vale-16": 100, "duo-vale-24": 100,
    "duo-vale-lite": 80, "duo-vale-mini": 80, "duo-vale-edit": 100, "duo-vale-edit-24": 100, "twin-fern-lite": 80,
    "twin-fern": 100, "twin-fern-hd": 100, "twin-fern-xl": 100, "twin-fern-mini": 80, "duo-orbit": 100,
    "duo-orbit-fast": 100, "mosaic": 50, "mosaic-fast": 50,
}
# Options of a cached step that reuse up to two steps in a row.
DECISION = {"cache_enabled": True, "change_threshold": 0.5, "max_consecutive_skips": 2, "step_factors": [1.0] * 20}


def constant(like, value):
    return Tensor(like.dims, [value] * len(like.data), like.kind)


class IdentityPair:
    """A paired block that changes nothing and counts its calls."""

    def __init__(self):
        self.calls = 0

    def __call__(self, main_states, aux_states, conditioning, position_embedding, block_options, **extra):
        self.calls += 1
        return main_states, aux_states


class IdentitySingle:
    def __init__(self):
        self.calls = 0

    def __call__(self, x, conditioning, position_embedding, block_options, **extra):
        self.calls += 1
        return x


class Primary:
    """A primary stand-in model, its inputs and one step's call."""

    def __init__(self, identity_blocks=False, **model_args):
        self.model = mm.PrimaryModel(**model_args)
        if identity_blocks:
            self.model.paired_blocks = [IdentityPair(), IdentityPair()]
            self.model.single_blocks = [IdentitySingle(), IdentitySingle()]
        self.inputs = mm.PrimaryInputs(self.model)
        self.timestep = Tensor((2,), [0.5, 0.5])

    def args(self, main=None):
        i = self.inputs
        return (self.model, i.main if main is None else main, i.main_positions, i.context, i.context_positions,
                self.timestep, i.vector)

    def step(self, options=None, block_additions=None, main=None):
        return PRIMARY(*self.args(main), None, block_additions, {} if options is None else options, None)

    def counted(self, options=None, **kw):
        """The step's output and how many blocks it called."""
        before = self.model.block_calls
        out = self.step(options, **kw)
        return out, self.model.block_calls - before

    def plain(self):
        return self.model.plain_forward(*self.args()[1:])

    def conditioning(self):
        m, i = self.model, self.inputs
        code = stepencoding.encode_value(self.timestep, mm.ENCODING_SIZE).converted("float32")
        return m.step_projection(code) + m.vector_projection(i.vector[:, :m.settings.vector_width])

    def state(self):
        m = self.model
        return m.accumulated_change, m.step_scale, m.step_counter


class Secondary:
    def __init__(self, **model_args):
        self.model = mm.SecondaryModel(**model_args)
        self.inputs = mm.SecondaryInputs(self.model)
        self.timestep = Tensor((1,), [0.5])

    def args(self):
        i = self.inputs
        return (self.model, i.main, i.main_positions, i.context, i.context_positions, None, self.timestep, i.vector)

    def step(self, options=None, **kw):
        return SECONDARY(*self.args(), options={} if options is None else options, **kw)

    def counted(self, options=None, **kw):
        before = self.model.block_calls
        out = self.step(options, **kw)
        return out, self.model.block_calls - before


def set_up(kind, percent=50, model=None, handle=None):
    handle = handle or mm.ModelHandle(model or mm.PrimaryModel())
    result = keepstep1.multi_step_cache().setup_step_cache(handle, mm.cache_config(kind, percent))
    return handle, result


class FakeRoutine:
    """Stands in for a routine: records what it is bound to."""

    def bind_to(self, target):
        return ("bound", self, target)


class RoutineStandIn:
    """A routine replaced for a test by FakeRoutine."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.saved = vars(keepstep1).get(self.name)
        setattr(keepstep1, self.name, FakeRoutine())

    def __exit__(self, *exc):
        if self.saved is None:
            delattr(keepstep1, self.name)
        else:
            setattr(keepstep1, self.name, self.saved)


class Recorder:
    """A model call that records its arguments."""

    def __init__(self, result="model output"):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


def run_steps(handle, steps, schedule=None, pass_kinds=(0, 1), call=None):
    """Calls the installed step function at the given schedule positions;
    returns the options after each call (a copy) and the model call."""
    schedule = schedule if schedule is not None else mm.schedule_of(10)
    handle.options["step_schedule"] = schedule
    call = call or Recorder()
    seen = []
    for step in steps:
        value = schedule[step] if isinstance(step, int) else step
        keywords = {"options": handle.options, "flag": True}
        handle.step_function(call, {"paired_additions": "x", "schedule_value": Tensor((1,), [value]),
                                    "model_keywords": keywords, "pass_kinds": list(pass_kinds)})
        seen.append(dict(handle.options))
    return seen, call
