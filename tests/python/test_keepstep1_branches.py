"""keepstep1: step_routine_637 and step_routine_736 over the stand-in branch
models (binding, the per-branch state update and decision, reuse of the
per-branch residuals, blocks, replacements and the paired pass)."""
import unittest
from unittest import mock

import support
from support import entries, entry_lines, raised

import keepstep1
import multiops.storage
import plain_keepstep1
import stepmodel_branches
from steptensor import Tensor

R637, R736 = keepstep1.step_routine_637, keepstep1.step_routine_736
SOURCE = "keepstep1.py"
FRESH = {"skip_step": False, "step_scale": 1, "accumulated_change": 0, "step_counter": 0, "cached_residual": None}


def options(step_index=1, threshold=0.5, max_skips=2, factors=(1.0,) * 8, enabled=True, branch_keys=(0, 1),
            replacements=None):
    opts = {"change_threshold": threshold, "max_consecutive_skips": max_skips, "step_factors": list(factors),
            "cache_enabled": enabled, "step_index": step_index, "branch_keys": list(branch_keys)}
    if replacements is not None:
        opts["replacement_groups"] = {"block_replacements": replacements}
    return opts


class BranchCase(unittest.TestCase):
    def setUp(self):
        self.i = stepmodel_branches.make_inputs()
        self.m637 = stepmodel_branches.BranchModel()
        self.m736 = stepmodel_branches.PairedBranchModel()

    def run637(self, opts=None, model=None, **kw):
        i = self.i
        return R637(model or self.m637, i["latent"], Tensor((2,), [0.5, 0.5]), i["context"],
                    options=opts or options(), **kw)

    def run736(self, opts=None, model=None, **kw):
        i = self.i
        return R736(model or self.m736, i["latent"], Tensor((2,), [0.5, 0.5]), i["context"], i["paired"],
                    [0.5, 0.25], options=opts or options(), **kw)


class Binding(BranchCase):
    def test_argument_tables(self):
        i = self.i
        m, x, t, c, p, w = self.m736, i["latent"], Tensor((2,), [0.5, 0.5]), i["context"], i["paired"], [1.0, 1.0]
        # With the routines' own default options, len(None) of the branch keys
        # fails: the binding itself worked.
        cases = [
            (R637, (m, x, t), {}, 637, "at least 4 positional arguments, but 3 were passed"),
            (R637, (m, x, t, c), {}, 698, "has no len()"),
            (R637, (m, x, t, c, None, None, {}), {}, 698, "has no len()"),
            (R637, (m, x, t, c, None, None, {}, None), {}, 637, "at most 7 positional arguments, but 8"),
            (R637, (m, x, t), {"context": c, "dropped": 1}, 698, "has no len()"),
            (R637, (m, x, t, c), {"hidden": x}, 637, "more than one value for argument 'hidden'"),
            (R736, (m, x, t, c, p), {}, 736, "at least 6 positional arguments, but 5 were passed"),
            (R736, (m, x, t, c, p, w), {}, 791, "has no len()"),
            (R736, (m, x, t, c, p, w, None, None, {}, None), {}, 736, "at most 9 positional arguments, but 10"),
            (R736, (m, x, t, c), {"branch_weights": w, "dropped": 1}, 736, "at least 6 positional arguments, but 4"),
            (R736, (m, x, t, c), {"paired_input": p, "branch_weights": w, "dropped": 1}, 791, "has no len()"),
        ]
        for fn, args, kw, line, text in cases:
            with self.subTest(fn=fn.__name__, args=len(args), kw=sorted(kw)):
                e = raised(lambda: fn(*args, **kw), TypeError)
                self.assertIn(text, str(e))
                self.assertEqual(entry_lines(e, SOURCE), [line])

    def test_defaults(self):
        for fn, nargs in ((R637, 7), (R736, 9)):
            self.assertEqual(fn.__defaults__, (None, None, {}))
            self.assertEqual(fn.__annotations__, {})
            self.assertEqual(fn.__code__.co_varnames[nargs], "extra_keywords")
        self.assertIsNot(R637.__defaults__[2], R736.__defaults__[2])
        # the one default dict is what every call without options reads
        shared = R637.__defaults__[2]
        shared["branch_keys"] = []
        try:
            e = raised(lambda: R637(self.m637, self.i["latent"], Tensor((2,), [0.5, 0.5]), self.i["context"]),
                       ZeroDivisionError)
            self.assertEqual(entry_lines(e, SOURCE), [698])
        finally:
            shared.clear()


