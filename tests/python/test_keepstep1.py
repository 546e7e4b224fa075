"""The multi-variant step cache: module body (imports, the step factor
table, the class and the routines), the set-up and its per-step function,
the primary and secondary cached forward routines and whole sampling loops
over the stand-in models."""
import math
import os
import tempfile
import textwrap
import types
import unittest
from unittest import mock

import support
from support import entries, last_entry, raised

import keepstep1
import multiarray
import multimodel as mm
import multiops
import multiops.storage
import multitensor
import stepencoding
import stepoverride
import stepsetup
from steptensor import Tensor

PRIMARY = keepstep1.cached_forward_primary
SECONDARY = keepstep1.cached_forward_secondary
SETUP = keepstep1.multi_step_cache.setup_step_cache

KINDS = ["lumen-base", "lumen-swift", "duo-arc", "tessel", "duo-vale-16", "duo-vale-24", "duo-vale-lite",
         "duo-vale-mini", "duo-vale-edit", "duo-vale-edit-24", "twin-fern-lite", "twin-fern", "twin-fern-hd",
         "twin-fern-xl", "twin-fern-mini", "duo-orbit", "duo-orbit-fast", "mosaic", "mosaic-fast"]
ROW_LENGTHS = [28, 20, 52, 50, 100, 100, 80, 80, 100, 100, 80, 100, 100, 100, 80, 100, 100, 50, 50]
HALVING_MARKERS = ("duo", "twin")
INNER = "multi_step_cache.setup_step_cache.<locals>.setup_step_cache_inner"
SOURCE = "keepstep1.py"


def close(a, b, tolerance=1e-12):
    return a.dims == b.dims and all(abs(x - y) <= tolerance for x, y in zip(a.data, b.data))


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


# ----------------------------------------------------------------------------
class ModuleShape(unittest.TestCase):
    def test_namespace_holds_imports_table_class_and_routines(self):
        ns = vars(keepstep1)
        self.assertIs(ns["multitensor"], multitensor)
        self.assertIs(ns["arrays"], multiarray)
        self.assertIs(ns["Tensor"], Tensor)
        self.assertIs(ns["multiops"], multiops)  # line 11 binds the package again
        self.assertIs(ns["step_storage"], multiops.storage)
        self.assertIs(ns["entry_overrides"], stepoverride.entry_overrides)
        self.assertIs(ns["encode_value"], stepencoding.encode_value)
        self.assertIs(ns["SetupBase"], stepsetup.SetupBase)
        self.assertTrue(issubclass(keepstep1.multi_step_cache, stepsetup.SetupBase))
        self.assertEqual(ns["final_module_dict"], {})
        for nested in ("setup_step_cache_inner", "block_adapter", "update_cache_state"):
            self.assertNotIn(nested, ns)
        for routine in ("step_routine_497", "step_routine_637", "step_routine_736", "step_routine_844",
                        "step_routine_981"):
            self.assertEqual(ns[routine].__name__, routine)

    def test_factor_table_keys_order_lengths_and_leading_factor(self):
        table = keepstep1.step_factor_table
        self.assertEqual(list(table), KINDS)
        for kind, length in zip(KINDS, ROW_LENGTHS):
            with self.subTest(kind):
                row = table[kind].data
                self.assertEqual(len(row), length)
                leading = 2 if any(m in kind for m in HALVING_MARKERS) else 1
                self.assertEqual(row[:leading], [1.0] * leading)
                self.assertNotEqual(row[leading], 1.0)
                self.assertTrue(all(0.99 < v < 1.2 for v in row))
        self.assertEqual(table["twin-fern"].data, table["twin-fern-hd"].data)
        differ = [i for i, (a, b) in enumerate(zip(table["duo-vale-24"].data, table["duo-vale-edit-24"].data))
                  if a != b]
        self.assertEqual(differ, [50, 51, 98, 99])
        self.assertEqual([k for k in KINDS if "arc" in k], ["duo-arc"])

    def test_factor_rows_share_their_constants(self):
        rows = multiarray.made[-19:]  # the import made the last 19 arrays
        self.assertEqual([len(r) for r in rows], ROW_LENGTHS)
        self.assertTrue(all(type(r) is list for r in rows))
        self.assertTrue(all(r[0] is rows[0][0] for r in rows))  # one 1.0 object, also the reset value
        self.assertIs(rows[11][5], rows[12][5])

    def test_signatures_defaults_and_annotations(self):
        cases = [  # function, first line, argument count, defaults, annotated names
            (SETUP, 54, 3, None, None),
            (PRIMARY, 184, 11, (None, None, {}, None),
             ["main_states", "main_positions", "aux_states", "aux_positions", "step_value", "vector_input",
              "extra_value", "block_options", "return"]),
            (SECONDARY, 343, 16, (None,) * 7 + ({},),
             ["main_states", "main_positions", "aux_states", "aux_positions", "aux_mask", "step_value",
              "vector_input", "extra_value", "return"]),
        ]
        for fn, line, nargs, defaults, annotated in cases:
            with self.subTest(fn.__name__):
                code = fn.__code__
                self.assertEqual((code.co_firstlineno, code.co_argcount, code.co_kwonlyargcount), (line, nargs, 0))
                self.assertEqual(bool(code.co_flags & 0x08), annotated is not None)  # **extra_keywords
                if annotated is not None:
                    self.assertEqual(code.co_varnames[nargs], "extra_keywords")
                self.assertEqual(fn.__defaults__, defaults)
                self.assertIsNone(fn.__kwdefaults__)
                self.assertEqual(fn.__module__, "keepstep1")
                expected = {} if annotated is None else dict.fromkeys(annotated, "Tensor")
                self.assertEqual(fn.__annotations__, expected)
        self.assertIsNot(PRIMARY.__defaults__[2], SECONDARY.__defaults__[7])
        self.assertEqual(SETUP.__qualname__, "multi_step_cache.setup_step_cache")

    def test_routines_are_looked_up_when_selected(self):
        handle = mm.ModelHandle(mm.PrimaryModel())
        routine = keepstep1.step_routine_981
        del keepstep1.step_routine_981
        try:
            e = raised(lambda: keepstep1.multi_step_cache().setup_step_cache(handle, mm.cache_config("mosaic", 40)),
                       NameError)
        finally:
            keepstep1.step_routine_981 = routine
        self.assertIn("step_routine_981", str(e))
        self.assertEqual(last_entry(e, SOURCE), ("multi_step_cache.setup_step_cache", 124))

    def test_no_name_in_plain_text(self):
        data = support.alloc_section_bytes(support.module_file("keepstep1"))
        for text in ("cached_forward_primary", "setup_step_cache", "step_factor_table", "lumen-base",
                     "twin-fern", "unknown step-cache model kind", "replacement_groups", "multitensor",
                     "step_routine_637", "main_tokens", "branch_states", "reference_layout"):
            self.assertNotIn(text.encode(), data)


