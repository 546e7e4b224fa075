"""keepstep1: the primary cached forward routine: the cache decision and
its state, arguments, checks and option failures, replacements through
the block adapters, block additions and hooks."""
import unittest
from unittest import mock

from keepstep1_fixtures import DECISION, PRIMARY, SOURCE, Primary, Secondary, close, constant
from support import last_entry, raised

import multiops.storage
import multitensor
from steptensor import Tensor


class PrimaryDecision(unittest.TestCase):
    def test_decision_over_steps(self):
        p = Primary()
        cases = [  # step index, reused, state afterwards
            (0, False, (0, 1, 0)),       # gate closed: computes and stores the residual
            (1, True, (0.0, 1.0, 1)),
            (2, True, (0.0, 1.0, 2)),    # counter equal to the limit still reuses
            (3, False, (0, 1.0, 0)),     # third decision: reset and compute
            (4, True, (0.0, 1.0, 1)),
            (11, False, (0.0, 1.0, 1)),  # gate closed at 11: state untouched
            (5, True, (0.0, 1.0, 2)),
        ]
        computed = p.step()
        for index, reused, state in cases:
            with self.subTest(step=index):
                out, calls = p.counted(dict(DECISION, step_index=index))
                self.assertEqual(calls == 0, reused)
                self.assertEqual(p.state(), state)
                self.assertEqual([type(v) for v in p.state()], [type(v) for v in state])
                self.assertTrue(close(out, computed))  # same input: reuse gives the computed output

    def test_state_is_made_on_the_first_call_even_with_the_gate_closed(self):
        p = Primary()
        out, calls = p.counted({})
        self.assertEqual((p.state(), [type(v) for v in p.state()]), ((0, 1, 0), [int, int, int]))
        self.assertEqual(calls, 4)
        self.assertTrue(close(out, p.plain()))

    def test_threshold_equality_computes(self):
        p = Primary()
        p.step()
        out, calls = p.counted(dict(DECISION, step_index=1, step_factors=[1.5, 1.5]))
        self.assertEqual(calls, 4)
        self.assertEqual(p.state(), (0, 1.0, 0))

    def test_no_reuse_before_a_residual_is_stored(self):
        p = Primary()
        out, calls = p.counted(dict(DECISION, step_index=1))
        self.assertEqual(calls, 4)
        self.assertEqual(p.state(), (0, 1.0, 0))
        self.assertTrue(close(out, p.plain()))
        self.assertTrue(hasattr(p.model, "cached_residual"))

    def test_reuse_adds_the_stored_residual(self):
        p = Primary()
        p.step()
        residual = p.model.cached_residual
        other = constant(p.inputs.main, 0.25)
        out, calls = p.counted(dict(DECISION, step_index=1), main=other)
        self.assertEqual(calls, 0)
        expected = p.model.output_projection(p.model.main_projection(other) + residual, p.conditioning())
        self.assertTrue(close(out, expected))
        self.assertIs(p.model.cached_residual, residual)
        self.assertEqual(residual.kind, "float32")

    def test_reuse_moves_the_residual_to_the_stream(self):
        # Residuals kept at the other placement come back to the stream's.
        for make in (Primary, Secondary):
            with self.subTest(make.__name__), mock.patch.object(multiops.storage, "working_kind", lambda: "device"):
                m = make()
                computed = m.step()
                self.assertEqual(m.model.cached_residual.placement, "device")
                out, calls = m.counted(dict(DECISION, step_index=1))
                self.assertEqual(calls, 0)
                self.assertTrue(close(out, computed))


