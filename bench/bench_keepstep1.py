"""cached_forward_primary against the same routine written in plain Python,
per step, on the compute path and on the reuse path: once over a host whose
every operation is as cheap as a call can be (what the routine itself
costs), once over the arithmetic of the stand-in model. Prints ratios
(lower is better)."""
import types

import timing

timing.use_built_modules()

import keepstep1  # noqa: E402
import multiarray  # noqa: E402
import multimodel  # noqa: E402
import multitensor  # noqa: E402
import multiops.storage  # noqa: E402
from stepencoding import encode_value  # noqa: E402
from steptensor import Tensor  # noqa: E402

ENCODING_SIZE = multimodel.ENCODING_SIZE

# What the plain routine calls of the host: the same objects as keepstep1's
# globals of those names in each case.
host = types.SimpleNamespace(join=multitensor.join, encode=encode_value)


def plain_forward_primary(self, main_states, main_positions, aux_states, aux_positions, step_value, vector_input,
                          extra_value=None, block_additions=None, options={}, block_options=None, **extra_keywords):
    replacement_groups = options.get("replacement_groups", {})
    change_threshold = options.get("change_threshold")
    max_consecutive_skips = options.get("max_consecutive_skips")
    step_factors = options.get("step_factors")
    cache_enabled = options.get("cache_enabled", False)
    step_number = options.get("step_index")
    if main_states.rank != 3 or aux_states.rank != 3:
        raise ValueError("the streams must have three axes (batch, tokens, features)")
    main_states = self.main_projection(main_states)
    conditioning = self.step_projection(host.encode(step_value, ENCODING_SIZE).converted(main_states.kind))
    if self.settings.uses_extra_value:
        if extra_value is None:
            raise ValueError("this model needs extra_value, but none was given")
        conditioning = conditioning + self.extra_projection(
            host.encode(extra_value, ENCODING_SIZE).converted(main_states.kind))
    conditioning = conditioning + self.vector_projection(vector_input[:, :self.settings.vector_width])
    aux_states = self.aux_projection(aux_states)
    position_embedding = None
    if main_positions is not None:
        position_embedding = self.position_embedder(host.join((aux_positions, main_positions), axis=1))
    replacements = replacement_groups.get("block_replacements", {})
    if not hasattr(self, "accumulated_change"):
        self.accumulated_change = 0
        self.step_scale = 1
        self.step_counter = 0
    reuse = False
    if cache_enabled and step_number != 0 and step_number != 11:
        step_factor = step_factors[step_number]
        self.step_scale = self.step_scale * step_factor
        self.step_counter += 1
        change = multiarray.magnitude(1 - self.step_scale)
        self.accumulated_change += change
        reuse = (self.accumulated_change < change_threshold and self.step_counter <= max_consecutive_skips
                 and hasattr(self, "cached_residual"))
        if not reuse:
            self.accumulated_change = 0
            self.step_counter = 0
            self.step_scale = 1.0
    if reuse:
        main_states += self.cached_residual.converted(main_states.placement)
    else:
        main_snapshot = main_states.duplicate()
        for block_index, block in enumerate(self.paired_blocks):
            if ("double", block_index) in replacements:
                raise NotImplementedError("the benchmark replaces no block")
            main_states, aux_states = block(main_states=main_states, aux_states=aux_states,
                                            conditioning=conditioning, position_embedding=position_embedding,
                                            block_options=block_options)
            if block_additions is not None:
                raise NotImplementedError("the benchmark adds nothing")
            if getattr(self, "block_hooks", {}):
                raise NotImplementedError("the benchmark has no hooks")
        main_states = host.join((aux_states, main_states), 1)
        for block_index, block in enumerate(self.single_blocks):
            if ("single", block_index) in replacements:
                raise NotImplementedError("the benchmark replaces no block")
            main_states = block(main_states, conditioning=conditioning, position_embedding=position_embedding,
                                block_options=block_options)
            if getattr(self, "block_hooks", {}):
                raise NotImplementedError("the benchmark has no hooks")
        main_states = main_states[:, aux_states.dims[1]:, ...]
        self.cached_residual = (main_states - main_snapshot).converted(multiops.storage.working_kind())
    return self.output_projection(main_states, conditioning)