class FailingBody(unittest.TestCase):
    def run_with(self, **modules):
        """Two imports in a fresh interpreter with these host modules: what
        each failure left (None for a success), and the first kind of the
        table when the second import succeeded."""
        with tempfile.TemporaryDirectory() as folder:
            for name, source in modules.items():
                with open(os.path.join(folder, name + ".py"), "w") as f:
                    f.write(textwrap.dedent(source))
            seen = support.fresh_run(textwrap.dedent("""
                first, second = import_failure("keepstep1"), import_failure("keepstep1")
                report(first=first, second=second,
                       kinds=None if second else sorted(sys.modules["keepstep1"].step_factor_table)[:1])
            """), extra_path=[folder])
        return seen["first"], seen["second"], seen["kinds"]

    def test_failing_make_array_leaves_no_table_and_no_module_entry(self):
        first, second, kinds = self.run_with(multiarray="""
            calls = []
            def make_array(values):
                calls.append(len(values))
                if len(calls) == 5:
                    raise RuntimeError("no array for row 5")
                return list(values)
            def magnitude(x):
                return abs(x)
        """)
        self.assertEqual(first["error"], "RuntimeError")
        self.assertEqual(first["entries"], [["<module>", 25]])
        self.assertNotIn("step_factor_table", first["bound"])
        self.assertIn("encode_value", first["bound"])
        self.assertFalse(first["in_modules"])
        self.assertEqual((second, kinds), (None, ["duo-arc"]))  # the body ran again, in full

    def test_missing_import_fails_at_its_line_with_earlier_globals_bound(self):
        first, _, _ = self.run_with(stepencoding="encode = None\n")
        self.assertEqual(first["error"], "ImportError")
        self.assertEqual(first["entries"], [["<module>", 13]])
        self.assertIn("encode_value", first["message"])
        self.assertEqual([n for n in first["bound"] if n[0] != "_"],
                         ["Tensor", "arrays", "entry_overrides", "lay_out_tokens", "multiops", "multitensor",
                          "step_storage"])
        self.assertFalse(first["in_modules"])


# ----------------------------------------------------------------------------
def set_up(kind, percent=50, model=None, handle=None):
    handle = handle or mm.ModelHandle(model or mm.PrimaryModel())
    result = keepstep1.multi_step_cache().setup_step_cache(handle, mm.cache_config(kind, percent))
    return handle, result


class FakeRoutine:
    """Stands in for a routine: records what it is bound to."""

    def bind_to(self, target):
        return ("bound", self, target)


class SetUp(unittest.TestCase):
    def test_every_kind_binds_its_routine(self):
        R497, R637, R736 = keepstep1.step_routine_497, keepstep1.step_routine_637, keepstep1.step_routine_736
        R844, R981 = keepstep1.step_routine_844, keepstep1.step_routine_981
        cases = [  # kind, routine, the keyword of the override, keyed state
            ("lumen-base", PRIMARY, "primary_entry", False), ("lumen-swift", PRIMARY, "primary_entry", False),
            ("duo-arc", R844, "primary_entry", False),
            ("tessel", SECONDARY, "primary_entry", False),
            ("duo-vale-edit", R736, "primary_entry", True), ("duo-vale-edit-24", R736, "primary_entry", True),
            ("duo-vale-16", R637, "primary_entry", True), ("duo-vale-24", R637, "primary_entry", True),
            ("duo-vale-lite", R637, "primary_entry", True), ("duo-vale-mini", R637, "primary_entry", True),
            ("twin-fern-lite", R637, "primary_entry", True), ("twin-fern-mini", R637, "primary_entry", True),
            ("twin-fern", R637, "primary_entry", True), ("twin-fern-hd", R637, "primary_entry", True),
            ("twin-fern-xl", R637, "primary_entry", True),
            ("duo-orbit-fast", R497, "alternate_entry", False), ("duo-orbit", R497, "alternate_entry", False),
            ("mosaic", R981, "alternate_entry", True), ("mosaic-fast", R981, "alternate_entry", True),
        ]
        self.assertEqual(sorted(kind for kind, *_ in cases), sorted(KINDS))
        for kind, routine, keyword, keyed in cases:
            with self.subTest(kind):
                handle, result = set_up(kind, 40)
                self.assertIsNone(result)
                self.assertEqual(handle.fetched, ["diffusion_core"])
                override = stepoverride.entry_overrides.made[-1]
                self.assertIs(override.component, handle.component)
                entry = override.entries[keyword]
                self.assertEqual(list(override.entries), [keyword])
                self.assertIs(entry.__func__, routine)
                self.assertIs(entry.__self__, handle.model)  # bound to the component's bind_target
                self.assertEqual(handle.step_function.__qualname__, INNER)
                options = handle.options
                self.assertAlmostEqual(options["change_threshold"], 0.3 * 0.4)
                self.assertAlmostEqual(options["warmup_fraction"], 0.3 * 0.6)
                self.assertAlmostEqual(options["max_consecutive_skips"], 6 * 0.4)
                self.assertEqual((options["first_cached_step"], options["last_cached_step"]), (0, -1))
                self.assertEqual(options["step_factors"], keepstep1.step_factor_table[kind].data)
                self.assertIs(type(options["step_factors"]), list)
                model = handle.model  # step 0 clears the keyed state, or the attribute state
                model.accumulated_change, model.branch_states = 1, 2
                run_steps(handle, [0], schedule=mm.schedule_of(26), pass_kinds=[1])  # 26 fits duo-arc
                self.assertEqual((hasattr(model, "accumulated_change"), hasattr(model, "branch_states")),
                                 (keyed, not keyed))

    def test_percent_that_sets_nothing_up(self):
        for percent in (0, -20):
            with self.subTest(percent):
                handle = mm.ModelHandle(mm.PrimaryModel())
                handle.handle_settings = None  # not touched, not even read
                _, result = set_up("no such kind", percent, handle=handle)
                self.assertIsNone(result)
                self.assertEqual(handle.fetched, [])
                self.assertIsNone(handle.step_function)

    def test_full_percent(self):
        handle, _ = set_up("lumen-base", 100)
        options = handle.options
        self.assertEqual((options["change_threshold"], options["warmup_fraction"]), (0.3, 0.0))
        self.assertEqual(options["max_consecutive_skips"], 6.0)

    def test_options_dict_is_made_when_absent_and_kept_when_present(self):
        handle = mm.ModelHandle(mm.PrimaryModel())
        handle.handle_settings = {"other": 1}
        set_up("lumen-base", handle=handle)
        self.assertEqual(handle.handle_settings["other"], 1)
        kept = handle.handle_settings["options"]
        kept["mine"] = "stays"
        set_up("tessel", handle=handle)
        self.assertIs(handle.handle_settings["options"], kept)
        self.assertEqual(kept["mine"], "stays")

    def test_kind_as_an_equal_string_of_another_type(self):
        class Kind(str):
            pass
        handle, _ = set_up(Kind("tessel"))
        self.assertIs(stepoverride.entry_overrides.made[-1].entries["primary_entry"].__func__, SECONDARY)

    def test_failures(self):
        no_settings = types.SimpleNamespace(fetch_component=None, install_step_function=None)
        broken_fetch = mm.ModelHandle(mm.PrimaryModel())
        broken_fetch.fetch_component = lambda key: 1 / 0
        cases = [  # kind, handle, exception, line, option entries left
            ("no such kind", None, KeyError, 70, ["change_threshold", "warmup_fraction"]),
            ("tessel", no_settings, AttributeError, 66, None),
            ("tessel", broken_fetch, ZeroDivisionError, 76,
             ["change_threshold", "warmup_fraction", "step_factors", "max_consecutive_skips",
              "first_cached_step", "last_cached_step"]),
        ]
        for kind, handle, exc_type, line, left in cases:
            with self.subTest(kind=kind, line=line):
                handle = handle or mm.ModelHandle(mm.PrimaryModel())
                e = raised(lambda: set_up(kind, handle=handle), exc_type)
                self.assertEqual(last_entry(e, SOURCE), ("multi_step_cache.setup_step_cache", line))
                if left is not None:
                    self.assertEqual(list(handle.options), left)
                    self.assertIsNone(handle.step_function)

    def test_kind_of_the_table_in_no_group(self):
        table = keepstep1.step_factor_table
        keepstep1.step_factor_table = dict(table, stray=multiarray.make_array([1.0, 1.1]))
        try:
            e = raised(lambda: set_up("stray"), ValueError)
        finally:
            keepstep1.step_factor_table = table
        self.assertEqual(str(e), "unknown step-cache model kind: stray")
        self.assertEqual(last_entry(e, SOURCE), ("multi_step_cache.setup_step_cache", 134))

    def test_argument_errors(self):
        obj = keepstep1.multi_step_cache()
        handle = mm.ModelHandle(mm.PrimaryModel())
        config = mm.cache_config("tessel", 30)
        for call in (lambda: obj.setup_step_cache(handle), lambda: obj.setup_step_cache(handle, config, 1),
                     lambda: obj.setup_step_cache(handle, config, extra=1),
                     lambda: obj.setup_step_cache(handle, model_handle=handle)):
            e = raised(call, TypeError)
            self.assertEqual(last_entry(e, SOURCE), ("multi_step_cache.setup_step_cache", 54))
        self.assertIsNone(obj.setup_step_cache(cache_config=config, model_handle=handle))


