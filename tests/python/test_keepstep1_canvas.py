"""keepstep1: step_routine_497 over the stand-in canvas model (binding,
listed inputs on the canvas, the cache decision on the model's attributes,
replacements, patches, additions and the output)."""
import inspect
import unittest
from unittest import mock

import support
from support import entry_lines, raised

import keepstep1
import multiops.storage
import multitensor
import stepcapability
import stepmodel_canvas
from steptensor import Tensor

routine = keepstep1.step_routine_497
SOURCE = "keepstep1.py"


def options(step_index=1, threshold=0.5, max_skips=2, factors=(1.0,) * 8, enabled=True, replacements=None,
            patches=None):
    opts = {"change_threshold": threshold, "max_consecutive_skips": max_skips, "step_factors": list(factors),
            "cache_enabled": enabled, "step_index": step_index}
    if replacements is not None:
        opts["replacement_groups"] = {"block_replacements": replacements}
    if patches is not None:
        opts["block_patches"] = {"block": patches}
    return opts


class CanvasCase(unittest.TestCase):
    def setUp(self):
        self.model = stepmodel_canvas.CanvasModel()
        self.inputs = stepmodel_canvas.make_inputs()

    def step(self, opts=None, model=None, **kw):
        i = self.inputs
        return routine(model or self.model, i["latent"], i["steps"], i["context"], options=opts or options(), **kw)


class Binding(CanvasCase):
    def test_argument_table(self):
        i = self.inputs
        m, x, t, c = self.model, i["latent"], i["steps"], i["context"]
        # The routine's own default options read scale_table None at line 581,
        # so a complete call with them fails there: the binding itself worked.
        cases = [
            ((m, x, t), {}, [497], "at least 4 positional arguments, but 3 were passed"),
            ((m, x, t, c), {}, [581], "not subscriptable"),
            ((m, x, t, c, None, None, None, {}, None), {}, [581], "not subscriptable"),
            ((m, x, t, c, None, None, None, {}, None, None), {}, [497],
             "at most 9 positional arguments, but 10"),
            ((m, x, t, c) + (None,) * 6, {"hidden": x}, [497], "at most 9"),
            ((m, x, t), {"context": c}, [581], "not subscriptable"),
            ((m, x, t), {"options": {}}, [497], "at least 4 positional arguments, but 3 were passed"),
            ((m, x, t, c), {"hidden": x}, [497], "more than one value for argument 'hidden'"),
            ((m, x, t, c), {"no_such_parameter": 1}, [581], "not subscriptable"),
        ]
        for args, kw, where, text in cases:
            with self.subTest(args=len(args), kw=sorted(kw)):
                e = raised(lambda: routine(*args, **kw), TypeError)
                self.assertIn(text, str(e))
                self.assertEqual(entry_lines(e, SOURCE), where)

    def test_defaults_and_annotations(self):
        defaults = routine.__defaults__
        self.assertEqual(defaults[:3] + defaults[4:], (None,) * 4)
        self.assertEqual(defaults[3], {})
        self.assertEqual(list(routine.__annotations__), ["extra_value"])
        code = routine.__code__
        self.assertEqual(code.co_varnames[:10], ("self", "hidden", "step_value", "context", "adapter_input",
                                                 "extra_value", "item_list", "options", "block_additions",
                                                 "extra_keywords"))
        self.assertTrue(code.co_flags & inspect.CO_VARKEYWORDS)

    def test_unknown_keywords_are_collected(self):
        listed = [Tensor((1, 1, 1, 2, 2), [1.0] * 4)] * 2
        # The collected keyword is what decides the placement of listed inputs.
        self.step(item_list=listed, unrelated=5)
        self.assertEqual(self.model.prepared[1:], [(1, 0, 0), (2, 0, 0)])
        self.model.prepared.clear()
        self.step(item_list=listed, reference_layout="canvas")
        self.assertEqual(self.model.prepared[1:], [(1, 0, 0), (1, 2, 0)])


