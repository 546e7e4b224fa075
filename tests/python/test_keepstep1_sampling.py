"""keepstep1: whole sampling loops through the set-up, the installed
per-step function and the primary and secondary routines, the
demonstration run, and a leak check of many steps of both routines."""
import unittest

import support
from keepstep1_fixtures import DECISION, SECONDARY, IdentityPair, IdentitySingle, Primary, Secondary, close, set_up
from support import raised

import multimodel as mm
from steptensor import Tensor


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