# ----------------------------------------------------------------------------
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


class StepFunction(unittest.TestCase):
    def test_step_search_and_per_step_options(self):
        handle, _ = set_up("lumen-base", 50)  # warm-up 0.15 of 10 steps: from step 1
        steps = [0, 1, 5, 9, 10, 0.55, 0.95, 7.0]
        seen, _ = run_steps(handle, steps)
        cases = [  # step found, cache enabled, step index
            (0, False, 0), (1, True, 3), (5, True, 15), (9, True, 27), (10, False, 30),
            (4, True, 12),   # 0.55 lies between the values of steps 4 and 5
            (0, False, 0),   # 0.95: steps 0 and 1
            (0, False, 0),   # outside the schedule
        ]
        for options, (step, enabled, index), value in zip(seen, cases, steps):
            with self.subTest(value=value):
                self.assertEqual(options["cache_enabled"], enabled)
                self.assertEqual(options["step_index"], index)
                self.assertEqual(options["last_step"], 10)
                self.assertIs(type(options["step_index"]), int)

    def test_warmup_boundary_and_last_cached_step(self):
        handle, _ = set_up("lumen-base", 10)  # warm-up 0.27: int(10 * 0.27) = 2
        seen, _ = run_steps(handle, range(11))
        self.assertEqual([o["cache_enabled"] for o in seen], [False, False] + [True] * 8 + [False])
        handle.options["last_cached_step"] = 7
        seen, _ = run_steps(handle, [7, 8])
        self.assertEqual([o["cache_enabled"] for o in seen], [True, False])

    def test_first_and_last_cached_step(self):
        handle, _ = set_up("lumen-base", 100)  # no warm-up: step 0 may be cached
        cases = [  # first_cached_step, last_cached_step, the steps with the cache enabled
            (0, 0, [0]),                 # 0 is a step, not counted back from the last
            (0, -1, list(range(10))),
            (0, -10, [0]),
            (0, -11, []),
            (3, 3, [3]),
            (4, 3, []),
            (0, 10, list(range(11))),
        ]
        for first, last, enabled in cases:
            with self.subTest(first=first, last=last):
                handle.options.update(first_cached_step=first, last_cached_step=last)
                seen, _ = run_steps(handle, range(11))
                self.assertEqual([step for step, options in enumerate(seen) if options["cache_enabled"]], enabled)
                self.assertEqual(handle.options["last_cached_step"], last)

    def test_step_index_when_the_factors_fit_the_schedule(self):
        handle, _ = set_up("lumen-swift", 50)  # 20 factors
        seen, _ = run_steps(handle, [3, 7], schedule=mm.schedule_of(20))
        self.assertEqual([o["step_index"] for o in seen], [3, 7])
        handle, _ = set_up("tessel", 50)  # 50 factors
        seen, _ = run_steps(handle, [3], schedule=mm.schedule_of(20))
        self.assertEqual(seen[0]["step_index"], int(3 * (49 / 19)))

    def test_halving_markers_map_onto_half_the_factors(self):
        with RoutineStandIn("step_routine_637"):
            handle, _ = set_up("twin-fern-lite", 50)  # 80 factors, 40 steps of two
        seen, _ = run_steps(handle, [40, 20], schedule=mm.schedule_of(40))
        self.assertEqual([o["step_index"] for o in seen], [40, 20])

    def test_state_reset_at_step_zero(self):
        cases = [  # kind, pass kinds, deleted
            ("lumen-base", [0], "accumulated_change"),
            ("duo-vale-16", [0, 1], "branch_states"),
            ("duo-vale-16", [0], None),
        ]
        for kind, pass_kinds, deleted in cases:
            with self.subTest(kind=kind, pass_kinds=pass_kinds):
                with RoutineStandIn("step_routine_637"):
                    handle, _ = set_up(kind)
                target = handle.model
                target.accumulated_change, target.branch_states = 0.2, {}
                handle.component.accumulated_change = "on the component"
                run_steps(handle, [3, 0], pass_kinds=pass_kinds)
                for name in ("accumulated_change", "branch_states"):
                    self.assertEqual(hasattr(target, name), name != deleted)
                self.assertEqual(handle.component.accumulated_change, "on the component")
        handle, _ = set_up("lumen-base")
        run_steps(handle, [0])  # nothing to delete: no error

    def test_model_call_inside_the_override(self):
        handle, _ = set_up("lumen-base")
        override = stepoverride.entry_overrides.made[-1]
        call = Recorder()
        call.result = "out"
        schedule = mm.schedule_of(10)
        handle.options["step_schedule"] = schedule
        keywords = {"options": handle.options, "flag": True}
        result = handle.step_function(call, {"paired_additions": "x", "schedule_value": Tensor((1,), [0.5]),
                                             "model_keywords": keywords, "pass_kinds": []})
        self.assertEqual(result, "out")
        (args, kwargs), = call.calls
        self.assertEqual(args[0], "x")
        self.assertEqual(kwargs, keywords)
        self.assertIsNot(kwargs, keywords)
        self.assertEqual(override.events, ["enter", ("exit", None)])

    def test_exit_suppression_and_lines(self):
        handle, _ = set_up("lumen-base")
        override = stepoverride.entry_overrides.made[-1]
        failing = Recorder(ZeroDivisionError("in the model"))
        e = raised(lambda: run_steps(handle, [2], call=failing), ZeroDivisionError)
        self.assertEqual(entries(e, SOURCE), [(INNER, 179), (INNER, 180)])
        self.assertEqual(override.events[-1], ("exit", ZeroDivisionError))
        override.suppress = True
        handle.options["step_schedule"] = mm.schedule_of(10)
        result = handle.step_function(failing, {"paired_additions": "x", "schedule_value": Tensor((1,), [0.5]),
                                                "model_keywords": {"options": handle.options}, "pass_kinds": []})
        self.assertIsNone(result)
        self.assertEqual(override.events[-1], ("exit", ZeroDivisionError))

    def test_failures(self):
        handle, _ = set_up("lumen-base")
        cases = [  # what is changed, exception, line
            ({"schedule_value": None}, TypeError, 143),
            ({"pass_kinds": None}, KeyError, 140),
            ({"model_keywords": None}, TypeError, 142),
        ]
        for change, exc_type, line in cases:
            with self.subTest(change):
                extra = {"paired_additions": "x", "schedule_value": Tensor((1,), [0.5]),
                         "model_keywords": {"options": handle.options}, "pass_kinds": []}
                extra.update(change)
                if change == {"pass_kinds": None}:
                    del extra["pass_kinds"]
                handle.options["step_schedule"] = mm.schedule_of(10)
                e = raised(lambda: handle.step_function(Recorder(), extra), exc_type)
                self.assertEqual(last_entry(e, SOURCE), (INNER, line))
        e = raised(lambda: run_steps(handle, [1], schedule=mm.schedule_of(1)), ZeroDivisionError)
        self.assertEqual(last_entry(e, SOURCE), (INNER, 173))
        del handle.options["step_schedule"]
        e = raised(lambda: handle.step_function(Recorder(), {
            "paired_additions": "x", "schedule_value": Tensor((1,), [0.5]), "model_keywords": {"options": handle.options},
            "pass_kinds": []}), KeyError)
        self.assertEqual(last_entry(e, SOURCE), (INNER, 142))
        e = raised(lambda: handle.step_function(Recorder()), TypeError)
        self.assertEqual(last_entry(e, SOURCE), (INNER, 136))

    def test_pair_count_assertion(self):
        with RoutineStandIn("step_routine_844"):
            handle, _ = set_up("duo-arc")  # 52 factors: 26 pairs
        run_steps(handle, [3], schedule=mm.schedule_of(26))
        e = raised(lambda: run_steps(handle, [3], schedule=mm.schedule_of(20)), AssertionError)
        self.assertEqual(str(e), "factors match 26 steps, not this schedule")
        self.assertEqual(last_entry(e, SOURCE), (INNER, 176))

    def test_pair_count_assertion_skipped_under_optimize(self):
        code = textwrap.dedent("""
            import sys, keepstep1, multimodel as mm
            from steptensor import Tensor
            class Fake:
                def bind_to(self, target):
                    return target
            keepstep1.step_routine_844 = Fake()
            handle = mm.ModelHandle(mm.PrimaryModel())
            keepstep1.multi_step_cache().setup_step_cache(handle, mm.cache_config("duo-arc", 50))
            handle.options["step_schedule"] = mm.schedule_of(20)
            handle.step_function(lambda *a, **k: None, {"paired_additions": 0, "schedule_value": Tensor((1,), [0.5]),
                                 "model_keywords": {"options": handle.options}, "pass_kinds": []})
            print(sys.flags.optimize, handle.options["last_step"])
        """)
        with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
            f.write(code)
        try:
            proc = support.run_python("import runpy; runpy.run_path(%r)" % f.name, env={"PYTHONOPTIMIZE": "1"})
        finally:
            os.unlink(f.name)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.split(), ["1", "20"])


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