class ListedInputs(CanvasCase):
    def placements(self, extents, **kw):
        listed = [Tensor((1, 1, 1) + e, [0.5] * (e[0] * e[1])) for e in extents]
        self.model.prepared.clear()
        self.step(options(step_index=0), item_list=listed, **kw)
        return self.model.prepared[1:]

    def test_canvas_examples(self):
        # Placed below while the height does not exceed the width, to the
        # right otherwise; the tallies grow to the canvas extents.
        self.assertEqual(self.placements([(4, 6), (4, 2), (4, 4)], reference_layout="canvas"),
                         [(1, 0, 0), (1, 4, 0), (1, 0, 6)])
        self.assertEqual(self.placements([(4, 6), (4, 2)]), [(1, 0, 0), (2, 0, 0)])
        self.assertEqual(self.placements([(4, 6)], reference_layout="indexed"), [(1, 0, 0)])
        self.assertEqual(self.placements([]), [])

    def test_listed_tokens_join_the_main_ones(self):
        seen = []
        original = multitensor.concatenate
        multitensor.concatenate = lambda parts, **kw: (seen.append([p.dims for p in parts]), original(parts, **kw))[1]
        try:
            out = self.step(item_list=[Tensor((1, 1, 1, 2, 2), [1.0] * 4)])
        finally:
            multitensor.concatenate = original
        # main tokens and positions with the listed ones, then the context
        # positions (2 tokens) with all token positions
        self.assertEqual(seen, [[(1, 4, 4), (1, 1, 4)], [(1, 4, 3), (1, 1, 3)], [(1, 2, 3), (1, 5, 3)]])
        self.assertEqual(out.dims, self.inputs["latent"].dims)

    def test_grid_span_and_positions(self):
        seen = []
        original = multitensor.index_factory
        multitensor.index_factory = lambda *a, **kw: (seen.append((a, kw)), original(*a, **kw))[1]
        try:
            x = Tensor((1, 1, 1, 4, 10), [0.1] * 40)
            routine(self.model, x, self.inputs["steps"], self.inputs["context"], options=options())
        finally:
            multitensor.index_factory = original
        # h = (4 + 1) // 2 // 2 = 1, w = (10 + 1) // 2 // 2 = 2: the span is 2
        self.assertEqual(seen, [((2, 4), {"placement": "host"})])

    def test_bad_input(self):
        # a listed input of four axes cannot be prepared
        e = raised(lambda: self.step(item_list=[Tensor((1, 1, 1, 2), [0.0] * 2)]), ValueError)
        self.assertEqual(entry_lines(e, SOURCE), [544])
        self.model.cell_size = 0
        e = raised(lambda: self.step(), ZeroDivisionError)
        self.assertEqual(entry_lines(e, SOURCE), [548])
        # nothing of the failed calls stays in the way of the next one
        self.model.cell_size = 2
        self.assertEqual(self.step(options(step_index=0)).dims, self.inputs["latent"].dims)