class StateUpdate(BranchCase):
    """What one step does to each branch's cache state."""

    def test_update_table(self):
        # factor 0.5 from a fresh state: scale 0.5, counter 1, change 0.5
        cases = [
            # routine, step index, threshold, max skips, enabled: state of branch 0, of branch 1
            (637, 1, 0.5, 1, True, (True, 0.5, 1), (True, 0.5, 1)),   # both limits met with equality
            (637, 1, 0.25, 1, True, (False, 1.0, 0), (False, 1.0, 0)),
            (637, 1, 0.5, 0, True, (False, 1.0, 0), (False, 1.0, 0)),
            (637, 1, 0.25, object(), True, (False, 1.0, 0), (False, 1.0, 0)),  # counter not compared
            (637, 0, 0.5, 1, True, (True, 0.5, 1), (True, 0.5, 1)),   # step 0 updates too
            (637, 1, 0.5, 1, False, None, None),                      # nothing changes
            (736, 1, 0.5, 1, True, (True, 0.5, 1), (True, 0.5, 1)),
            (736, 0, 0.5, 1, True, None, (True, 0.5, 1)),             # position 0 is never updated
            (736, 1, 0.5, 1, False, None, None),
        ]
        for which, step_index, threshold, max_skips, enabled, first, second in cases:
            with self.subTest(routine=which, step_index=step_index, threshold=threshold, enabled=enabled):
                self.setUp()
                run = self.run637 if which == 637 else self.run736
                model = self.m637 if which == 637 else self.m736
                run(options(step_index=step_index, threshold=threshold, max_skips=max_skips, factors=[0.5] * 8,
                            enabled=enabled))
                for key, expected in ((0, first), (1, second)):
                    state = model.branch_states[key]
                    if expected is None:
                        self.assertEqual({k: v for k, v in state.items() if k != "cached_residual"},
                                         {k: v for k, v in FRESH.items() if k != "cached_residual"})
                        continue
                    skip, scale, counter = expected
                    self.assertEqual((state["skip_step"], state["step_scale"], state["step_counter"]),
                                     (skip, scale, counter))
                    self.assertEqual(state["accumulated_change"], 0.5 if skip else 0)
                    self.assertIs(type(state["step_counter"]), int)

    def test_positions_read_the_factor_table(self):
        # step n of branch k reads factor 2n + k
        factors = [1.0, 1.0, 0.5, 0.25, 1.0, 1.0]
        self.run637(options(step_index=1, threshold=10.0, max_skips=10, factors=factors))
        self.assertEqual([self.m637.branch_states[k]["step_scale"] for k in (0, 1)], [0.5, 0.25])

    def test_existing_states_stay(self):
        self.m637.branch_states = {0: dict(FRESH), 1: dict(FRESH), "other": 1}
        states = self.m637.branch_states
        self.run637()
        self.assertIs(self.m637.branch_states, states)
        e = raised(lambda: self.run637(options(branch_keys=(0, 2))), KeyError)
        self.assertEqual(entry_lines(e, SOURCE), [701])

    def test_failure_inside_the_update(self):
        for run, name, update_line, call_line in ((self.run637, "step_routine_637", 686, 701),
                                                  (self.run736, "step_routine_736", 794, 807)):
            e = raised(lambda: run(options(factors=[1.0])), IndexError)
            self.assertEqual(entries(e, SOURCE), [(name, call_line), (name + ".<locals>.update_cache_state", update_line)])