# ----------------------------------------------------------------------------
DECISION = {"cache_enabled": True, "change_threshold": 0.5, "max_consecutive_skips": 2, "step_factors": [1.0] * 20}


class PrimaryDecision(unittest.TestCase):
    def test_decision_over_steps(self):
        p = Primary()
        cases = [  # step index, reused, state afterwards
            (0, False, (0, 1, 0)),       # gate closed: computes and stores the residual
            (1, True, (0.0, 1.0, 1)),
            (2, True, (0.0, 1.0, 2)),    # counter equal to the limit still reuses
            (3, False, (0, 1.0, 0)),     # third decision: reset and compute
            (4, True, (0.0, 1.0, 1)),
            (11, False, (0.0, 1.0, 1)),  # gate closed at 11: state untouched
            (5, True, (0.0, 1.0, 2)),
        ]
        computed = p.step()
        for index, reused, state in cases:
            with self.subTest(step=index):
                out, calls = p.counted(dict(DECISION, step_index=index))
                self.assertEqual(calls == 0, reused)
                self.assertEqual(p.state(), state)
                self.assertEqual([type(v) for v in p.state()], [type(v) for v in state])
                self.assertTrue(close(out, computed))  # same input: reuse gives the computed output

    def test_state_is_made_on_the_first_call_even_with_the_gate_closed(self):
        p = Primary()
        out, calls = p.counted({})
        self.assertEqual((p.state(), [type(v) for v in p.state()]), ((0, 1, 0), [int, int, int]))
        self.assertEqual(calls, 4)
        self.assertTrue(close(out, p.plain()))

    def test_threshold_equality_computes(self):
        p = Primary()
        p.step()
        out, calls = p.counted(dict(DECISION, step_index=1, step_factors=[1.5, 1.5]))
        self.assertEqual(calls, 4)
        self.assertEqual(p.state(), (0, 1.0, 0))

    def test_no_reuse_before_a_residual_is_stored(self):
        p = Primary()
        out, calls = p.counted(dict(DECISION, step_index=1))
        self.assertEqual(calls, 4)
        self.assertEqual(p.state(), (0, 1.0, 0))
        self.assertTrue(close(out, p.plain()))
        self.assertTrue(hasattr(p.model, "cached_residual"))

    def test_reuse_adds_the_stored_residual(self):
        p = Primary()
        p.step()
        residual = p.model.cached_residual
        other = constant(p.inputs.main, 0.25)
        out, calls = p.counted(dict(DECISION, step_index=1), main=other)
        self.assertEqual(calls, 0)
        expected = p.model.output_projection(p.model.main_projection(other) + residual, p.conditioning())
        self.assertTrue(close(out, expected))
        self.assertIs(p.model.cached_residual, residual)
        self.assertEqual(residual.kind, "float32")

    def test_reuse_moves_the_residual_to_the_stream(self):
        # Residuals kept at the other placement come back to the stream's.
        for make in (Primary, Secondary):
            with self.subTest(make.__name__), mock.patch.object(multiops.storage, "working_kind", lambda: "device"):
                m = make()
                computed = m.step()
                self.assertEqual(m.model.cached_residual.placement, "device")
                out, calls = m.counted(dict(DECISION, step_index=1))
                self.assertEqual(calls, 0)
                self.assertTrue(close(out, computed))


