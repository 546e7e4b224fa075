"""The single-variant step cache: module shape, the step score, the cache
state update, the set-up and its per-step wrapper, the cached forward step
and whole sampling loops over the stand-in model."""
import gc
import os
import sys
import tempfile
import unittest

import support
from support import close, entries, last_entry, raised

import keepstep0
import steparray
import stepcurves
import stepinterrupt
import stepmodel
import stepops
import stepops.tokens
from steptensor import Tensor

FORWARD = keepstep0.cached_forward_step
FUNCTION_TYPE = type(FORWARD)
SOURCE = "keepstep0.py"



def scalar(v):
    return Tensor((1,), [v])


def record(previous=None, accumulated=0, should=True):
    return {"should_compute": should, "accumulated_change": accumulated,
            "previous_input": previous, "stored_residual": None}


class Model:
    """A small stand-in model, its holder, inputs and options for one step."""

    def __init__(self, rows=2, cache_blocks=(0, 1), **options):
        self.model = stepmodel.StepModel(width=4, depth=3)
        self.holder = stepmodel.ModelHolder(self.model, cache_blocks)
        self.latent, self.vector, self.context = stepmodel.make_inputs(rows=rows, height=2, width=2)
        self.timestep = Tensor((rows,), [0.5] * rows)
        self.options = self.holder.options
        self.options.update({"cache_threshold": 0.5, "cache_coefficients": [1.0, 0.0]}, **options)

    def step(self, latent=None, **overrides):
        options = dict(self.options, **overrides)
        return FORWARD(self.model, self.latent if latent is None else latent, self.timestep, self.vector, None, self.context,
                       None, None, options)

    def plain(self, latent=None):
        return self.model.forward(self.latent if latent is None else latent, self.timestep, self.vector, None, self.context)


