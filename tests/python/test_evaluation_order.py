"""The order in which the compiled routines evaluate what they read of host
objects. Each row runs a routine over recording proxies (order_recording)
and compares what the routine itself did with them, in order, with the
order of the source. C++ leaves open the order of a call's arguments and of
the two operands of an overloaded operator, and compilers differ, so where
the code leaves that order to the compiler a row fails under one of them
(the clang variant of the build runs these rows too)."""
import unittest
from unittest import mock

import keepstep0
import keepstep1
import multiarray
import multimodel as mm
import multitensor
import steparray
import stepmask
import stepmodel
import stepmodel_branches
import stepmodel_canvas
import stepmodel_twinstream as twin
from order_recording import Halt, Journal, Recorded, RecordedText, returning, stop
from steptensor import Tensor

ALL = slice(None, None, None)
# A schedule that does not hold the step value 0.6: the search walks the
# pairs (1.0, 0.75) and (0.75, 0.5), the second of which brackets it.
SCHEDULE = [1.0, 0.75, 0.5, 0.25, 0.0]
SEARCH = ["schedule[0]", "{0}[0]", "schedule[1]", "{0}[0]", "schedule[1]", "{0}[0]", "schedule[2]", "{0}[0]"]


def searched(step_label):
    return [event.format(step_label) for event in SEARCH]


# ----- keepstep0 -----
def forward_step(journal, model, context=None, **options):
    holder = stepmodel.ModelHolder(model)
    latent, vector, parts = stepmodel.make_inputs(rows=2, height=2, width=2)
    options = dict(holder.options, cache_threshold=0.5, cache_coefficients=[1.0, 0.0], **options)
    journal.run(keepstep0.cached_forward_step, model, latent, Tensor((2,), [0.5, 0.5]), vector, None,
                context or parts, None, None, options)


def new_record():
    return {"should_compute": True, "accumulated_change": 0, "previous_input": None, "stored_residual": None}


def forward_grid(journal):
    """Lines 153-155: each row of the position grid is read before the
    converted extent that is added to it."""
    model = stepmodel.StepModel(width=4, depth=3)
    model.embed = stop  # line 157
    array = Recorded(steparray, "steparray", journal, create="grid", convert="converted")
    with mock.patch.object(keepstep0, "steparray", array):
        forward_step(journal, model)
    return journal.of("steparray", "grid", "converted")


def forward_text_tokens(journal):
    """Line 176: the token counts of the last, the last but one and the
    first text part, in this order."""
    model = stepmodel.StepModel(width=4, depth=3)
    model.finish_inputs = stop  # line 181
    parts = stepmodel.make_inputs(rows=2, height=2, width=2)[2].parts
    context = stepmodel.ContextParts([Recorded(p, "part%d" % i, journal) for i, p in enumerate(parts)])
    forward_step(journal, model, context)
    return journal.of("part0", "part1", "part2")


def forward_refresh(journal):
    """Lines 184-208: the length of the measured value before that of the
    block list; per block its record before its rows of the pieces."""
    model = stepmodel.StepModel(width=4, depth=3)
    model.embed = returning(model.embed, "embedded", journal, partition="pieces")
    model.cache_state = Recorded({0: new_record(), 1: new_record()}, "cache_state", journal)
    blocks = Recorded([0, 1], "block_list", journal)
    forward_step(journal, model, cache_blocks=blocks, cache_active=Halt())  # line 210
    return journal.of("embedded", "pieces", "block_list", "cache_state")


def forward_joined_length(journal):
    """Line 243: the text stream's token count before the image's."""
    model = stepmodel.StepModel(width=4, depth=3)
    model.context_in = returning(model.context_in, "text_stream", journal)
    model.blocks = Halt()  # line 249
    with mock.patch.object(keepstep0, "prepare_mask", returning(stepmask.prepare_mask, "image_ids", journal)):
        forward_step(journal, model)
    return journal.of("text_stream", "image_ids")


