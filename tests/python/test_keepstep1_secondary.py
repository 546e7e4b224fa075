"""keepstep1: the secondary cached forward routine (the decision, the prefix
stream, the extra and second step values, masks, replacements and
additions, failures), and the block lists that both routines walk."""
import unittest

import support
from keepstep1_fixtures import (DECISION, SECONDARY, SOURCE, IdentityPair, IdentitySingle, Primary, Secondary, close,
                                constant)
from support import last_entry, raised

import multimodel as mm
import stepencoding
from steptensor import Tensor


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

    def test_a_grid_count_reads_the_extent_before_the_tile_extents(self):
        # main_extents[-1] // self.tile_extents[-1] with neither there: the
        # extent's IndexError is raised, the tile extents are never read.
        class Shapeless:
            dims = ()

        for keywords, line in (({"prefix_states": "prefix"}, 379), ({"second_step_value": Tensor((1,), [0.2])}, 386)):
            with self.subTest(line=line):
                s = Secondary()
                projected = s.model.main_projection(s.inputs.main)
                s.model.main_projection = lambda states: projected
                s.model.main_positions = lambda states: s.inputs.main_positions
                del s.model.tile_extents
                args = (s.model, Shapeless()) + s.args()[2:]
                e = raised(lambda: SECONDARY(*args, **keywords), IndexError)
                self.assertEqual(last_entry(e, SOURCE), ("cached_forward_secondary", line))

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


if __name__ == "__main__":
    unittest.main()