class Decision(CanvasCase):
    def primed(self, accumulated, counter, scale=1.0, residual=True):
        m = self.model
        m.accumulated_change, m.step_counter, m.step_scale = accumulated, counter, scale
        if residual:
            m.cached_residual = Tensor((1, 4, 4), [0.0] * 16).converted("float32")
        return m

    def test_table(self):
        # factor 0.5 at every step from a scale of 1.0 adds 0.5 to the change
        cases = [
            # accumulated, counter, threshold, max skips: reused?, state after
            (0.0, 0, 1.0, 2, True, (0.5, 1)),
            (0.25, 1, 1.0, 2, True, (0.75, 2)),  # a counter at the limit still reuses
            (0.5, 0, 1.0, 2, False, (0, 0)),     # 1.0 is not below 1.0
            (0.0, 2, 1.0, 2, False, (0, 0)),
            (2.0, 0, 1.0, object(), False, (0, 0)),  # the counter is not compared
        ]
        for accumulated, counter, threshold, max_skips, reused, after in cases:
            with self.subTest(accumulated=accumulated, counter=counter):
                m = self.primed(accumulated, counter)
                residual = m.cached_residual
                calls = m.block_calls
                self.step(options(threshold=threshold, max_skips=max_skips, factors=[0.5] * 8))
                self.assertEqual(m.block_calls == calls, reused)
                self.assertEqual((m.accumulated_change, m.step_counter), after)
                self.assertEqual(m.cached_residual is residual, reused)
                self.assertEqual(m.step_scale, 0.5 if reused else 1.0)
                self.assertIs(type(m.step_scale), float)

    def test_no_cache_update(self):
        for opts in (options(enabled=False), options(step_index=0)):
            self.model = stepmodel_canvas.CanvasModel()
            m = self.primed(0.0, 0, scale=0.5)
            self.step(opts)
            self.assertEqual((m.accumulated_change, m.step_counter, m.step_scale), (0.0, 0, 0.5))
            self.assertEqual(m.block_calls, 3)

    def test_fresh_model_computes_before_it_can_reuse(self):
        # A first cached step that would skip has no residual to add: it
        # computes (and so starts a new run) instead of failing.
        m = self.model
        opts = options(patches=[], replacements={})
        before = repr(opts)
        self.step(opts)
        self.assertEqual(repr(opts), before)  # the routine only reads its options
        self.assertEqual((m.accumulated_change, m.step_counter, m.step_scale), (0, 0, 1.0))
        self.assertEqual(m.block_calls, 3)
        self.assertTrue(hasattr(m, "cached_residual"))
        self.step()
        self.assertEqual(m.block_calls, 3)
        self.assertEqual(m.step_counter, 1)

    def test_reuse_gives_the_computed_output(self):
        # Same inputs twice: the stored residual stands in exactly for the
        # blocks, moved back from where it is kept.
        for kept_as, placement in (("float32", "host"), ("device", "device")):
            with self.subTest(kept_as), mock.patch.object(multiops.storage, "working_kind", lambda: kept_as):
                self.model = stepmodel_canvas.CanvasModel()
                computed = self.step()
                self.assertEqual(self.model.cached_residual.placement, placement)
                reused = self.step()
                self.assertEqual(self.model.block_calls, 3)
                self.assertEqual(reused.dims, computed.dims)
                for a, b in zip(reused.data, computed.data):
                    self.assertAlmostEqual(a, b, places=12)

    def test_missing_state_attributes_are_not_recreated(self):
        m = self.model
        m.accumulated_change = 0.0
        e = raised(lambda: self.step(), AttributeError)
        self.assertEqual(entry_lines(e, SOURCE), [582])