def forward_reuse(journal):
    """Lines 217-219: each cache block's rows of h are read before its
    stored residual, which is added to them in place and stored back."""
    model = stepmodel.StepModel(width=4, depth=3)
    forward_step(Journal(), model)  # computes and stores the residuals
    prepare = model.prepare_inputs

    def recorded_h(*args):
        h, side_input, grid_info = prepare(*args)
        return Recorded(h, "h", journal), side_input, grid_info
    model.prepare_inputs = recorded_h  # line 150
    model.cache_state = Recorded(model.cache_state, "cache_state", journal)
    forward_step(journal, model)  # the same inputs again: no change, reused
    events = journal.of("h", "cache_state")
    return events[next(i for i, event in enumerate(events) if event.startswith("h[")):]


class Source:
    def __init__(self, preset, level):
        self.preset, self.level = preset, level


def configure(holder, preset="flow"):
    return keepstep0.step_cache_setup().configure_step_cache(holder, Source(preset, 20))


def configure_settings(journal):
    """Lines 34-45: each stored value is read before the settings it goes
    into (line 43: the preset's coefficient row, a look-up keyed by it)."""
    holder = Recorded(stepmodel.ModelHolder(stepmodel.StepModel()), "holder", journal)
    journal.run(keepstep0.step_cache_setup().configure_step_cache, holder,
                Source(RecordedText("flow", "preset", journal), 20))
    return journal.of("holder", "preset")


def configure_curves(journal):
    """Lines 34-36: each curve function is read before its arguments (the
    preset's row of the table)."""
    curves = Recorded(keepstep0.curves, "curves", journal)
    with mock.patch.object(keepstep0, "curves", curves):
        journal.run(keepstep0.step_cache_setup().configure_step_cache, stepmodel.ModelHolder(stepmodel.StepModel()),
                    Source(RecordedText("flow", "preset", journal), 20))
    return journal.of("curves", "preset")[:6]


def wrapper_call(journal, step, holder=None):
    holder = holder or stepmodel.ModelHolder(stepmodel.StepModel())
    wrapper = configure(holder)
    options = holder.options
    options["sample_schedule"] = Recorded(Tensor((5,), SCHEDULE), "schedule", journal)
    timestep = Recorded(Tensor((1,), [step]), "step", journal)
    journal.run(wrapper, lambda *args, **kwargs: None, {"input": "x", "timestep": timestep,
                                                        "c": {"step_options": options}})


def wrapper_search(journal):
    """Lines 69-76: per pair of the schedule, each entry before the step."""
    wrapper_call(journal, 0.6)
    return journal.of("schedule", "step")


def wrapper_run_start(journal):
    """Lines 81-88: the model's call weight before the schedule's length."""
    holder = stepmodel.ModelHolder(stepmodel.StepModel())
    holder.model = Recorded(holder.model, "host", journal)
    wrapper_call(journal, 1.0, holder)
    return journal.of("schedule", "host")


# ----- keepstep1 -----
def routine_844_step_values(journal):
    """Lines 872-881: the traits of the prepared main stream in the order
    of the arguments, and each callable of the tensor library before its
    arguments."""
    model = twin.TwinStreamModel()
    model.prepare_input = returning(model.prepare_input, "main", journal)
    model.prepare_steps = stop  # line 882
    main, main_positions, aux, aux_positions = twin.make_inputs()
    with mock.patch.object(keepstep1, "multitensor", Recorded(multitensor, "tensor_lib", journal)):
        journal.run(keepstep1.step_routine_844, model, main, main_positions, aux, aux_positions,
                    Tensor((2,), [0.5, 0.5]))
    return journal.of("main", "tensor_lib")


# What step_routine_844 keeps per parity, and the call index that picks it.
PARITY_STATE = ("call_index", "step_scale", "step_counter", "accumulated_change", "cached_residual")