class PrimaryInputsAndErrors(unittest.TestCase):
    def test_argument_handling(self):
        p = Primary()
        args = p.args()
        expected = p.step()
        self.assertTrue(close(PRIMARY(*args), expected))  # the four defaults
        self.assertTrue(close(PRIMARY(*args, not_a_parameter=1), expected))
        for call in (lambda: PRIMARY(*args[:6]), lambda: PRIMARY(*args, None, None, {}, None, 1),
                     lambda: PRIMARY(*args, main_states=1), lambda: PRIMARY(*args[:5], vector_input=1)):
            e = raised(call, TypeError)
            self.assertEqual(last_entry(e, SOURCE), ("cached_forward_primary", 184))

    def test_default_options_dict_is_shared_and_untouched(self):
        p = Primary()
        PRIMARY(*p.args())
        self.assertEqual(PRIMARY.__defaults__[2], {})

    def test_checks_and_option_failures(self):
        p = Primary()
        flat = Tensor((2, 18), [0.0] * 36)
        extra = Primary()
        extra.model.settings.uses_extra_value = True
        cases = [  # call, exception, line
            (lambda: p.step(main=flat), ValueError, 206),
            (lambda: PRIMARY(p.model, p.inputs.main, None, flat, None, p.timestep, p.inputs.vector), ValueError, 206),
            (lambda: extra.step(), ValueError, 213),
            (lambda: p.step(options=dict(DECISION, step_index=3, step_factors=None)), TypeError, 235),
            (lambda: p.step(options=dict(DECISION, step_index=30)), IndexError, 235),
            (lambda: p.step(options=dict(DECISION, step_index=3, change_threshold=None)), TypeError, 240),
            (lambda: p.step(options=[]), AttributeError, 198),
        ]
        for call, exc_type, line in cases:
            with self.subTest(line=line, exc=exc_type):
                before = p.model.main_projection.calls
                e = raised(call, exc_type)
                self.assertEqual(last_entry(e, SOURCE), ("cached_forward_primary", line))
                if line == 206:
                    self.assertEqual(p.model.main_projection.calls, before)
        self.assertEqual(str(raised(lambda: p.step(main=flat), ValueError)),
                         "the streams must have three axes (batch, tokens, features)")

    def test_missing_block_list_fails_at_its_loop(self):
        cases = [  # model, call, attribute, line
            (Primary, "cached_forward_primary", "paired_blocks", 253),
            (Primary, "cached_forward_primary", "single_blocks", 298),
            (Secondary, "cached_forward_secondary", "paired_blocks", 440),
            (Secondary, "cached_forward_secondary", "single_blocks", 462),
        ]
        for make, routine, attribute, line in cases:
            with self.subTest(attribute=attribute, routine=routine):
                m = make()
                delattr(m.model, attribute)
                self.assertEqual(last_entry(raised(m.step, AttributeError), SOURCE), (routine, line))

    def test_extra_value_and_missing_positions(self):
        p = Primary()
        p.model.settings.uses_extra_value = True
        extra = Tensor((2,), [0.1, 0.9])
        out = PRIMARY(*p.args(), extra)
        self.assertTrue(close(out, p.model.plain_forward(*p.args()[1:], extra)))
        q = Primary()
        args = list(q.args())
        args[2], args[4] = None, "never read"
        out = PRIMARY(*args)
        args[4] = None
        self.assertTrue(close(out, q.model.plain_forward(*args[1:])))