class Blocks(CanvasCase):
    def test_replacement_and_adapter(self):
        calls, kept = [], []

        def replacement(inputs, extras):
            calls.append((list(inputs), list(extras)))
            kept.append(extras["run_block"])
            return extras["run_block"](inputs)

        out_replaced = self.step(options(step_index=0, replacements={("block", 1): replacement}))
        m = self.model
        self.assertEqual(calls, [(["main_tokens", "context_tokens", "modulation_input", "aux_tokens"], ["run_block"])])
        # the adapter ran block 1 once; the direct calls ran blocks 0 and 2
        self.assertEqual([b.calls for b in m.stream_blocks], [1, 1, 1])
        out_plain = self.step(options(step_index=0), model=stepmodel_canvas.CanvasModel())
        self.assertEqual(out_replaced.data, out_plain.data)
        # kept and called after the loop, it runs the block the loop ended on
        result = kept[0]({"main_tokens": Tensor((1, 4, 4), [0.1] * 16), "context_tokens": Tensor((1, 2, 4), [0.1] * 8),
                          "modulation_input": Tensor((1, 4), [0.0] * 4), "aux_tokens": Tensor((1,), [0.0])})
        self.assertEqual(list(result), ["context_tokens", "main_tokens"])
        self.assertEqual([b.calls for b in m.stream_blocks], [1, 1, 2])
        self.assertIsNone(m.stream_blocks[2].seen["adapter_payload"])

    def test_adapter_errors(self):
        kept = []

        def keep(inputs, extras):
            kept.append(extras["run_block"])
            return extras["run_block"](inputs)

        self.step(options(step_index=0, replacements={("block", 0): keep, ("block", 2): keep}))
        self.assertIsNot(kept[0], kept[1])  # one adapter per replaced block
        adapter = kept[0]
        self.assertEqual(adapter.__qualname__, "step_routine_497.<locals>.block_adapter")
        e = raised(lambda: adapter({"main_tokens": 1, "context_tokens": 2, "modulation_input": 3}), KeyError)
        self.assertEqual(e.args, ("aux_tokens",))
        self.assertEqual(entry_lines(e, SOURCE), [602])
        e = raised(lambda: adapter(), TypeError)
        self.assertEqual(entry_lines(e, SOURCE), [600])

    def test_patches_and_additions(self):
        seen = []

        def patch(inputs):
            seen.append((list(inputs), inputs["hidden"] is self.inputs["latent"], inputs["block_index"]))
            return inputs

        addition = Tensor((1, 2, 4), [1.0] * 8)
        base = stepmodel_canvas.CanvasModel()
        self.step(options(step_index=0), model=base)
        self.step(options(step_index=0, patches=[patch]), block_additions={"added_inputs": [None, None, addition]})
        keys = ["main_tokens", "context_tokens", "hidden", "block_index"]
        self.assertEqual(seen, [(keys, True, k) for k in range(3)])
        # the last block's addition lands in the first two tokens of the residual
        diff = self.model.cached_residual - base.cached_residual
        self.assertEqual([round(v, 12) for v in diff.data], [1.0] * 8 + [0.0] * 8)
        # a shorter list adds nothing past its end
        self.step(options(step_index=0), block_additions={"added_inputs": []})
        self.assertEqual(self.model.cached_residual.data, base.cached_residual.data)

    def test_block_result_and_modulation(self):
        self.model.stream_blocks[1] = lambda **kw: (1, 2, 3)
        e = raised(lambda: self.step(options(step_index=0)), ValueError)
        self.assertEqual(entry_lines(e, SOURCE), [608])
        e = raised(lambda: self.step(options(step_index=0), extra_value=2), ValueError)
        self.assertEqual(entry_lines(e, SOURCE), [608])

        class Vanishing:
            """A factor whose product is None: the modulation goes without one."""

            def __mul__(self, other):
                return None
        e = raised(lambda: self.step(options(step_index=0), extra_value=Vanishing()), ValueError)
        self.assertEqual(entry_lines(e, SOURCE), [608])
        self.assertEqual(self.model.modulation_factors, [(), (2000,), ()])

    def test_capability_branches(self):
        # Only the object True takes the branch of line 553.
        cases = (({"packed_positions"}, None, "float64"), (set(), None, "float32"), (set(), lambda name: 1, "float32"))
        for available, check, kind in cases:
            stepcapability.available = available
            if check is not None:
                keepstep1.has_capability = check
            try:
                self.step(options(step_index=0))
            finally:
                stepcapability.available = set()
                keepstep1.has_capability = stepcapability.has_capability
            self.assertEqual(self.model.stream_blocks[0].seen["position_input"].kind, kind)

    def test_output_shape_of_an_odd_latent(self):
        x = Tensor((1, 1, 1, 3, 3), [0.2] * 9)
        out = routine(self.model, x, self.inputs["steps"], self.inputs["context"], options=options(step_index=0))
        self.assertEqual(out.dims, (1, 1, 1, 3, 3))


class Leaks(support.LeakCheck, CanvasCase):
    def test_many_steps(self):
        opts = [options(step_index=k % 4, max_skips=1) for k in range(4)]
        model = self.model
        i = self.inputs
        counter = iter(range(10 ** 9))

        def one_step(x, t, c):
            routine(model, x, t, c, options=opts[next(counter) % 4], unrelated=1)
            model.prepared.clear()
            model.modulation_factors.clear()

        self.assertNoLeak(one_step, i["latent"], i["steps"], i["context"], calls=200, slack=16384)


if __name__ == "__main__":
    unittest.main()