def routine_844_parity(journal, earlier_calls):
    """Lines 886-908, 975 and 976, on the call after `earlier_calls` calls:
    each state list and k = self.call_index % 2 are read afresh at each
    use, the list first; lines 896 and 897 read their item and store it
    back as two uses, the augmented assignment of line 899 as one."""
    model = twin.TwinStreamModel()
    main, main_positions, aux, aux_positions = twin.make_inputs()
    args = (main, main_positions, aux, aux_positions, Tensor((2,), [0.5, 0.5]))
    options = {"cache_enabled": True, "change_threshold": 1e9, "max_consecutive_skips": 8, "step_factors": [1.0] * 8}
    for _ in range(earlier_calls):
        keepstep1.step_routine_844(model, *args, options=options)
    journal.run(keepstep1.step_routine_844, Recorded(model, "model", journal), *args, options=options)
    return [event for event in journal.of("model") if event.split(".")[1].split(" ")[0] in PARITY_STATE]


def parity_reads(*names):
    """self.<name>[k] for each name: the list, then the call index."""
    return [event for name in names for event in ("model." + name, "model.call_index")]


# Lines 894-908 up to the decision: the gate, the factor, 896 and 897 (each
# a read and a store), 898, 899 and the three tests of 900-908.
PARITY_DECISION = (["model.accumulated_change", "model.call_index", "model.call_index"]
                   + parity_reads("step_scale", "step_scale", "step_counter", "step_counter", "step_scale",
                                  "accumulated_change", "accumulated_change", "step_counter", "cached_residual"))
NEXT_CALL = ["model.call_index", "model.call_index ="]  # line 976


def routine_497_positions(journal):
    """Line 549: index_factory of the tensor library is read before the
    arguments of its call. A getter of the context's dims that rebinds
    the module global leaves that call to the library read before it, and
    line 550 reads the global afresh."""
    i = stepmodel_canvas.make_inputs()
    rebound = Recorded(multitensor, "rebound", journal)

    class Context:
        @property
        def dims(self):
            keepstep1.multitensor = rebound
            return i["context"].dims
    with mock.patch.object(keepstep1, "multitensor", Recorded(multitensor, "tensor_lib", journal)), \
            mock.patch.object(keepstep1, "has_capability", stop):  # line 551
        journal.run(keepstep1.step_routine_497, stepmodel_canvas.CanvasModel(), i["latent"], i["steps"],
                    Recorded(Context(), "context", journal))
    return journal.of("tensor_lib", "rebound", "context")


def step_function_search(journal):
    """Lines 143-173 of the installed step function: the schedule search
    as in the wrapper of keepstep0."""
    handle = mm.ModelHandle(mm.PrimaryModel())
    keepstep1.multi_step_cache().setup_step_cache(handle, mm.cache_config("lumen-base", 50))
    options = handle.options
    options["step_schedule"] = Recorded(Tensor((5,), SCHEDULE), "schedule", journal)
    value = Recorded(Tensor((1,), [0.6]), "value", journal)
    journal.run(handle.step_function, lambda *args, **kwargs: None,
                {"paired_additions": "x", "schedule_value": value, "model_keywords": {"options": options},
                 "pass_kinds": [0, 1]})
    return journal.of("schedule", "value")


def secondary_tile_count(journal):
    """Line 386: the grid count along the last axis before the one along
    the axis before it."""
    model = mm.SecondaryModel()
    inputs = mm.SecondaryInputs(model)
    model.tile_extents = Recorded(list(model.tile_extents), "tiles", journal)
    model.aux_projection = stop  # line 401
    journal.run(keepstep1.cached_forward_secondary, model, inputs.main, inputs.main_positions, inputs.context,
                inputs.context_positions, None, Tensor((1,), [0.5]), inputs.vector,
                second_step_value=Tensor((1,), [0.2]))
    return journal.of("tiles")


