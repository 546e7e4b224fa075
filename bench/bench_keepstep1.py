"""The seven cached step routines of keepstep1 against their plain twins
(tests/reference/plain_keepstep1.py), per step, each on its compute path and
on its reuse path, over the quick host (bench/quickhost.py): every host
object returns at once, so that what is measured is the routines' own work.
Then the primary routine over the arithmetic of the stand-in model. Prints
ratios (lower is better)."""
import collections
import types

import timing

timing.use_built_modules()

import keepstep1  # noqa: E402
import multimodel  # noqa: E402
import plain_keepstep1  # noqa: E402
import quickhost  # noqa: E402
from quickhost import Quick, answers, host, namespace  # noqa: E402
from steptensor import Tensor  # noqa: E402

answers.images = (answers.q, answers.q, 2, 2, 1.0, 1.0, None, None)
answers.stages = (answers.q,) * 6
answers.prepared = (answers.q, answers.q, (1, 1, 1, 4, 4))


class Factors:
    """A factor row that answers 1.0 at every step, however many calls."""
    __getitem__ = host("factor", "one")


# The globals of keepstep1 that the routines call, answering at once.
GLOBALS = {
    "multitensor": namespace(join=host("join"), concatenate=host("concatenate"), index_factory=host("index_factory"),
                             filled_like=host("filled_like"), scalar=host("scalar", "zero"),
                             mask_test=host("mask_test", "nothing"), position_value_type="float32"),
    "arrays": namespace(magnitude=host("magnitude", "magnitude")),
    "step_storage": namespace(working_kind=host("working_kind", "kind")),
    "multiops": namespace(layers=namespace(padding=namespace(pad_to_multiple=host("pad_to_multiple")))),
    "encode_value": host("encode_value"),
    "embed_step": host("embed_step"),
    "has_capability": host("has_capability", "nothing"),
    "lay_out_tokens": host("lay_out_tokens"),
}


class QuickStepModel:
    """A model object whose callable attributes are host calls of their own
    names; blocks are host calls too."""

    def __init__(self, methods, **attributes):
        for name in methods.split():
            setattr(self, name, host(name))
        vars(self).update(attributes)


def pair_blocks(count):
    return [host("paired_block", "pair")] * count


def single_blocks(count):
    return [host("single_block")] * count


def primary_model(**more):
    return QuickStepModel("main_projection step_projection vector_projection aux_projection position_embedder "
                          "output_projection", settings=namespace(uses_extra_value=False, vector_width=1),
                          paired_blocks=pair_blocks(2), single_blocks=single_blocks(2), **more)


def secondary_model():
    """The primary model with the extents of its tiles and its output."""
    return primary_model(tile_extents=[1, 2, 2], output_channels=2)


def canvas_model():
    return QuickStepModel("prepare_inputs position_layer main_layer context_prepare context_projection "
                          "modulation_builder output_stage finish_output", cell_size=2,
                          stream_blocks=pair_blocks(2), prepare_inputs=host("prepare_inputs", "prepared"))


BRANCH_METHODS = "input_layer step_layer modulation_layer context_layer extra_layer output_layer restore_layout"


def branch_model():
    return QuickStepModel(BRANCH_METHODS, encoding_width=4, dimension=4, blocks=single_blocks(2))


def paired_branch_model():
    return QuickStepModel(BRANCH_METHODS + " paired_input_layer", encoding_width=4, dimension=4,
                          blocks=single_blocks(2), paired_block_slots={0: 0}, paired_blocks=pair_blocks(1))


def twin_stream_model():
    return QuickStepModel("prepare_input prepare_steps conditioning_for finish_output", stream_blocks=pair_blocks(2),
                          joint_blocks=single_blocks(2), skipped_blocks=(), skipped_joint_blocks=(), call_index=0)


def staged_model():
    return QuickStepModel("image_tokens final_stage", pair_size=2, combined_blocks=single_blocks(2),
                          context_refiners=[host("refiner")], embed_context=host("embed_context", "pair"),
                          embed_image=host("embed_image", "images"), prepare_blocks=host("prepare_blocks", "stages"))


def options(reuse, **more):
    """A step past the first; the threshold either holds every change or
    none."""
    return dict({"cache_enabled": True, "step_index": 1, "step_factors": [1.0] * 8,
                 "change_threshold": 1e9 if reuse else -1.0, "max_consecutive_skips": 10 ** 12}, **more)


