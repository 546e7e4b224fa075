"""keepstep1's module body: its namespace (imports, the step factor table,
the class and the routines), the routines' signatures and defaults, and
bodies that fail in a fresh interpreter."""
import os
import tempfile
import textwrap
import unittest

import support
from keepstep1_fixtures import FACTOR_ROWS, PRIMARY, SECONDARY, SETUP, SOURCE
from support import last_entry, raised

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

HALVING_MARKERS = ("duo", "twin")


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
        self.assertEqual(list(table), list(FACTOR_ROWS))
        for kind, length in FACTOR_ROWS.items():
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
        self.assertEqual([k for k in FACTOR_ROWS if "arc" in k], ["duo-arc"])

    def test_factor_rows_share_their_constants(self):
        rows = multiarray.made[-19:]  # the import made the last 19 arrays
        self.assertEqual([len(r) for r in rows], list(FACTOR_ROWS.values()))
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


if __name__ == "__main__":
    unittest.main()
