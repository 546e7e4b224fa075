"""step_routine_497, step_routine_637 and step_routine_736 against the same
routines written in plain Python, per step, on the compute path and on the
reuse path. The host objects are light stand-ins whose every method hands
back at once, so that what is timed is the routine itself: its option
reads, calls, state update and block loop. Prints ratios (lower is better)."""
import os
import sys
import types

import timing

timing.use_built_modules()
sys.path.insert(0, os.path.join(timing.ROOT, "tests", "python"))

import keepstep1  # noqa: E402
import multitensor  # noqa: E402
import plain_step_routines as plain  # noqa: E402


class Light:
    """A tensor that keeps its extents and hands itself back from every
    operation."""

    __slots__ = ("dims", "kind", "placement")
    __hash__ = None

    def __init__(self, *dims):
        self.dims, self.kind, self.placement = dims, "float32", "host"

    def __len__(self):
        return self.dims[0]

    def __getitem__(self, key):
        return self

    def __setitem__(self, key, value):
        pass

    def _same(self, *args):
        return self

    __add__ = __radd__ = __sub__ = __mul__ = __rmul__ = __iadd__ = _same
    prepare = duplicate = collapse = exchange = expand_axis = fold_axes = _same
    reshape = regroup = permute = with_axis = widen = stretch = finish_positions = _same

    def converted(self, target=None, kind=None):
        return self

    def spread(self, parts, axis=0):
        return (self,) * parts


# Layers and blocks take their arguments as the routines pass them (plain
# parameters: cheaper than collecting them).
def _first(x, *args):
    return x


def _block(hidden, modulation=None, aux=None, context=None, extra_length=None):
    return hidden


def _paired(part, hidden=None, modulation=None, aux=None, context=None, extra_length=None):
    return part, part


def _joint(main_input=None, context_input=None, adapter_payload=None, modulation_vector=None, position_input=None):
    return context_input, main_input


class LightModel:
    """Layers and blocks of all three routines, each handing its input back."""

    encoding_width, dimension, cell_size = 4, 4, 2
    input_layer = step_layer = modulation_layer = context_layer = extra_layer = staticmethod(_first)
    paired_input_layer = output_layer = restore_layout = staticmethod(_first)
    main_layer = context_prepare = context_projection = position_layer = staticmethod(_first)
    output_stage = finish_output = staticmethod(_first)
    paired_block_slots = {0: 0}

    def __init__(self, depth=4):
        self.blocks = [_block] * depth
        self.paired_blocks = [_paired]
        self.stream_blocks = [_joint] * depth

    def prepare_inputs(self, x):
        return x, x, (1, 1, 1, 4, 4)

    def modulation_builder(self, step_value, *rest):
        return rest[-1]


def light_modules():
    """The host functions the routines call, made light for the run."""
    keepstep1.embed_step = plain.embed_step = lambda width, value: value
    multitensor.join = multitensor.concatenate = lambda parts, axis=0: parts[0]
    multitensor.index_factory = lambda start, stop, placement=None: Light(stop - start)


def options(reuse):
    return {"cache_enabled": reuse, "step_index": 1, "step_factors": [1.0] * 8, "change_threshold": 1.0,
            "max_consecutive_skips": 10 ** 12, "branch_keys": [0, 1]}


def main():
    light_modules()
    hidden, steps, context = Light(2, 2, 2, 2), Light(2), Light(2, 3, 4)
    paired, weights = Light(2, 2, 2, 2, 2), [0.5, 0.25]
    canvas = Light(1, 1, 1, 4, 4)
    cases = [
        ("step_routine_497", keepstep1.step_routine_497, plain.routine_497, (canvas, steps, context)),
        ("step_routine_637", keepstep1.step_routine_637, plain.routine_637, (hidden, steps, context)),
        ("step_routine_736", keepstep1.step_routine_736, plain.routine_736, (hidden, steps, context, paired, weights)),
    ]
    ratios = []
    for name, compiled, baseline, args in cases:
        for path, reuse in (("compute", False), ("reuse", True)):
            opts = options(reuse)
            models = LightModel(), LightModel()
            calls = [types.MethodType(compiled, models[0]), types.MethodType(baseline, models[1])]
            for call in calls:
                call(*args, options=options(False))  # a residual to reuse
            times = timing.compare(lambda: calls[0](*args, options=opts), lambda: calls[1](*args, options=opts),
                                   calls=4000)
            ratios.append(timing.report("%s, %s path" % (name, path), times))
    print("largest ratio %.3f" % max(ratios))


if __name__ == "__main__":
    main()