class Decision(BranchCase):
    def test_reuse_and_compute(self):
        for run, model in ((self.run637, self.m637), (self.run736, self.m736)):
            with self.subTest(model=type(model).__name__):
                opts = options(step_index=0, enabled=False, replacements={})
                before = repr(opts)
                first = run(opts)
                self.assertEqual(repr(opts), before)  # the routine only reads its options
                calls = model.block_calls
                self.assertGreater(calls, 0)
                residuals = [model.branch_states[k]["cached_residual"] for k in (0, 1)]
                self.assertEqual([r.dims[0] for r in residuals], [1, 1])
                again = run(options(step_index=1))
                self.assertEqual(model.block_calls, calls)
                for a, b in zip(again.data, first.data):
                    self.assertAlmostEqual(a, b, places=12)
                # a disabled cache computes whatever the states say
                run(options(step_index=2, enabled=False))
                self.assertGreater(model.block_calls, calls)

    def test_each_branch_keeps_its_own_rows(self):
        # Residuals kept at the other placement, so that reuse must move them.
        routines = [  # routine, its plain reference, model
            (R637, plain_keepstep1.step_routine_637, stepmodel_branches.BranchModel),
            (R736, plain_keepstep1.step_routine_736, stepmodel_branches.PairedBranchModel),
        ]
        for rows in (2, 4, 6):
            i = stepmodel_branches.make_inputs(rows=rows)
            args = (i["latent"], Tensor((rows,), [0.5] * rows), i["context"])
            for routine, reference, make in routines:
                paired = (i["paired"], [0.5, 0.25]) if routine is R736 else ()
                with self.subTest(rows=rows, routine=routine.__name__), \
                        mock.patch.object(multiops.storage, "working_kind", lambda: "device"):
                    model, plain = make(), make()
                    first = routine(model, *args, *paired, options=options(step_index=0))
                    reference(plain, *args, *paired, options=options(step_index=0))
                    for key in (0, 1):
                        residual = model.branch_states[key]["cached_residual"]
                        self.assertEqual((len(residual), residual.placement), (rows // 2, "device"))
                        self.assertEqual(residual.data, plain.branch_states[key]["cached_residual"].data)
                    calls = model.block_calls
                    again = routine(model, *args, *paired, options=options(step_index=1))
                    self.assertEqual(model.block_calls, calls)
                    for a, b in zip(again.data, first.data):
                        self.assertAlmostEqual(a, b, places=12)

    def test_branch_keys_are_walked_through_their_own_iterator(self):
        for run, make in ((self.run637, stepmodel_branches.BranchModel),
                          (self.run736, stepmodel_branches.PairedBranchModel)):
            with self.subTest(make.__name__):
                own, walked = make(), make()
                for model, keys in ((own, support.LastFirst([0, 1])), (walked, [1, 0])):
                    for step_index in (0, 1):
                        opts = options(step_index=step_index, factors=[1.0, 1.0, 0.5, 0.25] * 2)
                        opts["branch_keys"] = keys
                        run(opts, model=model)
                self.assertEqual([(s["step_scale"], s["cached_residual"].data) for s in own.branch_states.values()],
                                 [(s["step_scale"], s["cached_residual"].data) for s in walked.branch_states.values()])
                self.assertNotEqual(own.branch_states[0]["cached_residual"].data,
                                    own.branch_states[1]["cached_residual"].data)

    def test_step_zero_and_empty_keys(self):
        self.run637(options(step_index=0))
        calls = self.m637.block_calls
        self.run637(options(step_index=0))
        self.assertEqual(self.m637.block_calls, 2 * calls)
        e = raised(lambda: self.run637(options(branch_keys=())), ZeroDivisionError)
        self.assertEqual(entry_lines(e, SOURCE), [698])

    def test_736_reuses_only_with_every_residual(self):
        # Branch 0 is not advanced at step 0 and a fresh state says "skip"
        # for branch 1: with no residual stored yet the blocks still run.
        self.run736(options(step_index=0))
        self.assertGreater(self.m736.block_calls, 0)
        self.assertTrue(all(self.m736.branch_states[k]["cached_residual"] is not None for k in (0, 1)))
        self.m736.branch_states[1]["cached_residual"] = None
        calls = self.m736.block_calls
        self.run736(options(step_index=1))
        self.assertGreater(self.m736.block_calls, calls)

    def test_637_reuse_skips_a_branch_without_residual(self):
        first = self.run637(options(step_index=0))
        self.m637.branch_states[1]["cached_residual"] = None
        bare = self.run637(options(step_index=0), model=stepmodel_branches.BranchModel(depth=0))
        reused = self.run637(options(step_index=1))
        # row 0 gets its residual back; row 1 is as if no block had run
        half = len(first.data) // 2
        for a, b in zip(reused.data[:half], first.data[:half]):
            self.assertAlmostEqual(a, b, places=12)
        self.assertEqual(reused.data[half:], bare.data[half:])

    def test_trailing_rows_get_no_residual(self):
        i = self.i
        x = Tensor((3,) + i["latent"].dims[1:], i["latent"].data + i["latent"].data[:len(i["latent"].data) // 2])
        c = i["context"]
        context = Tensor((3,) + c.dims[1:], c.data + c.data[:len(c.data) // 2])
        t = Tensor((3,), [0.5] * 3)
        R637(self.m637, x, t, context, options=options(step_index=0))
        self.assertEqual([self.m637.branch_states[k]["cached_residual"].dims[0] for k in (0, 1)], [1, 1])
        bare = R637(stepmodel_branches.BranchModel(depth=0), x, t, context, options=options(step_index=0))
        reused = R637(self.m637, x, t, context, options=options(step_index=1))
        third = len(x.data) // 3
        self.assertEqual(reused.data[2 * third:], bare.data[2 * third:])


class Blocks(BranchCase):
    def test_direct_calls_and_replacements(self):
        calls = []

        def replacement(inputs, extras):
            calls.append((list(inputs), list(extras), extras.get("options") is opts))
            return extras["run_block"](inputs)

        for run, model, extras in ((self.run637, self.m637, ["run_block", "options"]),
                                   (self.run736, self.m736, ["run_block"])):
            calls.clear()
            opts = options(step_index=0, replacements={("block", 1): replacement, ("other", 0): None,
                                                       ("block", 9): None})
            first, order = model.blocks[0], []
            model.blocks[0] = lambda h, **kw: (order.append(list(kw)), first(h, **kw))[1]
            out = run(opts)
            self.assertEqual(order, [["modulation", "aux", "context", "extra_length"]])
            self.assertEqual(calls, [(["main_tokens", "context_tokens", "modulation_input", "aux_tokens"], extras,
                                      extras == ["run_block", "options"])])
            plain = run(options(step_index=0), model=type(model)())
            self.assertEqual(out.data, plain.data)

    def test_block_loop_failures_at_their_lines(self):
        def failing(*args, **kw):
            raise ArithmeticError("block")

        def without_blocks(model):
            del model.blocks

        def failing_block(model):
            model.blocks[1] = failing

        cases = [  # change of the model, replacement of block 1, exception, lines of 637 and 736
            (without_blocks, None, AttributeError, 716, 818),
            (None, failing, ArithmeticError, 722, 824),
            (None, lambda inputs, extras: {}, KeyError, 723, 825),
            (failing_block, None, ArithmeticError, 725, 827),
        ]
        for change, replacement, exc_type, line_637, line_736 in cases:
            for run, model, line in ((self.run637, stepmodel_branches.BranchModel(), line_637),
                                     (self.run736, stepmodel_branches.PairedBranchModel(), line_736)):
                with self.subTest(line=line):
                    if change is not None:
                        change(model)
                    replacements = None if replacement is None else {("block", 1): replacement}
                    e = raised(lambda: run(options(step_index=0, replacements=replacements), model=model), exc_type)
                    self.assertEqual(entry_lines(e, SOURCE), [line])

    def test_adapter(self):
        kept = []
        self.run637(options(step_index=0, replacements={("block", 0): lambda i, e: (kept.append(e["run_block"]),
                                                                                  e["run_block"](i))[1]}),
                    spare_input_10=self.i["extra"])
        adapter = kept[0]
        self.assertEqual(adapter.__qualname__, "step_routine_637.<locals>.block_adapter")
        last = self.m637.blocks[-1]
        calls = last.calls
        inputs = {"main_tokens": Tensor((1, 4, 4), [0.1] * 16), "context_tokens": Tensor((1, 3, 4), [0.1] * 12),
                  "modulation_input": Tensor((1, 2, 4), [0.0] * 8), "aux_tokens": None, "ignored": 1}
        result = adapter(inputs)
        self.assertEqual(list(result), ["main_tokens"])
        self.assertEqual(last.calls, calls + 1)
        self.assertEqual(last.seen["extra_length"], 1)
        e = raised(lambda: adapter({"main_tokens": 1}), KeyError)
        self.assertEqual(entries(e, SOURCE), [("step_routine_637.<locals>.block_adapter", 720)])

    def test_extra_input(self):
        out = self.run637(options(step_index=0), spare_input_10=self.i["extra"])
        self.assertEqual(self.m637.blocks[0].seen["extra_length"], 1)
        self.assertEqual(self.m637.blocks[0].seen["context"].dims[1], 3)  # extra token + context tokens
        model = stepmodel_branches.BranchModel(with_extra_layer=False)
        self.run637(options(step_index=0), model=model, spare_input_10=self.i["extra"])
        self.assertEqual(model.blocks[0].seen["context"].dims[1], 2)
        self.assertEqual(model.blocks[0].seen["extra_length"], 1)
        self.assertEqual(out.dims, self.i["latent"].dims)

    def test_residual_slices_and_storage(self):
        self.run736(options(step_index=0, enabled=False))
        states = self.m736.branch_states
        residuals = [states[k]["cached_residual"] for k in (0, 1)]
        self.assertEqual([r.dims for r in residuals], [(1, 4, 4), (1, 4, 4)])

    def test_paired_pass(self):
        model = self.m736
        calls = [b.calls for b in model.paired_blocks]
        self.run736(options(step_index=0, enabled=False))
        # two parts through the paired blocks of slots 0 and 2
        self.assertEqual([b.calls - c for b, c in zip(model.paired_blocks, calls)], [2, 2])
        empty = Tensor((0,) + self.i["paired"].dims[1:], [])
        e = raised(lambda: R736(model, self.i["latent"], Tensor((2,), [0.5, 0.5]), self.i["context"], empty, [],
                                options=options(step_index=0, enabled=False)), UnboundLocalError)
        self.assertIn("paired_weight", str(e))
        self.assertEqual(entry_lines(e, SOURCE), [834])
        model.paired_blocks[0] = lambda *a, **kw: (1, 2, 3)
        e = raised(lambda: self.run736(options(step_index=0, enabled=False)), ValueError)
        self.assertEqual(entry_lines(e, SOURCE), [832])

    def test_block_returning_its_input_leaves_a_zero_residual(self):
        # block_hidden starts as the input object itself: a replacement that
        # hands back its input, followed by a paired pass that adds in place,
        # changes the input too, so the stored residual is zero.
        model = stepmodel_branches.PairedBranchModel(paired_slots={0: 0})
        model.blocks = model.blocks[:1]
        self.run736(options(step_index=0, enabled=False,
                            replacements={("block", 0): lambda inputs, extras: {"main_tokens": inputs["main_tokens"]}}),
                    model=model)
        for k in (0, 1):
            self.assertEqual(set(model.branch_states[k]["cached_residual"].data), {0.0})


class Leaks(support.LeakCheck, BranchCase):
    def test_many_steps(self):
        opts = [options(step_index=k % 3, max_skips=1) for k in range(3)]
        counter = iter(range(10 ** 9))
        i = self.i
        t = Tensor((2,), [0.5, 0.5])

        def one_step(x, c, p):
            k = next(counter)
            R637(self.m637, x, t, c, options=opts[k % 3], dropped=1)
            R736(self.m736, x, t, c, p, [0.5, 0.25], options=opts[k % 3], dropped=1)

        self.assertNoLeak(one_step, i["latent"], i["context"], i["paired"], calls=100, slack=16384)


if __name__ == "__main__":
    unittest.main()