class PrimaryInputsAndErrors(unittest.TestCase):
    def test_argument_handling(self):
        p = Primary()
        args = p.args()
        expected = p.step()
        self.assertTrue(close(PRIMARY(*args), expected))  # the four defaults
        self.assertTrue(close(PRIMARY(*args, not_a_parameter=1), expected))
        for call in (lambda: PRIMARY(*args[:6]), lambda: PRIMARY(*args, None, None, {}, None, 1),
                     lambda: PRIMARY(*args, main_states=1), lambda: PRIMARY(*args[:5], vector_input=1)):
            e = raised(call, TypeError)
            self.assertEqual(last_entry(e, SOURCE), ("cached_forward_primary", 184))

    def test_default_options_dict_is_shared_and_untouched(self):
        p = Primary()
        PRIMARY(*p.args())
        self.assertEqual(PRIMARY.__defaults__[2], {})

    def test_checks_and_option_failures(self):
        p = Primary()
        flat = Tensor((2, 18), [0.0] * 36)
        extra = Primary()
        extra.model.settings.uses_extra_value = True
        cases = [  # call, exception, line
            (lambda: p.step(main=flat), ValueError, 206),
            (lambda: PRIMARY(p.model, p.inputs.main, None, flat, None, p.timestep, p.inputs.vector), ValueError, 206),
            (lambda: extra.step(), ValueError, 213),
            (lambda: p.step(options=dict(DECISION, step_index=3, step_factors=None)), TypeError, 235),
            (lambda: p.step(options=dict(DECISION, step_index=30)), IndexError, 235),
            (lambda: p.step(options=dict(DECISION, step_index=3, change_threshold=None)), TypeError, 240),
            (lambda: p.step(options=[]), AttributeError, 198),
        ]
        for call, exc_type, line in cases:
            with self.subTest(line=line, exc=exc_type):
                before = p.model.main_projection.calls
                e = raised(call, exc_type)
                self.assertEqual(last_entry(e, SOURCE), ("cached_forward_primary", line))
                if line == 206:
                    self.assertEqual(p.model.main_projection.calls, before)
        self.assertEqual(str(raised(lambda: p.step(main=flat), ValueError)),
                         "the streams must have three axes (batch, tokens, features)")

    def test_missing_block_list_fails_at_its_loop(self):
        cases = [  # model, call, attribute, line
            (Primary, "cached_forward_primary", "paired_blocks", 253),
            (Primary, "cached_forward_primary", "single_blocks", 298),
            (Secondary, "cached_forward_secondary", "paired_blocks", 440),
            (Secondary, "cached_forward_secondary", "single_blocks", 462),
        ]
        for make, routine, attribute, line in cases:
            with self.subTest(attribute=attribute, routine=routine):
                m = make()
                delattr(m.model, attribute)
                self.assertEqual(last_entry(raised(m.step, AttributeError), SOURCE), (routine, line))

    def test_extra_value_and_missing_positions(self):
        p = Primary()
        p.model.settings.uses_extra_value = True
        extra = Tensor((2,), [0.1, 0.9])
        out = PRIMARY(*p.args(), extra)
        self.assertTrue(close(out, p.model.plain_forward(*p.args()[1:], extra)))
        q = Primary()
        args = list(q.args())
        args[2], args[4] = None, "never read"
        out = PRIMARY(*args)
        args[4] = None
        self.assertTrue(close(out, q.model.plain_forward(*args[1:])))