class ModuleShape(unittest.TestCase):
    def test_namespace_holds_the_imports_table_class_and_functions(self):
        ns = vars(keepstep0)
        self.assertIs(ns["steparray"], steparray)
        self.assertIs(ns["curves"], stepcurves)
        self.assertIs(ns["prepare_mask"], sys.modules["stepmask"].prepare_mask)
        self.assertIs(ns["model_access"], sys.modules["stepaccess"].model_access)
        self.assertIs(ns["interrupts"], stepinterrupt.interrupts)
        self.assertIs(ns["stepops"], stepops)  # the dotted import binds the package
        self.assertIs(ns["SetupBase"], sys.modules["stepsetup"].SetupBase)
        self.assertEqual(ns["final_module_dict"], {})
        self.assertNotIn("step_wrapper", ns)
        self.assertNotIn("update_cache_state", ns)

    def test_body_fails_at_the_line_of_a_missing_import(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "stepinterrupt.py"), "w") as f:
                f.write("requested = False\n")
            failure = support.fresh_import("keepstep0", extra_path=[folder])
        self.assertEqual(failure["error"], "ImportError")
        self.assertEqual(failure["entries"], [("<module>", 8)])
        self.assertEqual(failure["bound"], ["curves", "model_access", "prepare_mask", "steparray"])
        self.assertIn("interrupts", failure["message"])

    def test_coefficient_table(self):
        table = keepstep0.COEFFICIENT_TABLE
        self.assertEqual(list(table), ["classic", "flow", "flow-turbo", "flow-lite"])
        for row in table.values():
            self.assertIs(type(row), list)
            self.assertEqual([type(c) for c in row], [float] * 5)

    def test_class_and_signatures(self):
        cls = keepstep0.step_cache_setup
        self.assertTrue(issubclass(cls, keepstep0.SetupBase))
        self.assertEqual(set(vars(cls)) - {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"},
                         {"configure_step_cache"})
        method = cls.configure_step_cache
        self.assertEqual(method.__qualname__, "step_cache_setup.configure_step_cache")
        cases = [  # function, first line, arguments, locals, defaults
            (method, 23, 3, 19, None),
            (keepstep0.compute_step_score, 106, 2, 5, None),
            (FORWARD, 112, 9, 58, (None,) * 5 + ({},)),
        ]
        for fn, line, nargs, nlocals, defaults in cases:
            with self.subTest(fn.__name__):
                code = fn.__code__
                self.assertEqual((code.co_firstlineno, code.co_argcount, code.co_nlocals), (line, nargs, nlocals))
                self.assertEqual((code.co_posonlyargcount, code.co_kwonlyargcount), (0, 0))
                self.assertEqual(fn.__defaults__, defaults)
                self.assertIsNone(fn.__kwdefaults__)
                self.assertEqual(fn.__module__, "keepstep0")
        self.assertEqual(FORWARD.__annotations__, {"latent": "Tensor", "timestep": "Tensor",
                                                   "pooled": "Tensor | None", "guidance": "Tensor | None",
                                                   "return": "Tensor"})

    def test_default_options_dict_is_made_once(self):
        self.assertIs(FORWARD.__defaults__[-1], FORWARD.__defaults__[-1])
        model = Model()
        shared = FORWARD.__defaults__[-1]
        shared.update(model.options)
        try:
            out = FORWARD(model.model, model.latent, model.timestep, model.vector, context=model.context)
        finally:
            shared.clear()
        self.assertTrue(close(out, model.plain()))
        self.assertEqual(FORWARD.__defaults__[-1], {})

    def test_no_name_in_plain_text(self):
        data = support.alloc_section_bytes(support.module_file("keepstep0"))
        for text in ("cached_forward_step", "configure_step_cache", "COEFFICIENT_TABLE", "update_cache_state",
                     "stored_residual", "unknown step-cache preset", "cannot be shared by"):
            self.assertNotIn(text.encode(), data)


class StepScore(unittest.TestCase):
    def test_polynomials(self):
        score = keepstep0.compute_step_score
        cases = [  # coefficients, x, value
            ([1, 0], 3, 3.0),
            ([0, 1], 3, 1.0),
            ([], 2.5, 0.0),
            ((7,), 2.0, 7.0),
            (support.LastFirst([1, 0]), 3, 1.0),  # walked by its own iterator: [0, 1]
            ([2.0, -1.0, 0.5, 3.0, -4.0], 0.5, 2 * 0.5 ** 4 - 0.5 ** 3 + 0.5 * 0.25 + 1.5 - 4.0),
        ]
        for coefficients, x, value in cases:
            with self.subTest(coefficients=coefficients):
                self.assertAlmostEqual(score(coefficients, x), value, places=12)
        self.assertEqual(score(coefficients=[1, 1], x=Tensor((2,), [1.0, 2.0])).data, [2.0, 3.0])

    def test_terms_are_added_onto_the_accumulator_of_x(self):
        seen = []
        real = steparray.make_accumulator
        steparray.make_accumulator = lambda x: seen.append(x) or 10.0
        try:
            self.assertEqual(keepstep0.compute_step_score([], 4), 10.0)
            self.assertEqual(keepstep0.compute_step_score([1, 1], 4), 15.0)
        finally:
            steparray.make_accumulator = real
        self.assertEqual(seen, [4, 4])

    def test_failures(self):
        score = keepstep0.compute_step_score
        self.assertEqual(last_entry(raised(lambda: score([1.0]), TypeError), SOURCE), ("compute_step_score", 106))
        self.assertEqual(last_entry(raised(lambda: score((c for c in [1.0]), 2.0), TypeError), SOURCE),
                         ("compute_step_score", 109))
        self.assertEqual(last_entry(raised(lambda: score(5, 2.0), TypeError), SOURCE), ("compute_step_score", 108))


class Captured(Exception):
    pass


class CapturingBlocks(list):
    """A block list that, when the step measures it, takes the step's
    update_cache_state and stops the step."""

    def __len__(self):
        found = [o for o in gc.get_objects()
                 if type(o) is FUNCTION_TYPE and o.__name__ == "update_cache_state"]
        self.found = found
        raise Captured()


def update_function(threshold, coefficients=(1.0, 0.0)):
    """The update_cache_state of a step run with these options."""
    model = Model(cache_threshold=threshold, cache_coefficients=list(coefficients))
    blocks = CapturingBlocks([0, 1])
    raised(lambda: model.step(cache_blocks=blocks), Captured)
    assert len(blocks.found) == 1, blocks.found
    return blocks.found[0]


class Interrupting:
    def __sub__(self, other):
        raise KeyboardInterrupt()


class CacheStateUpdate(unittest.TestCase):
    def test_state_table(self):
        # A relative change scores itself (coefficients [1, 0]); the values
        # are exact in binary so that "reaches" is exact.
        update = update_function(threshold=0.5)
        cases = [  # label, record before, value, (should_compute, accumulated_change) after
            ("fresh record", record(), scalar(1.0), (True, 0)),
            ("below", record(scalar(1.0)), scalar(1.125), (False, 0.125)),
            ("adds up below", record(scalar(1.0), accumulated=0.25), scalar(0.875), (False, 0.375)),
            ("reaches", record(scalar(1.0), accumulated=0.25), scalar(1.25), (True, 0)),
            ("above", record(scalar(1.0), accumulated=0.375, should=False), scalar(1.25), (True, 0)),
            ("fails to subtract", record(scalar(1.0), accumulated=0.2, should=False), "text", (True, 0)),
            ("zero previous", record(scalar(0.0), should=False), scalar(1.0), (True, 0)),
        ]
        for label, state, value, (should, accumulated) in cases:
            with self.subTest(label):
                self.assertIsNone(update(state, value))
                self.assertIs(state["should_compute"], should)
                self.assertAlmostEqual(state["accumulated_change"], accumulated, places=12)
                self.assertIs(state["previous_input"], value)
                self.assertEqual(list(state), ["should_compute", "accumulated_change", "previous_input",
                                               "stored_residual"])

    def test_missing_entries(self):
        update = update_function(threshold=0.3)
        state = {"should_compute": False, "accumulated_change": 0}
        self.assertEqual(last_entry(raised(lambda: update(state, scalar(1.0)), KeyError), SOURCE), ("cached_forward_step.<locals>.update_cache_state", 192))
        self.assertEqual(state, {"should_compute": False, "accumulated_change": 0})
        state = {"previous_input": scalar(1.0)}
        update(state=state, value=scalar(1.1))
        self.assertEqual((state["should_compute"], state["accumulated_change"]), (True, 0))

    def test_interrupt_is_not_swallowed(self):
        update = update_function(threshold=0.3)
        previous = scalar(1.0)
        state = record(previous, accumulated=0.1, should=False)
        raised(lambda: update(state, Interrupting()), KeyboardInterrupt)
        self.assertEqual((state["should_compute"], state["accumulated_change"]), (False, 0.1))
        self.assertIs(state["previous_input"], previous)

    def test_handled_exception_context_is_restored(self):
        update = update_function(threshold=0.3)
        try:
            raise LookupError("outer")
        except LookupError as outer:
            update(record(scalar(1.0)), "text")
            self.assertIs(sys.exc_info()[1], outer)

    def test_argument_errors(self):
        update = update_function(threshold=0.3)
        for call in (lambda: update(record()), lambda: update(record(), 1, 2), lambda: update(record(), val=1)):
            self.assertEqual(last_entry(raised(call, TypeError), SOURCE), ("cached_forward_step.<locals>.update_cache_state", 191))


class Source:
    def __init__(self, preset, level):
        self.preset, self.level = preset, level


def configure(holder, preset="flow", level=20):
    return keepstep0.step_cache_setup().configure_step_cache(holder, Source(preset, level))


class Configure(unittest.TestCase):
    def test_presets_and_levels(self):
        cases = [  # preset, level, threshold stored (None: nothing is set up)
            ("flow", 20, 0.15),
            ("flow", 60, 0.15 + (3 - 0.15) * 0.5),
            ("flow", 10, 0.075),
            ("flow-turbo", 20, 1.0),
            ("flow-lite", 100, 3.0),
            ("flow-lite", 250, 3.0),
            ("flow", 0, None),
            ("flow", 0.0, None),
            ("flow", -5, None),
        ]
        for preset, level, threshold in cases:
            with self.subTest(preset=preset, level=level):
                model = stepmodel.StepModel()
                holder = stepmodel.ModelHolder(model)
                before = dict(holder.options)
                wrapper = configure(holder, preset, level)
                if threshold is None:
                    self.assertIsNone(wrapper)
                    self.assertEqual((holder.options, holder.patches), (before, []))
                    self.assertEqual(model.forward_step, model.forward)
                    continue
                self.assertEqual((wrapper.__name__, wrapper.__qualname__),
                                 ("step_wrapper", "step_cache_setup.configure_step_cache.<locals>.step_wrapper"))
                self.assertAlmostEqual(holder.options["cache_threshold"], threshold, places=12)
                self.assertIs(holder.options["cache_coefficients"], keepstep0.COEFFICIENT_TABLE[preset])
                self.assertEqual(holder.options["preset"], preset)
                self.assertEqual(holder.patches, ["step_cache"])
                self.assertIs(model.forward_step.__func__, FORWARD)
                self.assertIs(model.forward_step.__self__, model)

    def test_negative_curve_value_sets_nothing_up(self):
        holder = stepmodel.ModelHolder(stepmodel.StepModel())
        real = stepcurves.curve_lookup
        stepcurves.curve_lookup = lambda level, xs, ys: -1.0
        try:
            self.assertIsNone(configure(holder))
        finally:
            stepcurves.curve_lookup = real
        self.assertNotIn("cache_threshold", holder.options)

    def test_unknown_presets(self):
        for preset in ("bogus", "classic"):
            with self.subTest(preset):
                holder = stepmodel.ModelHolder(stepmodel.StepModel())
                exc = raised(lambda: configure(holder, preset), KeyError)
                self.assertEqual(exc.args, (preset,))
                self.assertEqual(last_entry(exc, SOURCE), ("step_cache_setup.configure_step_cache", 34))
                self.assertNotIn("preset", holder.options)

    def test_a_preset_that_passes_the_table_but_matches_no_name(self):
        class Fickle(str):
            # Equal to its text for the four table look-ups only.
            calls = 0

            def __eq__(self, other):
                Fickle.calls += 1
                return Fickle.calls <= 4 and str.__eq__(self, other)

            __hash__ = str.__hash__

        holder = stepmodel.ModelHolder(stepmodel.StepModel())
        exc = raised(lambda: configure(holder, Fickle("flow")), ValueError)
        self.assertEqual(str(exc), "unknown step-cache preset: flow")
        self.assertEqual(last_entry(exc, SOURCE), ("step_cache_setup.configure_step_cache", 61))

    def test_second_set_up_keeps_the_settings_dict(self):
        holder = stepmodel.ModelHolder(stepmodel.StepModel())
        options = holder.options
        configure(holder, "flow")
        configure(holder, "flow-turbo", 100)
        self.assertIs(holder.options, options)
        self.assertEqual((options["cache_threshold"], options["preset"]), (3.0, "flow-turbo"))
        holder.cache_settings.clear()
        configure(holder)
        self.assertEqual(set(holder.options), {"cache_threshold", "cache_coefficients", "preset"})

    def test_argument_errors(self):
        method = keepstep0.step_cache_setup.configure_step_cache
        setup = keepstep0.step_cache_setup()
        for call in (lambda: setup.configure_step_cache(None), lambda: method(1, 2, 3, 4),
                     lambda: setup.configure_step_cache(None, Source("flow", 1), extra=1)):
            self.assertEqual(last_entry(raised(call, TypeError), SOURCE), ("step_cache_setup.configure_step_cache", 23))


class RecordingModel:
    """The model function a wrapper calls: notes its calls, returns a result."""

    def __init__(self, result="velocity"):
        self.calls = []
        self.result = result

    def __call__(self, x, step, **cond):
        self.calls.append((x, step, cond, steparray.inference_mode.depth))
        return self.result


class Wrapper(unittest.TestCase):
    def setUp(self):
        self.model = stepmodel.StepModel()
        self.holder = stepmodel.ModelHolder(self.model)
        self.wrapper = configure(self.holder)

    def call(self, schedule, step, model_function=None, cond=None):
        options = self.holder.options
        options["sample_schedule"] = Tensor((len(schedule),), schedule)
        cond = {"step_options": options} if cond is None else cond
        model_function = model_function or RecordingModel()
        result = self.wrapper(model_function, {"input": "x", "timestep": Tensor((1,), [step]), "c": cond})
        return result, model_function

    def starts_run(self, schedule, step):
        """Whether the wrapper took the step for the first of a run."""
        self.model.cache_state = "stale"
        self.model.accumulated_change = "stale"
        result, model_function = self.call(schedule, step)
        self.assertEqual(result, "velocity")
        self.assertEqual(len(model_function.calls), 1)
        if self.model.accumulated_change == "stale":
            self.assertEqual(self.model.cache_state, "stale")
            return False
        self.assertEqual(self.model.accumulated_change, 0)
        self.assertEqual(list(self.model.cache_state), [0, 1])
        return True

    def test_schedule_table(self):
        cases = [  # schedule, step, first step of a run
            ([1.0, 0.5, 0.0], 1.0, True),
            ([1.0, 0.5, 0.0], 0.5, False),
            ([1.0, 0.5, 0.0], 0.75, True),   # between entries 0 and 1: index 0
            ([1.0, 0.5, 0.0], 0.25, False),  # between entries 1 and 2: index 1
            ([1.0, 0.5, 0.0], 2.0, True),    # outside: index 0
            ([1.0, 0.5, 0.0], -1.0, True),
            ([0.7], 0.7, True),
            ([0.7], 0.2, True),
        ]
        for schedule, step, first in cases:
            with self.subTest(schedule=schedule, step=step):
                self.assertIs(self.starts_run(schedule, step), first)

    def test_empty_schedule_cannot_start_a_run(self):
        exc = raised(lambda: self.call([], 0.2), ZeroDivisionError)
        self.assertEqual(last_entry(exc, SOURCE), ("step_cache_setup.configure_step_cache.<locals>.step_wrapper", 88))

    def test_every_step_calls_the_model_inside_the_context(self):
        for step in (1.0, 0.5, 0.0):
            cond = {"step_options": self.holder.options, "vector": "v"}
            result, model_function = self.call([1.0, 0.5, 0.0], step, RecordingModel(step), cond)
            self.assertEqual(result, step)
            (x, timestep, kwargs, depth), = model_function.calls
            self.assertEqual((x, timestep.data, depth), ("x", [step], 1))
            self.assertEqual(kwargs, cond)
            self.assertIsNot(kwargs, cond)
        self.assertEqual(steparray.inference_mode.depth, 0)

    def test_run_start_makes_a_complete_fresh_table(self):
        self.model.cache_state = {0: record(scalar(1.0), 0.2, False)}
        self.call([1.0, 0.5], 1.0)
        table = self.model.cache_state
        self.assertEqual(table, {0: record(), 1: record()})
        self.assertIsNot(table[0], table[1])
        self.assertTrue(self.holder.options["cache_active"])
        self.assertEqual(self.holder.options["step_share"], 0.5)

    def test_no_table_is_made_before_the_first_step(self):
        self.call([1.0, 0.5], 1.0)
        self.assertFalse(hasattr(self.model, "cache_state"))
        self.assertEqual(self.model.accumulated_change, 0)

    def test_too_short_a_run_reuses_nothing(self):
        self.wrapper = configure(self.holder, "flow-lite", 20)
        self.call([1.0], 1.0)
        self.assertIs(self.holder.options["cache_active"], False)
        self.call([1.0, 0.0], 1.0)
        self.assertIs(self.holder.options["cache_active"], True)

    def test_conditioning_mappings(self):
        class Mapping:
            def __init__(self, options):
                self.options = options

            def keys(self):
                return ["step_options"]

            def __getitem__(self, key):
                return {"step_options": self.options}[key]

        options = self.holder.options
        options["sample_schedule"] = Tensor((1,), [1.0])
        mapping = Mapping(options)
        model_function = RecordingModel()
        self.wrapper(model_function, {"input": 1, "timestep": [1.0], "c": mapping})
        self.assertEqual(model_function.calls[0][2], {"step_options": options})

        bad = {"input": 1, "timestep": [1.0], "c": None}
        exc = raised(lambda: self.wrapper(model_function, bad), TypeError)
        self.assertEqual(len(model_function.calls), 1)
        exc = raised(lambda: self.wrapper(model_function, dict(bad, c=[("step_options", options)])),
                     TypeError)
        self.assertEqual(last_entry(exc, SOURCE), ("step_cache_setup.configure_step_cache.<locals>.step_wrapper", 68))

    def test_conditioning_without_keys_is_refused_before_the_call(self):
        options = self.holder.options
        options["sample_schedule"] = Tensor((2,), [1.0, 0.5])
        model_function = RecordingModel()

        class NoKeys:
            def __getitem__(self, key):
                return options

        exc = raised(lambda: self.wrapper(model_function, {"input": 1, "timestep": [0.5], "c": NoKeys()}),
                     TypeError)
        self.assertIn("must be a mapping, not NoKeys", str(exc))
        self.assertEqual(last_entry(exc, SOURCE), ("step_cache_setup.configure_step_cache.<locals>.step_wrapper", 86))
        self.assertEqual(model_function.calls, [])

    def test_failures(self):
        def fails(x, step, **cond):
            raise RuntimeError("in the model")

        schedule = Tensor((2,), [1.0, 0.5])
        cases = [  # call inputs, exception, line
            ({"timestep": [1.0], "c": {}}, KeyError, 64),
            ({"input": 1, "c": {}}, KeyError, 65),
            ({"input": 1, "timestep": [1.0]}, KeyError, 66),
            ({"input": 1, "timestep": [1.0], "c": {}}, KeyError, 68),
            ({"input": 1, "timestep": [1.0], "c": {"step_options": {}}}, KeyError, 68),
            ({"input": 1, "timestep": [], "c": {"step_options": {"sample_schedule": schedule}}}, IndexError, 69),
        ]
        for inputs, exc_type, line in cases:
            with self.subTest(line=line):
                self.assertEqual(last_entry(raised(lambda: self.wrapper(RecordingModel(), inputs), exc_type), SOURCE),
                                 ("step_cache_setup.configure_step_cache.<locals>.step_wrapper", line))
        self.holder.options["sample_schedule"] = schedule
        inputs = {"input": 1, "timestep": [0.5], "c": {"step_options": self.holder.options}}
        exc = raised(lambda: self.wrapper(fails, inputs), RuntimeError)
        self.assertEqual(last_entry(exc, SOURCE), ("step_cache_setup.configure_step_cache.<locals>.step_wrapper", 86))
        self.assertEqual(steparray.inference_mode.depth, 0)
        for call in (lambda: self.wrapper(fails), lambda: self.wrapper(fails, inputs, 3),
                     lambda: self.wrapper(fails, call_inputs=inputs, other=1)):
            self.assertEqual(last_entry(raised(call, TypeError), SOURCE), ("step_cache_setup.configure_step_cache.<locals>.step_wrapper", 63))

    def test_context_exit_and_its_lines(self):
        class Manager:
            def __init__(self, outcome):
                self.outcome, self.seen = outcome, "not called"

            def __enter__(self):
                return self

            def __exit__(self, kind, value, tb):
                self.seen = kind
                if self.outcome == "raises":
                    raise LookupError("in the exit")
                return self.outcome

        def fails(x, step, **cond):
            raise RuntimeError("in the model")

        name = "step_cache_setup.configure_step_cache.<locals>.step_wrapper"
        cases = [  # model function, what __exit__ does, exception, entries, what __exit__ saw
            (fails, False, RuntimeError, [(name, 101), (name, 86)], RuntimeError),
            (fails, True, None, [], RuntimeError),
            (fails, "raises", LookupError, [(name, 100)], RuntimeError),
            (RecordingModel(), "raises", LookupError, [(name, 100)], None),
        ]
        self.holder.options["sample_schedule"] = Tensor((2,), [1.0, 0.5])
        inputs = {"input": 1, "timestep": [0.5], "c": {"step_options": self.holder.options}}
        for model_function, outcome, exc_type, lines, seen in cases:
            with self.subTest(outcome=outcome, exc_type=exc_type):
                manager = Manager(outcome)
                keepstep0.steparray = type(sys)("context_host")
                keepstep0.steparray.inference_mode = lambda: manager
                try:
                    if exc_type is None:
                        self.assertIsNone(self.wrapper(model_function, inputs))
                    else:
                        exc = raised(lambda: self.wrapper(model_function, inputs), exc_type)
                        self.assertEqual(entries(exc, SOURCE), lines)
                finally:
                    keepstep0.steparray = steparray
                self.assertIs(manager.seen, seen)

    def test_context_methods_are_looked_up_exit_first(self):
        seen = []

        class Bound:
            def __init__(self, name, function):
                self.name, self.function = name, function

            def __get__(self, instance, owner):
                seen.append(self.name)
                return self.function.__get__(instance, owner)

        def enter(manager):
            seen.append("entered")
            return manager

        def leave(manager, *exc):
            seen.append("left")

        both = type("Both", (), {"__enter__": Bound("__enter__", enter), "__exit__": Bound("__exit__", leave)})
        no_exit = type("NoExit", (), {"__enter__": Bound("__enter__", enter)})
        cases = [  # manager type, what is seen, the error's text
            (both, ["__exit__", "__enter__", "entered", "left"], None),
            (no_exit, [], "__exit__"),
            (type("Neither", (), {}), [], "__exit__"),
        ]
        self.holder.options["sample_schedule"] = Tensor((2,), [1.0, 0.5])
        inputs = {"input": 1, "timestep": [0.5], "c": {"step_options": self.holder.options}}
        for manager_type, order, missing in cases:
            with self.subTest(manager=manager_type.__name__):
                seen.clear()
                keepstep0.steparray = type(sys)("context_host")
                keepstep0.steparray.inference_mode = manager_type
                try:
                    if missing is None:
                        self.wrapper(RecordingModel(), inputs)
                    else:
                        exc = raised(lambda: self.wrapper(RecordingModel(), inputs), AttributeError)
                        self.assertEqual(str(exc), missing)
                finally:
                    keepstep0.steparray = steparray
                self.assertEqual(seen, order)

    def test_missing_model_attribute(self):
        del self.model.step_weight
        exc = raised(lambda: self.call([1.0, 0.5], 1.0), AttributeError)
        self.assertEqual(last_entry(exc, SOURCE), ("step_cache_setup.configure_step_cache.<locals>.step_wrapper", 88))
        self.model.step_weight = 1
        self.assertEqual(self.call([1.0, 0.5], 1.0)[0], "velocity")


class ForwardStep(unittest.TestCase):
    def test_computed_step_is_the_models_own_forward(self):
        model = Model(cache_active=False)
        for _ in range(3):
            self.assertEqual(model.step().data, model.plain().data)
        self.assertEqual(model.model.block_calls, 3 * 3 * 2)

    def test_cache_table_on_first_and_later_calls(self):
        model = Model()
        model.step()
        table = model.model.cache_state
        records = list(table.values())
        self.assertEqual(list(table), [0, 1])
        for block_key, state in table.items():
            self.assertEqual(list(state), ["should_compute", "accumulated_change", "previous_input",
                                           "stored_residual"])
            self.assertEqual((state["should_compute"], state["accumulated_change"]), (True, 0))
            self.assertEqual(state["previous_input"].dims, (1, 4 * 4))
            self.assertEqual(state["stored_residual"].dims, (1, 4, 4))
        table["extra"] = "kept"
        model.step()
        self.assertIs(model.model.cache_state, table)
        self.assertEqual([id(r) for r in table.values()][:2], [id(r) for r in records])
        self.assertEqual(table["extra"], "kept")

    def test_cache_blocks_of_several_rows(self):
        for rows in (2, 4, 6):
            with self.subTest(rows=rows):
                model = Model(rows=rows)
                first = model.step()
                for state in model.model.cache_state.values():
                    self.assertEqual(len(state["previous_input"]), rows // 2)
                    self.assertEqual(len(state["stored_residual"]), rows // 2)
                calls = model.model.block_calls
                self.assertTrue(close(model.step(), first))  # every block's rows get their residual
                self.assertEqual(model.model.block_calls, calls)

    def test_lists_are_walked_through_their_own_iterator(self):
        def blocks(model, as_walked):
            model.model.blocks = as_walked(model.model.blocks)

        def entry_indices(model, as_walked):
            model.model.entry_indices = as_walked([0, 1, 2])

        def cache_blocks(model, as_walked):
            model.options["cache_blocks"] = as_walked([0, 1])

        for change in (blocks, entry_indices, cache_blocks):
            with self.subTest(change.__name__):
                own, walked = Model(), Model()
                change(own, support.LastFirst)
                change(walked, lambda items: list(reversed(items)))  # what its iterator gives
                self.assertEqual(own.step().data, walked.step().data)
                for key in (0, 1):
                    for item in ("previous_input", "stored_residual"):
                        self.assertEqual(own.model.cache_state[key][item].data,
                                         walked.model.cache_state[key][item].data)
        reordered = Model()
        blocks(reordered, support.LastFirst)
        self.assertNotEqual(reordered.step().data, Model().step().data)  # the fixture tells the orders apart

    def test_same_input_again_reuses_the_residuals(self):
        model = Model(cache_threshold=0.5)
        first = model.step()
        calls = model.model.block_calls
        again = model.step()
        self.assertEqual(model.model.block_calls, calls)
        self.assertTrue(close(again, first))
        self.assertEqual([s["should_compute"] for s in model.model.cache_state.values()], [False, False])

    def test_one_block_asking_computes_all(self):
        model = Model(cache_threshold=0.5)
        model.step()
        model.model.cache_state[1]["accumulated_change"] = 0.5
        calls = model.model.block_calls
        model.step()
        self.assertEqual(model.model.block_calls, calls + 3)
        self.assertEqual([s["should_compute"] for s in model.model.cache_state.values()], [False, True])

    def test_a_step_that_failed_after_the_update_leaves_nothing_to_reuse(self):
        model = Model(cache_threshold=0.5)
        blocks = model.model.blocks
        model.model.blocks = [blocks[0], None]   # the second block cannot be called
        self.assertEqual(last_entry(raised(model.step, TypeError), SOURCE), ("cached_forward_step", 255))
        self.assertEqual([s["stored_residual"] for s in model.model.cache_state.values()], [None, None])
        model.model.blocks = blocks
        calls = model.model.block_calls
        computed = model.step()
        self.assertEqual(model.model.block_calls, calls + 3)
        self.assertTrue(close(computed, model.plain()))
        calls = model.model.block_calls
        self.assertTrue(close(model.step(), computed))   # both residuals stored now: reused
        self.assertEqual(model.model.block_calls, calls)

    def test_reuse_switched_off(self):
        model = Model(cache_threshold=0.5)
        model.step()
        calls = model.model.block_calls
        model.step(cache_active=False)
        self.assertEqual(model.model.block_calls, calls + 3)

    def test_change_measured_on_the_modulation(self):
        model = Model(cache_threshold=0.5, cache_config={"measure_vector": True})
        model.step()
        self.assertEqual(model.model.cache_state[0]["previous_input"].dims, (1, 4))

    def test_replacement_mapping(self):
        model = Model(cache_active=False)
        seen = []

        def through_original(inputs, extra):
            seen.append(sorted(inputs))
            block = extra["original_block"]
            self.assertIs(block, model.model.blocks[1])
            self.assertEqual((inputs["block_index"], inputs["text_tokens"]), (1, 6))
            return block(inputs["tokens"], inputs["modulation"], inputs["positions"])

        out = model.step(block_replacements={("block", 1): through_original})
        self.assertTrue(close(out, model.plain()))
        self.assertEqual(seen, [["block_index", "modulation", "positions", "text_tokens", "tokens"]])
        skipped = model.step(block_replacements={("block", 0): lambda inputs, extra: 0.0})
        self.assertEqual([b.calls for b in model.model.blocks], [2, 3, 3])
        self.assertFalse(close(skipped, out))

    def test_limited_parts(self):
        model = Model(cache_active=False)
        model.model.entry_limit = [lambda part: part[:1, :1]] * 3
        seen = []
        model.step(block_replacements={("block", 0): lambda inputs, extra: seen.append(inputs) or 0.0})
        self.assertEqual(seen[0]["text_tokens"], 3)
        self.assertEqual(seen[0]["tokens"].dims, (2, 4 + 3, 4))

    def test_concat_input_is_joined_unless_none(self):
        model = Model()
        joined = []
        real = steparray.join

        def spy(tensors, join_axis=0):
            joined.append((len(tensors), join_axis))
            return real(tensors, join_axis=join_axis)

        steparray.join = spy
        try:
            FORWARD(model.model, model.latent, model.timestep, model.vector, context=model.context,
                    options=model.options)
            self.assertEqual(joined, [(3, 1), (2, 1)])
            joined.clear()
            extra = Tensor((2, 1, 2, 2), [0.0] * 8)
            FORWARD(model.model, model.latent, model.timestep, model.vector, None, model.context, extra,
                    reserved="ignored", options=dict(model.options, cache_active=False))
            self.assertEqual(joined[0], (2, 1))
            joined.clear()
            raised(lambda: FORWARD(model.model, model.latent, model.timestep, concat=0,
                                   options=model.options), AttributeError)
            self.assertEqual(joined, [(2, 1)])
        finally:
            steparray.join = real

    def test_failures(self):
        class TwoValues(stepmodel.StepModel):
            def prepare_inputs(self, latent, config, side):
                return super().prepare_inputs(latent, config, side)[:2]

        class GivenPositions(stepmodel.StepModel):
            def prepare_inputs(self, latent, config, side):
                tokens, _, grid = super().prepare_inputs(latent, config, side)
                return tokens, "given", grid

        model = Model()
        m, lat, t = model.model, model.latent, model.timestep
        cases = [  # label, call, exception, line, text in the message
            ("two positional", lambda: FORWARD(m, lat), TypeError, 112, "at least 3"),
            ("ten positional", lambda: FORWARD(m, lat, t, *[None] * 7), TypeError, 112, "at most 9"),
            ("unknown keyword", lambda: FORWARD(m, lat, t, sigma=1), TypeError, 112, "sigma"),
            ("options not a mapping", lambda: FORWARD(m, lat, t, options=[]), AttributeError, 123, "get"),
            ("three dims", lambda: model.step(Tensor((1, 2, 2), [0.0] * 4)), ValueError, 130, "got 3"),
            ("five dims", lambda: model.step(Tensor((1, 1, 2, 2, 1), [0.0] * 4)), ValueError, 130, "more"),
            ("no step source", lambda: FORWARD(object(), lat, t, options=model.options), AttributeError, 133,
             "step_source"),
            ("no config", lambda: model.step(cache_config=None), TypeError, 184, "NoneType"),
            ("no blocks", lambda: model.step(cache_blocks=[]), ZeroDivisionError, 205, "float division by zero"),
            ("unknown block key", lambda: model.step(cache_blocks=[0, 2]), KeyError, 208, "2"),
            ("more blocks than rows", lambda: model.step(cache_blocks=[0, 1, 0]), ValueError, 264,
             "2 rows cannot be shared by 3 cache blocks"),
        ]
        for label, call, exc_type, line, text in cases:
            with self.subTest(label):
                exc = raised(call, exc_type)
                self.assertEqual(last_entry(exc, SOURCE), ("cached_forward_step", line))
                self.assertIn(text, str(exc))
        for cls, exc_type, line in ((TwoValues, ValueError, 150), (GivenPositions, UnboundLocalError, 176)):
            with self.subTest(cls.__name__):
                model.model.__class__ = cls
                exc = raised(model.step, exc_type)
                model.model.__class__ = stepmodel.StepModel
                self.assertEqual(last_entry(exc, SOURCE), ("cached_forward_step", line))
        self.assertIn("image_ids", str(exc))
        # The cache state stays usable: the next step computes as usual.
        self.assertTrue(close(model.step(), model.plain()))

    def test_interrupt_between_blocks_propagates(self):
        model = Model(cache_active=False)
        stepinterrupt.interrupts.requested = True
        exc = raised(model.step, stepinterrupt.RunInterrupted)
        self.assertEqual(last_entry(exc, SOURCE), ("cached_forward_step", 250))
        self.assertTrue(close(model.step(), model.plain()))


def run(holder, inputs, steps, wrapper, log=None):
    latent, vector, context = inputs
    return stepmodel.sample(holder, latent, vector, context, stepmodel.schedule_of(steps), wrapper,
                            on_step=None if log is None else lambda i, calls: log.append(calls))


class SamplingLoop(unittest.TestCase):
    def test_reused_steps_add_the_residual_of_the_last_computed_step(self):
        model = stepmodel.StepModel(width=4, depth=3)
        holder = stepmodel.ModelHolder(model)
        wrapper = configure(holder, "flow", 20)
        inputs = stepmodel.make_inputs(height=2, width=2)
        head_inputs, latents, calls = [], [], []
        real_head, real_apply = model.final_layer, holder.apply_model
        model.final_layer = lambda tokens, vector: head_inputs.append(tokens) or real_head(tokens, vector)

        def apply(latent, timestep, **cond):
            latents.append((latent, timestep))
            return real_apply(latent, timestep, **cond)

        holder.apply_model = apply
        run(holder, inputs, 12, wrapper, calls)
        self.assertIn(0, calls)
        self.assertEqual(calls[0], 3)
        self.assertEqual(set(calls), {0, 3})
        residual = None
        for (latent, timestep), head_input, block_calls in zip(latents, head_inputs, calls):
            prepared = stepops.tokens.precondition(model.step_source, (latent, timestep))
            tokens = model.prepare_inputs(prepared, model.input_config, None)[0]
            if block_calls:
                residual = head_input - tokens
            else:
                self.assertTrue(close(head_input, tokens + residual))

    def test_second_run_starts_afresh(self):
        model = stepmodel.StepModel(width=4, depth=3)
        holder = stepmodel.ModelHolder(model)
        wrapper = configure(holder, "flow", 20)
        inputs = stepmodel.make_inputs(height=2, width=2)
        first, second = [], []
        out_first = run(holder, inputs, 8, wrapper, first)
        out_second = run(holder, inputs, 8, wrapper, second)
        self.assertEqual(first, second)
        self.assertEqual(out_first.data, out_second.data)

    def test_cached_run_stays_close_to_the_uncached_one(self):
        inputs = stepmodel.make_inputs(height=2, width=2)
        plain_holder = stepmodel.ModelHolder(stepmodel.StepModel(width=4, depth=3))
        plain = run(plain_holder, inputs, 12, None)
        holder = stepmodel.ModelHolder(stepmodel.StepModel(width=4, depth=3))
        log = []
        cached = run(holder, inputs, 12, configure(holder, "flow", 20), log)
        self.assertLess(sum(log), plain_holder.model.block_calls)
        self.assertLess(max(abs(a - b) for a, b in zip(cached.data, plain.data)), 0.1)


class Leaks(support.LeakCheck):
    def test_sampling_loop_keeps_counts(self):
        model = stepmodel.StepModel(width=2, depth=2)
        holder = stepmodel.ModelHolder(model)
        wrapper = configure(holder, "flow", 20)
        inputs = stepmodel.make_inputs(height=1, width=2, tokens=(1, 1, 1), text_width=2)
        update = update_function(threshold=0.3)

        def steps(holder, wrapper, inputs, update):
            run(holder, inputs, 4, wrapper)
            update(record(scalar(1.0)), "text")
            for call in (lambda: FORWARD(model), lambda: wrapper(None, {}),
                         lambda: configure(holder, "bogus")):
                try:
                    call()
                except (TypeError, KeyError):
                    pass

        # The stand-in host allocates a lot per run; what grows once (float
        # and dict free lists) is not a leak, and 1000 or 3000 runs grow alike.
        self.assertNoLeak(steps, holder, wrapper, inputs, update, calls=300, slack=16384)
        gc.collect()


if __name__ == "__main__":
    unittest.main()