class Replacements(unittest.TestCase):
    def test_replacements_run_the_block_through_its_adapter(self):
        p = Primary()
        seen = []

        def through_adapter(inputs, adapters):
            seen.append((list(inputs), list(adapters)))
            return adapters["run_block"](inputs)

        def never(inputs, adapters):
            raise AssertionError("not this block")

        replacements = {("double", 1): through_adapter, ("single", 0): through_adapter, ("double", 5): never,
                        ("other", 0): never}
        out = p.step({"replacement_groups": {"block_replacements": replacements}})
        self.assertEqual([b.calls for b in p.model.paired_blocks + p.model.single_blocks], [1, 1, 1, 1])
        self.assertTrue(close(out, p.plain()))
        self.assertEqual(seen, [(["main_states", "aux_states", "conditioning", "position_embedding", "block_options"],
                                 ["run_block"]),
                                (["main_states", "conditioning", "position_embedding", "block_options"],
                                 ["run_block"])])

    def test_replacement_output_replaces_the_streams(self):
        p = Primary(identity_blocks=True)
        marker = constant(p.model.main_projection(p.inputs.main), 2.0)
        replacements = {("double", 0): lambda inputs, adapters: {"aux_states": inputs["aux_states"],
                                                                  "main_states": marker}}
        p.step({"replacement_groups": {"block_replacements": replacements}})
        self.assertTrue(close(p.model.cached_residual, marker - p.model.main_projection(p.inputs.main)))
        self.assertEqual(p.model.paired_blocks[0].calls, 0)

    def test_adapters_share_their_name_and_local_names(self):
        kept = []
        keep = lambda inputs, adapters: kept.append(adapters["run_block"]) or adapters["run_block"](inputs)  # noqa
        Primary().step({"replacement_groups": {"block_replacements": {("double", 0): keep, ("single", 0): keep}}})
        Secondary().step({"replacement_groups": {"block_replacements": {("single", 1): keep}}})
        codes = [a.__code__ for a in kept]
        self.assertEqual([c.co_name for c in codes], ["block_adapter"] * 3)
        self.assertEqual([c.co_firstlineno for c in codes], [255, 300, 464])
        self.assertEqual(codes[0].co_varnames, ("inputs", "result"))
        self.assertTrue(all(c.co_varnames is codes[0].co_varnames for c in codes))

    def test_kept_adapter_runs_the_block_held_at_its_call(self):
        class EitherBlock:
            """A single block the routine calls, called later by a kept paired adapter."""

            def __init__(self):
                self.by_keywords = []

            def __call__(self, x=None, **kw):
                self.by_keywords.append(x is None)
                return (kw["main_states"], kw["aux_states"]) if x is None else x

        p = Primary(identity_blocks=True)
        last = p.model.single_blocks[-1] = EitherBlock()
        kept = []
        replacements = {("double", 0): lambda inputs, adapters: kept.append((adapters["run_block"], inputs)) or
                        adapters["run_block"](inputs)}
        p.step({"replacement_groups": {"block_replacements": replacements}})
        adapter, inputs = kept[0]
        self.assertEqual((adapter.__name__, adapter.__qualname__), ("block_adapter",
                                                                   "cached_forward_primary.<locals>.block_adapter"))
        self.assertEqual(list(adapter(inputs)), ["main_states", "aux_states"])
        self.assertEqual(last.by_keywords, [False, True])

    def test_adapter_arguments_and_inputs(self):
        p = Primary(identity_blocks=True)
        kept = []
        replacements = {("single", 0): lambda inputs, adapters: kept.append(adapters["run_block"]) or
                        adapters["run_block"](inputs)}
        p.step({"replacement_groups": {"block_replacements": replacements}})
        adapter = kept[0]
        full = {"main_states": 1, "conditioning": 2, "position_embedding": 3}
        self.assertEqual(adapter(inputs=full), {"main_states": 1})  # block_options read by get: None
        for call, exc_type, line in ((lambda: adapter(), TypeError, 300), (lambda: adapter(full, 1), TypeError, 300),
                                     (lambda: adapter(x=full), TypeError, 300),
                                     (lambda: adapter({"main_states": 1}), KeyError, 303)):
            e = raised(call, exc_type)
            self.assertEqual(last_entry(e, SOURCE), ("cached_forward_primary.<locals>.block_adapter", line))

    def test_replacement_failures(self):
        p = Primary()
        cases = [  # replacement key, result, exception, line
            (("double", 0), {"main_states": 1}, KeyError, 270),
            (("single", 1), {}, KeyError, 313),
        ]
        for key, result, exc_type, line in cases:
            e = raised(lambda: p.step({"replacement_groups": {"block_replacements": {key: lambda i, a: result}}}),
                       exc_type)
            self.assertEqual(last_entry(e, SOURCE), ("cached_forward_primary", line))


class AdditionsAndHooks(unittest.TestCase):
    def test_additions_of_both_loops(self):
        p = Primary(identity_blocks=True)
        projected = p.model.main_projection(p.inputs.main)
        a, b = constant(projected, 0.5), constant(projected, 0.25)
        p.step(block_additions={"paired_additions": [None, a], "single_additions": [b]})
        self.assertTrue(close(p.model.cached_residual, a + b))  # the single addition touched only the tail
        e = raised(lambda: p.step(block_additions={"single_additions": []}), TypeError)
        self.assertEqual(last_entry(e, SOURCE), ("cached_forward_primary", 281))

    def test_hook_gate_count_and_streams(self):
        p = Primary(identity_blocks=True)
        model = p.model
        applied = []

        def hook_function(k):
            def add(payload, stream):
                applied.append((k, payload, stream.dims))
                return constant(stream, 0.1 * (k + 1))
            return add

        model.hook_state = [hook_function(k) for k in range(6)]
        model.block_hooks = {"in range": {"range_high": 1.0, "range_low": 0.25, "hook_payload": "p1"},
                             "out of range": {"range_high": 0.4, "range_low": 0.0, "hook_payload": "p2"}}
        model.paired_hook_interval = 2
        model.single_hook_interval = 1
        p.step()
        tokens = (2, 6, model.width)
        self.assertEqual(applied, [(0, "p1", tokens), (1, "p1", tokens), (2, "p1", tokens)])
        projected = model.main_projection(p.inputs.main)
        self.assertTrue(close(model.cached_residual, constant(projected, 0.1 + 0.2 + 0.3), 1e-12))

    def test_hook_range_holds_both_its_ends(self):
        cases = [  # range_high, range_low, applies at the step value 0.5
            (0.5, 0.25, True),
            (1.0, 0.5, True),
            (0.5, 0.5, True),
            (0.25, 0.0, False),
            (1.0, 0.75, False),
        ]
        for high, low, applies in cases:
            with self.subTest(high=high, low=low):
                p = Primary(identity_blocks=True)
                applied = []
                p.model.hook_state = [lambda payload, stream: applied.append(payload) or 0.0] * 4
                p.model.block_hooks = {"h": {"range_high": high, "range_low": low, "hook_payload": "p"}}
                p.step()
                self.assertEqual(applied, ["p"] * 4 if applies else [])  # after each of the four blocks

    def test_hooks_split_and_join_the_stream_at_every_single_block(self):
        p = Primary(identity_blocks=True)
        joins = []
        real = multitensor.join
        multitensor.join = lambda tensors, axis=0: joins.append(axis) or real(tensors, axis)
        try:
            p.step()
            plain = len(joins)
            p.model.block_hooks = {"h": {"range_high": 0.0, "range_low": 0.0, "hook_payload": None}}
            p.model.single_hook_interval = 5
            del p.model.paired_hook_interval  # index 0 opens the gate: the interval is read
            e = raised(lambda: p.step(), AttributeError)
            self.assertEqual(last_entry(e, SOURCE), ("cached_forward_primary", 288))
            p.model.paired_hook_interval = 1
            joins.clear()
            p.step()
        finally:
            multitensor.join = real
        self.assertEqual(len(joins), plain + 2)  # one join more after each single block

    def test_hooks_changed_during_their_walk(self):
        p = Primary(identity_blocks=True)
        hooks = p.model.block_hooks = {"h": {"range_high": 1.0, "range_low": 0.0, "hook_payload": None}}
        p.model.hook_state = [lambda payload, stream: (hooks.setdefault("added", {}), 0.0)[1]]
        e = raised(p.step, RuntimeError)
        self.assertEqual(last_entry(e, SOURCE), ("cached_forward_primary", 290))

    def test_empty_hooks_read_no_interval(self):
        p = Primary(identity_blocks=True)
        del p.model.paired_hook_interval, p.model.single_hook_interval
        for hooks in ({}, None):
            p.model.block_hooks = hooks
            p.step()
        del p.model.block_hooks
        p.step()


