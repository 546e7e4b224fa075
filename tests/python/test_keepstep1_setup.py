"""keepstep1's set-up: the routine bound for each model kind, the options it
derives from the cache percent, and its failures."""
import types
import unittest

from keepstep1_fixtures import FACTOR_ROWS, INNER, PRIMARY, SECONDARY, SOURCE, run_steps, set_up
from support import last_entry, raised

import keepstep1
import multiarray
import multimodel as mm
import stepoverride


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
        self.assertEqual(sorted(kind for kind, *_ in cases), sorted(FACTOR_ROWS))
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


if __name__ == "__main__":
    unittest.main()
