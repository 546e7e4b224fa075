"""keepstep1: the per-step function that the set-up installs: the step
search over the schedule, the per-step options, the state reset at step
zero and the model call inside the override."""
import os
import tempfile
import textwrap
import unittest

import support
from keepstep1_fixtures import INNER, SOURCE, Recorder, RoutineStandIn, run_steps, set_up
from support import entries, last_entry, raised

import multimodel as mm
import stepoverride
from steptensor import Tensor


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


if __name__ == "__main__":
    unittest.main()