# ----------------------------------------------------------------------------
class SecondaryRoutine(unittest.TestCase):
    def test_computed_step_matches_the_plain_model_and_keeps_the_input_shape(self):
        s = Secondary()
        out, calls = s.counted()
        self.assertEqual(out.dims, s.inputs.main.dims)
        self.assertEqual(calls, 4)
        self.assertTrue(close(out, s.model.plain_forward(*s.args()[1:])))
        self.assertEqual(s.model.extras_seen[-1], None)

    def test_decision_over_steps(self):
        s = Secondary()
        computed = s.step()
        cases = [(0, False), (1, True), (11, True), (3, False), (4, True)]  # step 11 opens this gate
        for index, reused in cases:
            with self.subTest(step=index):
                out, calls = s.counted(dict(DECISION, step_index=index))
                self.assertEqual(calls == 0, reused)
                self.assertTrue(close(out, computed))
        fresh = Secondary()
        _, calls = fresh.counted(dict(DECISION, step_index=1))
        self.assertEqual(calls, 4)  # nothing stored yet: computed

    def test_prefix_stream(self):
        s = Secondary()
        embedded = []
        real = s.model.position_embedder
        s.model.position_embedder = lambda positions: embedded.append(positions) or real(positions)
        prefix = constant(s.inputs.main, 0.3)
        out = s.step(prefix_states=prefix)
        self.assertEqual(out.dims, s.inputs.main.dims)
        positions = embedded[-1]
        self.assertEqual(positions.dims, (1, 4 + 4 + 3, 3))
        # marked with leading_extent (-1), shifted by the grid width
        self.assertEqual(positions[0, 0].tolist(), [-1, 0.0, 2.0])
        self.assertEqual(positions[0, 3].tolist(), [-1, 1.0, 3.0])
        self.assertEqual(positions[0, 4].tolist(), [0.0, 0.0, 0.0])  # the main stream's own

    def test_second_step_value(self):
        s = Secondary()
        seen = []

        class Recording(mm.SecondaryPairedBlock):
            def __call__(self, **kw):
                seen.append(kw)
                return super().__call__(**kw)

        import random
        s.model.paired_blocks = [Recording(random.Random(1), s.model.width, True)]
        s.step(second_step_value=Tensor((1,), [0.2]))
        kw = seen[0]
        self.assertEqual(list(kw), ["main_states", "aux_states", "conditioning", "position_embedding",
                                    "block_options", "paired_extra_first", "paired_extra_second"])
        self.assertEqual(kw["conditioning"].dims, (1, 2, s.model.width))
        self.assertEqual(kw["paired_extra_first"], [(0, 4, 0), (4, None, 1)])
        self.assertEqual(kw["paired_extra_second"], [(0, None, 1)])
        self.assertEqual(s.model.extras_seen[-1], [(0, 4, 0), (4, None, 1)])

    def test_extra_value(self):
        s = Secondary()
        extra = Tensor((1,), [0.3])
        without = s.step()
        cases = [  # uses_extra_value, extra_value, added to the conditioning
            (False, extra, False),
            (False, "never read", False),
            (True, None, False),
            (True, extra, True),
        ]
        for uses, value, added in cases:
            with self.subTest(uses=uses, value=value):
                s.model.settings.uses_extra_value = uses
                calls = s.model.extra_projection.calls
                out = s.step(extra_value=value)
                self.assertEqual(s.model.extra_projection.calls - calls, int(added))
                self.assertTrue(close(out, s.model.plain_forward(*s.args()[1:], extra_value=value)))
                self.assertEqual(close(out, without), not added)

    def test_extra_value_joins_both_conditionings(self):
        # added after the second step value's join: to both halves alike
        s = Secondary()
        s.model.settings.uses_extra_value = True
        seen, first = [], s.model.paired_blocks[0]
        s.model.paired_blocks[0] = lambda **kw: seen.append(kw["conditioning"]) or first(**kw)
        second, extra = Tensor((1,), [0.2]), Tensor((1,), [0.3])
        s.step(second_step_value=second)
        s.step(second_step_value=second, extra_value=extra)
        joined, with_extra = seen
        code = stepencoding.encode_value(extra, mm.ENCODING_SIZE).converted("float32")
        self.assertEqual(with_extra.dims, (1, 2, s.model.width))
        self.assertTrue(close(with_extra, joined + s.model.extra_projection(code)))

    def test_masks(self):
        cases = [  # mask, what the projection and the block options receive
            (Tensor((1, 3), [1.0, 0.0, 1.0], "bool"), [0.0, -3.0e38, 0.0]),
            (Tensor((1, 3), [0.0, -5.0, 0.0], "float32"), [0.0, -5.0, 0.0]),  # prepared: unchanged
        ]
        for mask, expected in cases:
            with self.subTest(kind=mask.kind):
                s = Secondary()
                seen = []
                s.model.single_blocks[0] = lambda x, **kw: seen.append(kw["block_options"]) or x
                SECONDARY(*s.args()[:5], mask, *s.args()[6:])
                self.assertEqual(s.model.masks_seen[-1].data, expected)
                options = seen[0]
                self.assertEqual(options.dims, (1, 1, 7))
                self.assertEqual(options.data, [0.0] * 4 + expected)
        s = Secondary()
        s.step()
        self.assertIsNone(s.model.masks_seen[-1])

    def test_replacements_and_adapters(self):
        s = Secondary()
        seen = []

        def through_adapter(inputs, adapters):
            seen.append(list(inputs))
            return adapters["run_block"](inputs)

        replacements = {("double", 1): through_adapter, ("single", 0): through_adapter}
        out = s.step({"replacement_groups": {"block_replacements": replacements}})
        self.assertTrue(close(out, s.model.plain_forward(*s.args()[1:])))
        self.assertEqual(seen, [["main_states", "aux_states", "conditioning", "position_embedding", "block_settings",
                                 "paired_extra_first", "paired_extra_second"],
                                ["main_states", "conditioning", "position_embedding", "block_settings",
                                 "single_extra"]])
        kept = []
        s.step({"replacement_groups": {"block_replacements": {
            ("double", 0): lambda inputs, adapters: kept.append(adapters["run_block"]) or adapters["run_block"](inputs)}}})
        e = raised(lambda: kept[0]({"main_states": 1, "block_options": 2}), KeyError)
        self.assertEqual(last_entry(e, SOURCE), ("cached_forward_secondary.<locals>.block_adapter", 444))

    def test_additions_touch_the_prefix_part(self):
        s = Secondary()
        s.model.paired_blocks = [IdentityPair()]
        s.model.single_blocks = [IdentitySingle(), IdentitySingle()]
        projected = s.model.main_projection(s.inputs.main)
        a, b = constant(projected, 0.5), constant(projected, 0.25)
        s.step(block_additions={"paired_additions": [a], "single_additions": [None, b]})
        self.assertTrue(close(s.model.cached_residual, a + b))

    def test_argument_and_output_failures(self):
        s = Secondary()
        args = s.args()
        for call in (lambda: SECONDARY(*args[:7]), lambda: SECONDARY(*args, *[None] * 9)):
            self.assertEqual(last_entry(raised(call, TypeError), SOURCE), ("cached_forward_secondary", 343))
        s.step(unknown_keyword=1)
        s.model.tile_extents = (1, 2, 2)
        self.assertEqual(last_entry(raised(s.step, TypeError), SOURCE), ("cached_forward_secondary", 492))