class Replacements(unittest.TestCase):
    def test_replacements_run_the_block_through_its_adapter(self):
        p = Primary()
        seen = []

        def through_adapter(inputs, adapters):
            seen.append((list(inputs), list(adapters)))
            return adapters["run_block"](inputs)

        def never(inputs, adapters):
            raise AssertionError("not this block")

        replacements = {("double", 1): through_adapter, ("single", 0): through_adapter, ("double", 5): never,
                        ("other", 0): never}
        out = p.step({"replacement_groups": {"block_replacements": replacements}})
        self.assertEqual([b.calls for b in p.model.paired_blocks + p.model.single_blocks], [1, 1, 1, 1])
        self.assertTrue(close(out, p.plain()))
        self.assertEqual(seen, [(["main_states", "aux_states", "conditioning", "position_embedding", "block_options"],
                                 ["run_block"]),
                                (["main_states", "conditioning", "position_embedding", "block_options"],
                                 ["run_block"])])

    def test_replacement_output_replaces_the_streams(self):
        p = Primary(identity_blocks=True)
        marker = constant(p.model.main_projection(p.inputs.main), 2.0)
        replacements = {("double", 0): lambda inputs, adapters: {"aux_states": inputs["aux_states"],
                                                                  "main_states": marker}}
        p.step({"replacement_groups": {"block_replacements": replacements}})
        self.assertTrue(close(p.model.cached_residual, marker - p.model.main_projection(p.inputs.main)))
        self.assertEqual(p.model.paired_blocks[0].calls, 0)

    def test_adapters_share_their_name_and_local_names(self):
        kept = []
        keep = lambda inputs, adapters: kept.append(adapters["run_block"]) or adapters["run_block"](inputs)  # noqa
        Primary().step({"replacement_groups": {"block_replacements": {("double", 0): keep, ("single", 0): keep}}})
        Secondary().step({"replacement_groups": {"block_replacements": {("single", 1): keep}}})
        codes = [a.__code__ for a in kept]
        self.assertEqual([c.co_name for c in codes], ["block_adapter"] * 3)
        self.assertEqual([c.co_firstlineno for c in codes], [255, 300, 464])
        self.assertEqual(codes[0].co_varnames, ("inputs", "result"))
        self.assertTrue(all(c.co_varnames is codes[0].co_varnames for c in codes))

    def test_kept_adapter_runs_the_block_held_at_its_call(self):
        class EitherBlock:
            """A single block the routine calls, called later by a kept paired adapter."""

            def __init__(self):
                self.by_keywords = []

            def __call__(self, x=None, **kw):
                self.by_keywords.append(x is None)
                return (kw["main_states"], kw["aux_states"]) if x is None else x

        p = Primary(identity_blocks=True)
        last = p.model.single_blocks[-1] = EitherBlock()
        kept = []
        replacements = {("double", 0): lambda inputs, adapters: kept.append((adapters["run_block"], inputs)) or
                        adapters["run_block"](inputs)}
        p.step({"replacement_groups": {"block_replacements": replacements}})
        adapter, inputs = kept[0]
        self.assertEqual((adapter.__name__, adapter.__qualname__), ("block_adapter",
                                                                   "cached_forward_primary.<locals>.block_adapter"))
        self.assertEqual(list(adapter(inputs)), ["main_states", "aux_states"])
        self.assertEqual(last.by_keywords, [False, True])

    def test_adapter_arguments_and_inputs(self):
        p = Primary(identity_blocks=True)
        kept = []
        replacements = {("single", 0): lambda inputs, adapters: kept.append(adapters["run_block"]) or
                        adapters["run_block"](inputs)}
        p.step({"replacement_groups": {"block_replacements": replacements}})
        adapter = kept[0]
        full = {"main_states": 1, "conditioning": 2, "position_embedding": 3}
        self.assertEqual(adapter(inputs=full), {"main_states": 1})  # block_options read by get: None
        for call, exc_type, line in ((lambda: adapter(), TypeError, 300), (lambda: adapter(full, 1), TypeError, 300),
                                     (lambda: adapter(x=full), TypeError, 300),
                                     (lambda: adapter({"main_states": 1}), KeyError, 303)):
            e = raised(call, exc_type)
            self.assertEqual(last_entry(e, SOURCE), ("cached_forward_primary.<locals>.block_adapter", line))

    def test_replacement_failures(self):
        p = Primary()
        cases = [  # replacement key, result, exception, line
            (("double", 0), {"main_states": 1}, KeyError, 270),
            (("single", 1), {}, KeyError, 313),
        ]
        for key, result, exc_type, line in cases:
            e = raised(lambda: p.step({"replacement_groups": {"block_replacements": {key: lambda i, a: result}}}),
                       exc_type)
            self.assertEqual(last_entry(e, SOURCE), ("cached_forward_primary", line))