def secondary_plain_mask(journal):
    """Lines 398-399: type_info of the tensor library is read before its
    argument, the element type of the projected main stream."""
    model = mm.SecondaryModel()
    inputs = mm.SecondaryInputs(model)
    model.main_projection = returning(model.main_projection, "main", journal)
    model.aux_projection = stop  # line 401
    mask = Tensor((1, 3), [1.0, 0.0, 1.0], "bool")
    with mock.patch.object(keepstep1, "multitensor", Recorded(multitensor, "tensor_lib", journal)):
        journal.run(keepstep1.cached_forward_secondary, model, inputs.main, inputs.main_positions, inputs.context,
                    inputs.context_positions, mask, Tensor((1,), [0.5]), inputs.vector)
    events = journal.of("main", "tensor_lib")
    return events[events.index("tensor_lib.is_prepared_mask"):]


# The options that open the gate of the cache decision at a step index of 1.
OPEN_GATE = {"cache_enabled": True, "change_threshold": 0.5, "max_consecutive_skips": 2, "step_factors": [1.0] * 8,
             "step_index": 1}


def measured_change(journal, run):
    """The change of a cache decision on the model's attributes: where the
    routine reads step_scale for its argument against where it looks up
    magnitude of the array library (the read before both is the one that
    multiplies in the step's factor)."""
    with mock.patch.object(keepstep1, "arrays", Recorded(multiarray, "arrays", journal)):
        run()
    return [event for event in journal.of("model", "arrays") if event in ("model.step_scale", "arrays.magnitude")]


def primary_change(journal):
    """Line 238: 1 - self.step_scale is made before magnitude is looked up."""
    model = Recorded(mm.PrimaryModel(), "model", journal)
    inputs = mm.PrimaryInputs(mm.PrimaryModel())
    return measured_change(journal, lambda: journal.run(
        keepstep1.cached_forward_primary, model, inputs.main, inputs.main_positions, inputs.context,
        inputs.context_positions, Tensor((2,), [0.5, 0.5]), inputs.vector, options=OPEN_GATE))


def secondary_change(journal):
    """Line 426: magnitude is looked up before self.step_scale is read."""
    model = Recorded(mm.SecondaryModel(), "model", journal)
    inputs = mm.SecondaryInputs(mm.SecondaryModel())
    return measured_change(journal, lambda: journal.run(
        keepstep1.cached_forward_secondary, model, inputs.main, inputs.main_positions, inputs.context,
        inputs.context_positions, None, Tensor((1,), [0.5]), inputs.vector, options=OPEN_GATE))


def routine_497_change(journal):
    """Line 584: magnitude is looked up before self.step_scale is read."""
    model = Recorded(stepmodel_canvas.CanvasModel(), "model", journal)
    i = stepmodel_canvas.make_inputs()
    return measured_change(journal, lambda: journal.run(
        keepstep1.step_routine_497, model, i["latent"], i["steps"], i["context"], options=OPEN_GATE))


def routine_736_paired_input(journal):
    """Lines 776-778: the second stream's extents, then fold_axes, then the
    reshape of what it gave. The target of the reshape is a list of the
    routine's own, made after fold_axes; no host object sees when."""
    model = stepmodel_branches.PairedBranchModel()
    model.paired_input_layer = stop  # line 778
    i = stepmodel_branches.make_inputs()
    paired = Recorded(i["paired"], "paired", journal, fold_axes="folded")
    journal.run(keepstep1.step_routine_736, model, i["latent"], Tensor((2,), [0.5, 0.5]), i["context"], paired,
                [0.5, 0.25], options={"branch_keys": [0, 1]})
    return journal.of("paired", "folded")


