"""The multi-variant step cache: module body (imports, the step factor
table, the class and the routines), the set-up and its per-step function,
the primary and secondary cached forward routines and whole sampling loops
over the stand-in models."""
import json
import os
import tempfile
import textwrap
import traceback
import unittest

import support
from support import raised

import keepstep1
import multiarray
import multimodel as mm
import multiops
import multiops.storage
import multitensor
import stepsetup
from steptensor import Tensor

PRIMARY = keepstep1.cached_forward_primary
SECONDARY = keepstep1.cached_forward_secondary

KINDS = ["lumen-base", "lumen-swift", "duo-arc", "tessel", "duo-vale-16", "duo-vale-24", "duo-vale-lite",
         "duo-vale-mini", "duo-vale-edit", "duo-vale-edit-24", "twin-fern-lite", "twin-fern", "twin-fern-hd",
         "twin-fern-xl", "twin-fern-mini", "duo-orbit", "duo-orbit-fast", "mosaic", "mosaic-fast"]
ROW_LENGTHS = [28, 20, 52, 50, 100, 100, 80, 80, 100, 100, 80, 100, 100, 100, 80, 100, 100, 50, 50]
TWO_LEADING = {"duo", "twin"}


def entries(exc):
    """(function name, line) of the module's traceback entries, outermost first."""
    return [(f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__) if f.filename == "keepstep1.py"]


class ModuleShape(unittest.TestCase):
    def test_namespace_holds_imports_table_class_and_routines(self):
        ns = vars(keepstep1)
        self.assertIs(ns["multitensor"], multitensor)
        self.assertIs(ns["arrays"], multiarray)
        self.assertIs(ns["Tensor"], Tensor)
        self.assertIs(ns["multiops"], multiops)  # line 11 binds the package again
        self.assertIs(ns["step_storage"], multiops.storage)
        self.assertIs(ns["SetupBase"], stepsetup.SetupBase)
        self.assertTrue(issubclass(keepstep1.multi_step_cache, stepsetup.SetupBase))
        self.assertEqual(keepstep1.multi_step_cache.setup_step_cache.__qualname__,
                         "multi_step_cache.setup_step_cache")

    def test_factor_table_keys_order_lengths_and_leading_factor(self):
        table = keepstep1.step_factor_table
        self.assertEqual(list(table), KINDS)
        for kind, length in zip(KINDS, ROW_LENGTHS):
            with self.subTest(kind):
                row = table[kind].data
                self.assertEqual(len(row), length)
                leading = 2 if any(m in kind for m in TWO_LEADING) else 1
                self.assertEqual(row[:leading], [1.0] * leading)
                self.assertNotEqual(row[leading], 1.0)
                self.assertTrue(all(0.9 < v < 1.2 for v in row))
        self.assertEqual(table["twin-fern"].data, table["twin-fern-hd"].data)
        differ = [i for i, (a, b) in enumerate(zip(table["duo-vale-24"].data, table["duo-vale-edit-24"].data)) if a != b]
        self.assertEqual(differ, [50, 51, 98, 99])
        self.assertEqual([k for k in KINDS if "arc" in k], ["duo-arc"])


if __name__ == "__main__":
    unittest.main()
