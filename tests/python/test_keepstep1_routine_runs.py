"""keepstep1: sampling runs through the set-up, the installed per-step
function and each of the routines of lines 497, 637 and 736, against the
same routine in plain Python."""
import types
import unittest

import keepstep1
import multimodel
import plain_keepstep1 as plain
import stepmodel_branches
import stepmodel_canvas
import stepoverride


def set_up(model, kind, percent=60):
    handle = multimodel.ModelHandle(model)
    handle.options["branch_keys"] = [0, 1]
    keepstep1.multi_step_cache().setup_step_cache(handle, multimodel.cache_config(kind, percent))
    return handle, stepoverride.entry_overrides.made[-1]


class Sampling(unittest.TestCase):
    """Whole runs: the compiled routine and the plain one give the same
    result bit for bit, with the same block calls per step, and some steps
    are served from the stored residuals."""

    def run_with(self, kind, make_model, inputs, plain_routine=None, steps=10):
        model = make_model()
        handle, override = set_up(model, kind)
        if plain_routine is not None:
            keyword = next(iter(override.entries))
            override.entries[keyword] = types.MethodType(plain_routine, model)
        calls = []
        x = multimodel.sample(handle, inputs, multimodel.schedule_of(steps), on_step=lambda i, n: calls.append(n))
        return x, calls

    def check(self, kind, make_model, inputs, plain_routine):
        compiled, compiled_calls = self.run_with(kind, make_model, inputs)
        reference, reference_calls = self.run_with(kind, make_model, inputs, plain_routine)
        self.assertEqual(compiled_calls, reference_calls)
        self.assertEqual(compiled.data, reference.data)
        self.assertIn(0, compiled_calls)
        self.assertGreater(compiled_calls[0], 0)

    def test_637(self):
        self.check("duo-vale-16", stepmodel_branches.BranchModel, stepmodel_branches.BranchInputs(),
                   plain.step_routine_637)

    def test_736(self):
        self.check("duo-vale-edit", stepmodel_branches.PairedBranchModel, stepmodel_branches.BranchInputs(paired=True),
                   plain.step_routine_736)

    def test_497(self):
        self.check("duo-orbit", stepmodel_canvas.CanvasModel, stepmodel_canvas.CanvasInputs(), plain.step_routine_497)


if __name__ == "__main__":
    unittest.main()