q = answers.q
# routine name, model, positional inputs, extra options, the options of
# the calls that store the first residuals (each call's own by default)
Routine = collections.namedtuple("Routine", "name model args more first")
ROUTINES = [
    Routine("cached_forward_primary", primary_model, (q, q, q, q, 0.5, q), {}, {"step_index": 0}),
    Routine("cached_forward_secondary", secondary_model, (Quick((1, 2, 1, 4, 4)), q, q, q, None, 0.5, q), {},
            {"step_index": 0}),
    Routine("step_routine_497", canvas_model, (q, 0.5, q), {}, {"step_index": 0}),
    Routine("step_routine_637", branch_model, (q, 0.5, q), {"branch_keys": [0, 1]}, {"step_index": 0}),
    Routine("step_routine_736", paired_branch_model, (q, 0.5, q, Quick((2, 2, 1, 4, 4)), [0.5, 0.25]),
            {"branch_keys": [0, 1]}, {"step_index": 0}),
    # every call is a step of its own: the calls before the measured ones
    # store the residuals of both parities
    Routine("step_routine_844", twin_stream_model, (q, None, q, None, q), {"step_factors": Factors()}, {}),
    Routine("step_routine_981", staged_model, (q, 0.25, q, 0.5), {"variant_keys": [0]}, {"step_index": 0}),
]

QuickCase = collections.namedtuple("QuickCase", "label compiled plain context models")


def quick_case(routine, reuse):
    """The compiled routine and its plain twin, each bound to its own model
    object, after the calls that store the first residuals; the globals of
    both modules are swapped while `context` is active."""
    opts = options(reuse, **routine.more)
    first = dict(opts, **routine.first)
    swapped = quickhost.Swapped(GLOBALS, keepstep1, plain_keepstep1)
    models = routine.model(), routine.model()
    calls = [types.MethodType(getattr(module, routine.name), model)
             for module, model in zip((keepstep1, plain_keepstep1), models)]
    with swapped:
        for call in calls:
            call(*routine.args, options=first)
            call(*routine.args, options=opts)
    compiled, plain = calls
    path = "reuse path" if reuse else "compute path"
    return QuickCase("%s, %s" % (routine.name, path), lambda: compiled(*routine.args, options=opts),
                     lambda: plain(*routine.args, options=opts), swapped, models)


def quick_cases():
    return [quick_case(routine, reuse) for routine in ROUTINES for reuse in (False, True)]


def instruction_cases():
    """(label, compiled call, plain call, calls, context) for bench/instructions.py."""
    return [(c.label, c.compiled, c.plain, 1000, c.context) for c in quick_cases()]


def standin_case(reuse):
    """The primary routine over the stand-in model, each side on its own
    model object."""
    def model():
        return multimodel.PrimaryModel(channels=1, width=1, context_width=1, vector_width=1, paired=1, single=1)
    compiled_model, plain_model = model(), model()
    opts = {"cache_enabled": reuse, "step_index": 1, "change_threshold": 1e9, "max_consecutive_skips": 1e9,
            "step_factors": [1.0, 1.0]}
    compiled = keepstep1.cached_forward_primary.__get__(compiled_model)
    plain = types.MethodType(plain_keepstep1.cached_forward_primary, plain_model)
    inputs = multimodel.PrimaryInputs(compiled_model, rows=1, tokens=1, context_tokens=1)
    args = (inputs.main, inputs.main_positions, inputs.context, inputs.context_positions, Tensor((1,), [0.5]),
            inputs.vector)
    for fn in (compiled, plain):
        fn(*args, None, None, dict(opts, step_index=0))  # a computed step stores the residual
    assert compiled(*args, None, None, opts).data == plain(*args, None, None, opts).data
    return lambda: compiled(*args, None, None, opts), lambda: plain(*args, None, None, opts)


def main():
    ratios = []
    for case in quick_cases():
        with case.context:
            ratios.append(timing.report(case.label, timing.compare(case.compiled, case.plain, calls=3000)))
    ratios.append(timing.report("cached_forward_primary, compute, stand-in host",
                                timing.compare(*standin_case(False), calls=500)))
    ratios.append(timing.report("cached_forward_primary, reuse, stand-in host",
                                timing.compare(*standin_case(True), calls=1000)))
    return ratios


if __name__ == "__main__":
    main()
