"""The plain routines of tests/reference against their compiled twins: over
the stand-in host, step by step on the compute and the reuse path (outputs
bit for bit, the blocks called, the state kept on the model), with the
replacements, additions, hooks, patches and listed inputs the routines
take; and over the quick host of the benchmarks, where each case's two
sides must ask the host for the same calls in the same order, so that a
benchmark case cannot measure different work."""
import math
import os
import sys
import types
import unittest

import keepstep1
import multimodel
import plain_keepstep1
import stepmodel_branches
import stepmodel_canvas
import stepmodel_stages
import stepmodel_twinstream
from steptensor import Tensor

BENCH_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")
# What a model object keeps from step to step.
STATE = ("accumulated_change", "step_scale", "step_counter", "cached_residual", "branch_states", "call_index")


def filled(dims, value):
    return Tensor(dims, [value] * math.prod(dims))


def plain_value(v):
    """A kept value as nested plain values (tensors by extents, data and
    placement)."""
    if isinstance(v, Tensor):
        return ("tensor", v.dims, v.data, v.placement)
    if isinstance(v, dict):
        return {k: plain_value(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [plain_value(x) for x in v]
    return v


def kept(model):
    return {k: plain_value(getattr(model, k)) for k in STATE if hasattr(model, k)}


def through_adapter(inputs, extras):
    """A replacement that runs the replaced block through its adapter."""
    return extras["run_block"](inputs)


def scaled(key):
    """A replacement that runs the block and halves the stream under `key`."""
    def replace(inputs, extras):
        out = dict(extras["run_block"](inputs))
        out[key] = out[key] * 0.5
        return out
    return replace


def options(step, reuse, **more):
    """Step `step`, its change within the threshold (reuse) or beyond it."""
    return dict({"cache_enabled": True, "step_index": step, "step_factors": [1.0] * 32,
                 "change_threshold": 1e9 if reuse else -1.0, "max_consecutive_skips": 10 ** 9}, **more)


# Each step: (step index, reuse). Step 0 always computes.
STEPS = [(0, False), (1, True), (2, True), (3, False), (4, True)]


class StandInHost(unittest.TestCase):
    def check(self, name, make_model, args, keywords=None, more=None, steps=STEPS):
        """Both routines over a run of steps, each on its own model."""
        keywords, more = keywords or {}, more or {}
        models = make_model(), make_model()
        routines = [types.MethodType(getattr(m, name), model)
                    for m, model in zip((keepstep1, plain_keepstep1), models)]
        reused = 0
        for step, reuse in steps:
            with self.subTest(step=step, reuse=reuse):
                outs, calls = [], []
                for routine, model in zip(routines, models):
                    before = model.block_calls
                    outs.append(routine(*args, options=options(step, reuse, **more), **keywords))
                    calls.append(model.block_calls - before)
                self.assertEqual((outs[0].dims, outs[0].data), (outs[1].dims, outs[1].data))
                self.assertEqual(calls[0], calls[1])
                self.assertEqual(kept(models[0]), kept(models[1]))
                reused += calls[0] == 0
        self.assertGreater(reused, 0)  # the run took the reuse path too

    def test_primary(self):
        def model():
            return multimodel.PrimaryModel()
        i = multimodel.PrimaryInputs(model())
        args = (i.main, i.main_positions, i.context, i.context_positions, Tensor((2,), [0.5, 0.5]), i.vector)
        self.check("cached_forward_primary", model, args)

    def test_primary_replacements_additions_and_hooks(self):
        def hooked(k):
            return lambda payload, stream: filled((1, 1, 1), 0.1 * (k + 1))

        def model():
            m = multimodel.PrimaryModel()
            m.block_hooks = {"in range": {"range_high": 1.0, "range_low": 0.25, "hook_payload": "p"},
                             "out of range": {"range_high": 0.4, "range_low": 0.0, "hook_payload": "q"}}
            m.hook_state = [hooked(k) for k in range(16)]
            m.paired_hook_interval, m.single_hook_interval = 2, 1
            return m
        i = multimodel.PrimaryInputs(model())
        args = (i.main, i.main_positions, i.context, i.context_positions, Tensor((2,), [0.5, 0.5]), i.vector)
        replacements = {("double", 1): through_adapter, ("single", 0): scaled("main_states"),
                        ("double", 0): scaled("aux_states")}
        additions = {"paired_additions": [None, filled((1, 1, 1), 0.5)], "single_additions": [filled((1, 1, 1), 0.25)]}
        self.check("cached_forward_primary", model, args, keywords={"block_additions": additions},
                   more={"replacement_groups": {"block_replacements": replacements}})

    def test_secondary(self):
        def model():
            return multimodel.SecondaryModel()
        i = multimodel.SecondaryInputs(model())
        args = (i.main, i.main_positions, i.context, i.context_positions, None, Tensor((1,), [0.5]), i.vector)
        replacements = {("double", 0): through_adapter, ("single", 1): scaled("main_states")}
        additions = {"paired_additions": [filled((1, 1, 1), 0.5)], "single_additions": [None, filled((1, 1, 1), 0.25)]}
        for keywords, more in (({}, {}), ({"block_additions": additions},
                                          {"replacement_groups": {"block_replacements": replacements}})):
            with self.subTest(keywords=sorted(keywords)):
                self.check("cached_forward_secondary", model, args, keywords=keywords, more=more)

    def test_497_with_replacements_patches_additions_and_listed_inputs(self):
        values = stepmodel_canvas.make_inputs()
        listed = [stepmodel_canvas.make_inputs(seed=seed)["latent"] for seed in (3, 5)]
        args = (values["latent"], values["steps"], values["context"])

        def patch(inputs):
            return {"main_tokens": inputs["main_tokens"] * 0.5, "context_tokens": inputs["context_tokens"]}
        more = {"replacement_groups": {"block_replacements": {("block", 1): through_adapter,
                                                              ("block", 2): scaled("context_tokens")}},
                "block_patches": {"block": [patch]}}
        cases = [({}, {}),
                 ({"block_additions": {"added_inputs": [None, filled((1, 1, 1), 0.5)]}}, more),
                 ({"item_list": listed}, {}),
                 ({"item_list": listed, "reference_layout": "canvas"}, {})]
        for keywords, extra in cases:
            with self.subTest(keywords=sorted(keywords)):
                self.check("step_routine_497", stepmodel_canvas.CanvasModel, args, keywords=keywords, more=extra)

    def test_637_and_736(self):
        values = stepmodel_branches.make_inputs()
        steps = Tensor((2,), [0.5, 0.5])
        cases = [("step_routine_637", stepmodel_branches.BranchModel, (values["latent"], steps, values["context"])),
                 ("step_routine_736", stepmodel_branches.PairedBranchModel,
                  (values["latent"], steps, values["context"], values["paired"], [0.5, 0.25]))]
        replaced = {"replacement_groups": {"block_replacements": {("block", 1): through_adapter,
                                                                  ("block", 0): scaled("main_tokens")}}}
        for name, model, args in cases:
            for keywords, more in (({}, {}), ({"spare_input_10": values["extra"]}, replaced)):
                with self.subTest(name, keywords=sorted(keywords)):
                    self.check(name, model, args, keywords=keywords, more=dict(more, branch_keys=[0, 1]))

    def test_844(self):
        main, main_positions, aux, aux_positions = stepmodel_twinstream.make_inputs()
        args = (main, main_positions, aux, aux_positions, Tensor((2,), [0.5, 0.5]))
        replacements = {("double", 2): through_adapter, ("single", 0): scaled("main_states")}
        additions = {"paired_additions": [filled((1, 1, 1), 0.5)], "single_additions": [None, filled((1, 1, 1), 0.25)]}
        for keywords, more in (({}, {}), ({"block_additions": additions},
                                          {"replacement_groups": {"block_replacements": replacements}})):
            with self.subTest(keywords=sorted(keywords)):
                # each call is a step of its own: the step index is not read
                self.check("step_routine_844", stepmodel_twinstream.TwinStreamModel, args, keywords=keywords,
                           more=more)

    def test_981(self):
        model = stepmodel_stages.StagedModel
        image, context, repeat_value = stepmodel_stages.make_inputs(context_width=len(model().context_weights[0]))
        args = (image, Tensor((2,), [0.5, 0.5]), context, repeat_value)
        for variant in (0, 5):
            with self.subTest(variant=variant):
                self.check("step_routine_981", model, args, more={"variant_keys": [variant]})


class QuickHost(unittest.TestCase):
    """The benchmark cases: each compiled call and its plain twin make the
    same host calls, give the same result and leave the same state; a reuse
    path calls no block."""

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, BENCH_DIR)
        try:
            import bench_keepslot
            import bench_keepstep0
            import bench_keepstep1
            import quickhost
        finally:
            sys.path.remove(BENCH_DIR)
        cls.quickhost = quickhost
        cls.cases = bench_keepslot.quick_cases() + bench_keepstep0.quick_cases() + bench_keepstep1.quick_cases()

    def test_both_sides_ask_for_the_same_work(self):
        routines = {c[0].split(",")[0] for c in self.cases}
        self.assertLessEqual({"cached_forward_primary", "cached_forward_secondary", "step_routine_497",
                              "step_routine_637", "step_routine_736", "step_routine_844", "step_routine_981"},
                             routines)
        for label, compiled, plain, context, models in self.cases:
            with self.subTest(label):
                with context:
                    results, journals = [], []
                    for call in (compiled, plain):
                        with self.quickhost.journal() as journal:
                            results.append(call())
                        journals.append(journal)
                self.assertEqual(journals[0], journals[1])
                self.assertIs(results[0], results[1])
                self.assertEqual(kept(models[0]), kept(models[1]))
                blocks = [entry for entry in journals[0] if entry.endswith("block")]
                if "reuse" in label:
                    self.assertEqual(blocks, [])
                elif "compute" in label:
                    self.assertNotEqual(blocks, [])


if __name__ == "__main__":
    unittest.main()