class ListWalks(unittest.TestCase):
    def test_lists_are_walked_through_their_own_iterator(self):
        def blocks(attribute):
            def change(model, as_walked):
                setattr(model, attribute, as_walked(getattr(model, attribute)))
            return change

        def unpacked_result(model, as_walked):
            block = model.paired_blocks[0]
            model.paired_blocks[0] = lambda *a, **kw: as_walked(reversed(block(*a, **kw)))

        cases = [  # label, model, the change, given the list type
            ("paired blocks", Primary, blocks("paired_blocks")),
            ("single blocks", Primary, blocks("single_blocks")),
            ("paired blocks", Secondary, blocks("paired_blocks")),
            ("single blocks", Secondary, blocks("single_blocks")),
            ("a paired block's two streams", Primary, unpacked_result),
        ]
        for label, make, change in cases:
            with self.subTest(label, model=make.__name__):
                own, walked = make(), make()
                change(own.model, support.LastFirst)
                change(walked.model, lambda items: list(reversed(list(items))))  # what its iterator gives
                self.assertTrue(close(own.step(), walked.step()))
        reordered = Primary()
        blocks("paired_blocks")(reordered.model, support.LastFirst)
        self.assertFalse(close(reordered.step(), Primary().step()))  # the fixture tells the orders apart


# ----------------------------------------------------------------------------
class SamplingLoop(unittest.TestCase):
    def run_loop(self, kind, model, inputs_type, percent=60, steps=12):
        handle, _ = set_up(kind, percent, model=model)
        inputs = inputs_type(model)
        schedule = mm.schedule_of(steps)
        calls = []
        out = mm.sample(handle, inputs, schedule, on_step=lambda i, c: calls.append(c))
        return handle, inputs, out, calls

    def test_reused_steps_add_the_residual_of_the_last_computed_step(self):
        model = mm.PrimaryModel()
        seen = []
        project = model.output_projection
        model.output_projection = lambda main, cond: seen.append((main, model.cached_residual)) or project(main, cond)
        projections = []
        main_projection = model.main_projection
        # a copy: the reuse path adds the residual in place
        model.main_projection = lambda x: projections.append(main_projection(x).duplicate()) or projections[-1].duplicate()
        handle, inputs, out, calls = self.run_loop("lumen-base", model, mm.PrimaryInputs)
        self.assertIn(0, calls)
        self.assertEqual(calls[0], 4)
        for step, block_calls in enumerate(calls):
            if block_calls == 0:
                main, residual = seen[step]
                self.assertTrue(close(main, projections[step] + residual))
        plain_model = mm.PrimaryModel()
        plain = mm.sample(mm.ModelHandle(plain_model), mm.PrimaryInputs(plain_model), mm.schedule_of(12))
        self.assertTrue(0 < max(abs(a - b) for a, b in zip(out.data, plain.data)) < 0.5)

    def test_secondary_run(self):
        handle, inputs, out, calls = self.run_loop("tessel", mm.SecondaryModel(), mm.SecondaryInputs)
        self.assertIn(0, calls)
        self.assertEqual(out.dims, inputs.main.dims)

    def test_a_second_run_starts_afresh(self):
        model = mm.PrimaryModel()
        handle, _, _, first = self.run_loop("lumen-base", model, mm.PrimaryInputs)
        model.step_counter = 99  # a state the new run must not inherit
        _, _, _, second = self.run_loop("lumen-base", model, mm.PrimaryInputs)
        self.assertEqual(first, second)


    def test_demonstration_run_reports(self):
        import contextlib
        import io
        import demo_sampling
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            demo_sampling.main(["--cache", "multi", "--kind", "tessel", "--percent", "80", "--steps", "6"])
        lines = out.getvalue().splitlines()
        self.assertEqual(len([l for l in lines if l.startswith("step ")]), 6)
        reused = [l for l in lines if l.startswith("steps reused")]
        self.assertEqual(reused, ["steps reused       %d of 6" % sum("reused" in l for l in lines[:7])])
        self.assertTrue(any(l.startswith("wall time") and "ratio" in l for l in lines))


class Leaks(support.LeakCheck):
    def test_many_steps_of_both_routines(self):
        p = Primary(identity_blocks=True)
        p.model.block_hooks = {"h": {"range_high": 1.0, "range_low": 0.0, "hook_payload": None}}
        p.model.hook_state = [lambda payload, stream: 0.0] * 4
        s = Secondary()
        s.model.paired_blocks = [IdentityPair()]
        s.model.single_blocks = [IdentitySingle()]
        s.model.settings.uses_extra_value = True
        extra = Tensor((1,), [0.3])
        adapter = lambda inputs, adapters: adapters["run_block"](inputs)
        options = dict(DECISION, replacement_groups={"block_replacements": {("double", 0): adapter,
                                                                            ("single", 0): adapter}})
        additions = {"paired_additions": [None], "single_additions": [0.0]}
        mask = Tensor((1, 3), [1.0, 0.0, 1.0], "bool")

        def steps(counter=[0]):
            counter[0] += 1
            opts = dict(options, step_index=counter[0] % 5)
            p.step(opts, block_additions=additions)
            SECONDARY(*s.args()[:5], mask, *s.args()[6:], extra_value=extra, block_additions=additions, options=opts)
            raised(lambda: p.step(main=Tensor((2, 3), [0.0] * 6)), ValueError)
            del s.model.masks_seen[:], s.model.extras_seen[:]

        # The residuals and tensors a step leaves on the models are made anew
        # while memory is traced: the slack covers them, not a per-call growth.
        self.assertNoLeak(steps, calls=2000, slack=24576)


if __name__ == "__main__":
    unittest.main()