class AdditionsAndHooks(unittest.TestCase):
    def test_additions_of_both_loops(self):
        p = Primary(identity_blocks=True)
        projected = p.model.main_projection(p.inputs.main)
        a, b = constant(projected, 0.5), constant(projected, 0.25)
        p.step(block_additions={"paired_additions": [None, a], "single_additions": [b]})
        self.assertTrue(close(p.model.cached_residual, a + b))  # the single addition touched only the tail
        e = raised(lambda: p.step(block_additions={"single_additions": []}), TypeError)
        self.assertEqual(last_entry(e, SOURCE), ("cached_forward_primary", 281))

    def test_hook_gate_count_and_streams(self):
        p = Primary(identity_blocks=True)
        model = p.model
        applied = []

        def hook_function(k):
            def add(payload, stream):
                applied.append((k, payload, stream.dims))
                return constant(stream, 0.1 * (k + 1))
            return add

        model.hook_state = [hook_function(k) for k in range(6)]
        model.block_hooks = {"in range": {"range_high": 1.0, "range_low": 0.25, "hook_payload": "p1"},
                             "out of range": {"range_high": 0.4, "range_low": 0.0, "hook_payload": "p2"}}
        model.paired_hook_interval = 2
        model.single_hook_interval = 1
        p.step()
        tokens = (2, 6, model.width)
        self.assertEqual(applied, [(0, "p1", tokens), (1, "p1", tokens), (2, "p1", tokens)])
        projected = model.main_projection(p.inputs.main)
        self.assertTrue(close(model.cached_residual, constant(projected, 0.1 + 0.2 + 0.3), 1e-12))

    def test_hook_range_holds_both_its_ends(self):
        cases = [  # range_high, range_low, applies at the step value 0.5
            (0.5, 0.25, True),
            (1.0, 0.5, True),
            (0.5, 0.5, True),
            (0.25, 0.0, False),
            (1.0, 0.75, False),
        ]
        for high, low, applies in cases:
            with self.subTest(high=high, low=low):
                p = Primary(identity_blocks=True)
                applied = []
                p.model.hook_state = [lambda payload, stream: applied.append(payload) or 0.0] * 4
                p.model.block_hooks = {"h": {"range_high": high, "range_low": low, "hook_payload": "p"}}
                p.step()
                self.assertEqual(applied, ["p"] * 4 if applies else [])  # after each of the four blocks

    def test_hooks_split_and_join_the_stream_at_every_single_block(self):
        p = Primary(identity_blocks=True)
        joins = []
        real = multitensor.join
        multitensor.join = lambda tensors, axis=0: joins.append(axis) or real(tensors, axis)
        try:
            p.step()
            plain = len(joins)
            p.model.block_hooks = {"h": {"range_high": 0.0, "range_low": 0.0, "hook_payload": None}}
            p.model.single_hook_interval = 5
            del p.model.paired_hook_interval  # index 0 opens the gate: the interval is read
            e = raised(lambda: p.step(), AttributeError)
            self.assertEqual(last_entry(e, SOURCE), ("cached_forward_primary", 288))
            p.model.paired_hook_interval = 1
            joins.clear()
            p.step()
        finally:
            multitensor.join = real
        self.assertEqual(len(joins), plain + 2)  # one join more after each single block

    def test_hooks_changed_during_their_walk(self):
        p = Primary(identity_blocks=True)
        hooks = p.model.block_hooks = {"h": {"range_high": 1.0, "range_low": 0.0, "hook_payload": None}}
        p.model.hook_state = [lambda payload, stream: (hooks.setdefault("added", {}), 0.0)[1]]
        e = raised(p.step, RuntimeError)
        self.assertEqual(last_entry(e, SOURCE), ("cached_forward_primary", 290))

    def test_empty_hooks_read_no_interval(self):
        p = Primary(identity_blocks=True)
        del p.model.paired_hook_interval, p.model.single_hook_interval
        for hooks in ({}, None):
            p.model.block_hooks = hooks
            p.step()
        del p.model.block_hooks
        p.step()


if __name__ == "__main__":
    unittest.main()