ROWS = [  # name, what the routine did with the proxies
    ("cached_forward_step: position grid", forward_grid,
     ["steparray.create",
      "grid[(Ellipsis, 1)]", "steparray.convert", "converted[(%r, None)]" % ALL, "grid[(Ellipsis, 1)] =",
      "grid[(Ellipsis, 2)]", "steparray.convert", "converted[(None, %r)]" % ALL, "grid[(Ellipsis, 2)] ="]),
    ("cached_forward_step: text tokens", forward_text_tokens, ["part2.extent", "part1.extent", "part0.extent"]),
    ("cached_forward_step: block refresh", forward_refresh,
     ["embedded.partition", "len(embedded)", "len(block_list)", "iter(block_list)",
      "cache_state[0]", "pieces[slice(0, 1, None)]", "cache_state[1]", "pieces[slice(1, 2, None)]"]),
    ("cached_forward_step: joined length", forward_joined_length,
     ["image_ids.kind", "image_ids.placement", "text_stream.dims", "image_ids.dims"]),
    ("cached_forward_step: reuse", forward_reuse,
     ["h[slice(0, 1, None)]", "cache_state[0]", "h[slice(0, 1, None)] =",
      "h[slice(1, 2, None)]", "cache_state[1]", "h[slice(1, 2, None)] ="]),
    ("configure_step_cache: curves", configure_curves,
     ["curves.curve_lookup", "hash(preset)", "curves.curve_lookup", "hash(preset)", "curves.curve_lookup",
      "hash(preset)"]),
    ("configure_step_cache: settings", configure_settings,
     ["hash(preset)", "hash(preset)", "hash(preset)", "holder.cache_settings", "holder.cache_settings",
      "hash(preset)", "holder.cache_settings", "holder.cache_settings", "holder.prepare"]),
    ("step_wrapper: schedule search", wrapper_search,
     ["step[0]", "schedule ==", "len(schedule)"] + searched("step")),
    ("step_wrapper: start of a run", wrapper_run_start,
     ["schedule ==", "host.cache_state", "host.accumulated_change =", "host.step_weight", "len(schedule)"]),
    ("step_routine_844: step values", routine_844_step_values,
     ["main.kind", "main.placement",
      "main.kind", "main.placement",
      "tensor_lib.filled_like", "main.kind", "main.kind", "main.placement",
      "tensor_lib.join", "main.kind", "main.placement",
      "tensor_lib.join", "main.kind", "main.placement",
      "tensor_lib.join"]),
    ("step_routine_844: parity state, a reset", lambda journal: routine_844_parity(journal, 1),
     PARITY_DECISION + parity_reads("accumulated_change", "step_counter", "step_scale", "cached_residual")
     + NEXT_CALL),
    ("step_routine_844: parity state, a reuse", lambda journal: routine_844_parity(journal, 2),
     PARITY_DECISION + parity_reads("cached_residual") + NEXT_CALL),
    ("setup_step_cache_inner: schedule search", step_function_search,
     ["value[0]", "schedule ==", "len(schedule)"] + searched("value") + ["len(schedule)", "len(schedule)"]),
    ("cached_forward_secondary: tile count", secondary_tile_count, ["tiles[-1]", "tiles[-2]"]),
    ("cached_forward_secondary: plain mask", secondary_plain_mask,
     ["tensor_lib.is_prepared_mask", "main.kind", "tensor_lib.type_info", "main.kind"]),
    ("cached_forward_primary: change measure", primary_change,
     ["model.step_scale", "model.step_scale", "arrays.magnitude"]),
    ("cached_forward_secondary: change measure", secondary_change,
     ["model.step_scale", "arrays.magnitude", "model.step_scale"]),
    ("step_routine_497: change measure", routine_497_change,
     ["model.step_scale", "arrays.magnitude", "model.step_scale"]),
    ("step_routine_497: position values", routine_497_positions,
     ["tensor_lib.index_factory", "context.dims", "rebound.concatenate"]),
    ("step_routine_736: paired input", routine_736_paired_input,
     ["paired.dims", "paired.fold_axes", "folded.reshape"]),
]


class EvaluationOrder(unittest.TestCase):
    def test_host_reads_follow_the_source(self):
        for name, run, expected in ROWS:
            with self.subTest(name):
                self.assertEqual(run(Journal()), expected)


if __name__ == "__main__":
    unittest.main()