class Stream:
    """A tensor of the cheap host: every operation gives the stream itself."""
    rank = 3
    kind = "float32"
    placement = "host"
    dims = (1, 1, 1)
    data = [0.0]

    def converted(self, target):
        return self

    def duplicate(self):
        return self

    def __add__(self, other):
        return self

    __iadd__ = __sub__ = __add__

    def __getitem__(self, index):
        return self


STREAM = Stream()


class CheapModel:
    """A model object whose projections and blocks hand their input back."""

    def __init__(self):
        identity = lambda x: x  # noqa: E731
        self.main_projection = self.step_projection = self.vector_projection = identity
        self.aux_projection = self.position_embedder = identity
        self.output_projection = lambda main, conditioning: main
        self.settings = types.SimpleNamespace(uses_extra_value=False, vector_width=1)
        self.paired_blocks = [lambda **kw: (kw["main_states"], kw["aux_states"])] * 2
        self.single_blocks = [lambda x, **kw: x] * 2


class CheapHost:
    """Puts the cheap join and encoder in place, in keepstep1 and here."""

    def __enter__(self):
        self.saved = (keepstep1.multitensor, keepstep1.encode_value, host.join, host.encode)
        keepstep1.multitensor = types.SimpleNamespace(join=lambda tensors, axis=0: tensors[1])
        keepstep1.encode_value = lambda value, size: STREAM
        host.join, host.encode = keepstep1.multitensor.join, keepstep1.encode_value

    def __exit__(self, *exc):
        keepstep1.multitensor, keepstep1.encode_value, host.join, host.encode = self.saved


def step_case(reuse, cheap):
    """A step call of each routine, each on its own model object (so each
    keeps its own state); a tiny stand-in model or the cheap host's."""
    def model():
        if cheap:
            return CheapModel()
        return multimodel.PrimaryModel(channels=1, width=1, context_width=1, vector_width=1, paired=1, single=1)
    compiled_model, plain_model = model(), model()
    options = {"cache_enabled": reuse, "step_index": 1, "change_threshold": 1e9, "max_consecutive_skips": 1e9,
               "step_factors": [1.0, 1.0]}
    compiled = keepstep1.cached_forward_primary.__get__(compiled_model)
    plain = types.MethodType(plain_forward_primary, plain_model)
    if cheap:
        args = (STREAM, STREAM, STREAM, STREAM, 0.5, STREAM)
    else:
        inputs = multimodel.PrimaryInputs(compiled_model, rows=1, tokens=1, context_tokens=1)
        args = (inputs.main, inputs.main_positions, inputs.context, inputs.context_positions, Tensor((1,), [0.5]),
                inputs.vector)
    for fn in (compiled, plain):
        fn(*args, None, None, dict(options, step_index=0))  # a computed step stores the residual
    assert compiled(*args, None, None, options).data == plain(*args, None, None, options).data
    return lambda: compiled(*args, None, None, options), lambda: plain(*args, None, None, options)


def main():
    ratios = []
    with CheapHost():
        ratios.append(timing.report("cached_forward_primary, compute path",
                                    timing.compare(*step_case(False, True), calls=20000)))
        ratios.append(timing.report("cached_forward_primary, reuse path",
                                    timing.compare(*step_case(True, True), calls=20000)))
    ratios.append(timing.report("  the same over the stand-in model, compute",
                                timing.compare(*step_case(False, False), calls=500)))
    ratios.append(timing.report("  the same over the stand-in model, reuse",
                                timing.compare(*step_case(True, False), calls=1000)))
    return ratios


if __name__ == "__main__":
    main()
