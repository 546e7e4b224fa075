"""The step routines of lines 844 and 981 of the multi-variant step cache:
registration and binding, the per-parity and per-variant cache states and
decisions, the block passes with their replacements and adapters, failures,
and sampling loops through the set-up over the stand-in models."""
import functools
import gc
import types
import unittest
from unittest import mock

import support
from support import entries, raised

import keepstep1
import multimodel as mm
import stepmodel_stages as staged
import stepmodel_twinstream as twin
from steptensor import Tensor

R844 = keepstep1.step_routine_844
R981 = keepstep1.step_routine_981
FUNCTION_TYPE = type(R844)
SOURCE = "keepstep1.py"


close = functools.partial(support.close, tolerance=1e-9)  # the tolerance of this file's comparisons


def options(**entries):
    """Options of a cached step: deviations 0 (every factor 1) reuse up to
    two steps in a row unless told otherwise."""
    base = {"change_threshold": 0.5, "max_consecutive_skips": 2, "step_factors": [1.0] * 40, "cache_enabled": True,
            "variant_keys": [0], "step_index": 1}
    base.update(entries)
    return base


class Twin:
    """A two-stream model and the inputs of its steps; even and odd calls
    get different auxiliary streams, so their residuals differ."""

    def __init__(self, **model):
        self.model = twin.TwinStreamModel(**model)
        self.main, self.main_positions, self.aux, self.aux_positions = twin.make_inputs()
        self.other_aux = twin.make_inputs(seed=12)[2]
        self.step = Tensor((2,), [0.5, 0.5])

    def aux_for(self, call_index):
        return self.aux if call_index % 2 == 0 else self.other_aux

    def args(self, block_additions=None, opts=None):
        return (self.model, self.main, self.main_positions, self.aux_for(self.model.call_index), self.aux_positions,
                self.step, None, block_additions, options() if opts is None else opts)

    def call(self, block_additions=None, opts=None, **keywords):
        return R844(*self.args(block_additions, opts), **keywords)

    def plain(self, block_additions=None):
        reference = twin.TwinStreamModel()
        reference.skipped_blocks = self.model.skipped_blocks
        reference.skipped_joint_blocks = self.model.skipped_joint_blocks
        return reference.plain_forward(self.main, self.main_positions, self.aux_for(self.model.call_index),
                                       self.aux_positions, self.step, None, block_additions)


class Staged:
    def __init__(self):
        self.model = staged.StagedModel()
        self.image, self.context, self.repeat_value = staged.make_inputs()

    def call(self, opts=None, **keywords):
        return R981(self.model, self.image, 0.25, self.context, self.repeat_value, None, None,
                    options() if opts is None else opts, **keywords)

    def plain(self):
        return staged.StagedModel().plain_forward(self.image, 0.25, self.context, self.repeat_value)


class Registration(unittest.TestCase):
    def test_signatures_defaults_annotations(self):
        cases = [  # routine, line, parameters, required, locals, defaults, annotated
            (R844, 844, ["self", "main_states", "main_positions", "aux_states", "aux_positions", "step_value",
                         "extra_value", "block_additions", "options", "block_options"], 6, 43,
             (None, None, {}, None),
             ["main_states", "main_positions", "aux_states", "aux_positions", "step_value", "extra_value",
              "block_options", "return"]),
            (R981, 981, ["self", "hidden", "step_value", "context", "repeat_value", "item_list", "adapter_input",
                         "options"], 5, 51, (None, None, {}), ["return"]),
        ]
        for routine, line, params, required, nlocals, defaults, annotated in cases:
            with self.subTest(routine.__name__):
                code = routine.__code__
                self.assertEqual((code.co_firstlineno, code.co_argcount, code.co_nlocals), (line, len(params), nlocals))
                self.assertEqual(list(code.co_varnames[:len(params) + 1]), params + ["extra_keywords"])
                self.assertTrue(code.co_flags & 0x08)  # the catch-all keyword parameter
                self.assertEqual(routine.__defaults__, defaults)
                self.assertEqual(list(routine.__annotations__), annotated)
                self.assertEqual(set(routine.__annotations__.values()), {"Tensor"})
                self.assertEqual(len(params) - len(defaults), required)

    def test_default_options_dict_is_shared_and_only_read(self):
        for routine in (R844, R981):
            self.assertIs(routine.__defaults__[2], routine.__defaults__[2])
        self.assertIsNot(R844.__defaults__[2], R981.__defaults__[2])
        t = Twin()
        t.model.call_index = 0
        R844(*t.args()[:6])  # cache_enabled defaults to False: plain computed steps
        R844(*t.args()[:6])
        self.assertEqual(R844.__defaults__[2], {})
        self.assertEqual(t.model.step_counter, [0, 0])


    def test_names_stay_out_of_plain_text(self):
        path = support.module_file("keepstep1")
        data = support.alloc_section_bytes(path)
        for text in ("step_routine_844", "step_routine_981", "update_cache_state", "stream_blocks", "variant_keys",
                     "tokens to patches", "conditioning_for"):
            self.assertNotIn(text.encode(), data)
        self.assertEqual(support.exported_symbols(path), ["PyInit_keepstep1"])


class Binding(unittest.TestCase):
    def test_argument_errors(self):
        t, s = Twin(), Staged()
        a844 = t.args()
        a981 = (s.model, s.image, 0.25, s.context, s.repeat_value, None, None, options())
        cases = [  # routine, positionals, keywords, message part, definition line
            (R844, a844[:5], {}, "at least 6 positional arguments, but 5 were passed", 844),
            (R844, a844 + (None, None), {}, "at most 10 positional arguments, but 11 were passed", 844),
            (R844, a844[:6], {"main_states": t.main}, "more than one value for argument 'main_states'", 844),
            (R844, a844[:4], {"aux_positions": t.aux_positions}, "at least 6 positional arguments, but 5 were passed", 844),
            (R981, a981[:4], {}, "at least 5 positional arguments, but 4 were passed", 981),
            (R981, a981 + (None,), {}, "at most 8 positional arguments, but 9 were passed", 981),
            (R981, a981[:5], {"context": s.context}, "more than one value for argument 'context'", 981),
        ]
        for routine, args, keywords, message, line in cases:
            with self.subTest(routine=routine.__name__, given=len(args), keywords=list(keywords)):
                e = raised(lambda: routine(*args, **keywords), TypeError)
                self.assertIn(message, str(e))
                self.assertEqual(entries(e, SOURCE), [(routine.__name__, line)])
                self.assertIn(routine.__name__, str(e))

    def test_unknown_keywords_are_dropped(self):
        t, s = Twin(), Staged()
        first = t.call(**{"no_such_parameter": 1})
        t.model.call_index = 0
        self.assertTrue(close(first, t.plain()))
        self.assertTrue(close(s.call(host_extra=object()), s.plain()))

    def test_everything_by_keyword(self):
        t = Twin()
        out = R844(self=t.model, main_states=t.main, main_positions=None, aux_states=t.aux, aux_positions=None,
                   step_value=t.step, options={}, block_options=None)
        t.model.call_index = 0
        self.assertTrue(close(out, t.plain()))

    def test_update_function_takes_exactly_two(self):
        # The update function exists only during a call: the step factors
        # find it while it reads the factor of its step.
        seen = []

        class Factors(list):
            def __getitem__(self, index):
                if not seen:
                    seen.extend(o for o in gc.get_objects() if type(o) is FUNCTION_TYPE
                                and o.__qualname__ == "step_routine_981.<locals>.update_cache_state")
                return list.__getitem__(self, index)

        Staged().call(options(step_factors=Factors([1.0] * 4)))
        update = seen[0]
        self.assertEqual((update.__name__, update.__code__.co_varnames), ("update_cache_state",
                                                                        ("state", "position", "factor")))
        for args in [(), ({},), ({}, 1, 2)]:
            e = raised(lambda: update(*args), TypeError)
            self.assertIn("exactly 2 positional argument", str(e))
            self.assertEqual(entries(e, SOURCE), [("step_routine_981.<locals>.update_cache_state", 1054)])


def state_of(model):
    return (list(model.accumulated_change), list(model.step_scale), list(model.step_counter))


class ParityStates(unittest.TestCase):
    def test_two_series_of_calls_keep_apart(self):
        t = Twin()
        self.assertFalse(hasattr(t.model, "accumulated_change"))
        # call: (blocks run?, step counters after it)
        expected = [(True, [0, 0]),   # call index 0: no decision
                    (True, [0, 0]),   # odd series: nothing stored yet, so computed and reset
                    (False, [1, 0]), (False, [1, 1]), (False, [2, 1]), (False, [2, 2]),
                    (True, [0, 2]),   # a third skip in a row is one too many
                    (True, [0, 0])]
        outputs = {}
        for call_index, (computes, counters) in enumerate(expected):
            with self.subTest(call_index=call_index):
                self.assertEqual(t.model.call_index, call_index)
                calls = t.model.block_calls
                out = t.call()
                self.assertEqual(t.model.block_calls > calls, computes)
                self.assertEqual(t.model.step_counter, counters)
                self.assertEqual(t.model.call_index, call_index + 1)
                # a reused step is its series' computed step again: its own
                # residual added to the same prepared input
                parity = call_index % 2
                if parity in outputs:
                    self.assertTrue(close(out, outputs[parity]))
                outputs[parity] = out
        self.assertEqual([r is None for r in t.model.cached_residual], [False, False])

    def test_state_is_made_once_as_two_item_lists(self):
        t = Twin()
        t.call()
        self.assertEqual(state_of(t.model), ([0.0, 0.0], [1.0, 1.0], [0, 0]))
        lists = [t.model.accumulated_change, t.model.step_scale, t.model.step_counter, t.model.cached_residual]
        t.call()
        t.call()
        self.assertEqual([id(v) for v in lists], [id(v) for v in (t.model.accumulated_change, t.model.step_scale,
                                                                  t.model.step_counter, t.model.cached_residual)])

    def test_cache_off_or_missing_computes_every_call(self):
        for opts in (options(cache_enabled=False), {"change_threshold": 1.0}):
            t = Twin()
            for _ in range(4):
                calls = t.model.block_calls
                t.call(opts=opts)
                self.assertGreater(t.model.block_calls, calls)
            self.assertEqual(state_of(t.model), ([0.0, 0.0], [1.0, 1.0], [0, 0]))

    def test_residuals_by_the_floor_remainder_of_the_call_index(self):
        for start, first_slot in [(4, 0), (-3, 1)]:
            with self.subTest(start=start):
                t = Twin()
                t.model.call_index = start
                t.call(opts=options(cache_enabled=False))
                first = t.model.cached_residual[first_slot]
                self.assertIsNotNone(first)
                self.assertIsNone(t.model.cached_residual[1 - first_slot])
                t.call(opts=options(cache_enabled=False))
                self.assertIs(t.model.cached_residual[first_slot], first)
                self.assertIsNotNone(t.model.cached_residual[1 - first_slot])
                self.assertEqual(t.model.call_index, start + 2)


class Decisions(unittest.TestCase):
    """One decision after a computed step of the same series: the factor
    f gives a deviation |1 - f| and a counter of 1."""

    def decide_844(self, factor, threshold, max_skips):
        t = Twin()
        t.call()  # call index 0 stores the even residual
        t.model.call_index = 2
        calls = t.model.block_calls
        t.call(opts=options(step_factors=[factor] * 4, change_threshold=threshold, max_consecutive_skips=max_skips))
        return t.model.block_calls == calls, t.model

    def decide_981(self, factor, threshold, max_skips):
        s = Staged()
        s.call(options(step_index=0, cache_enabled=False))  # stores a residual, leaves the state
        calls = s.model.block_calls
        s.call(options(step_factors=[factor] * 4, change_threshold=threshold, max_consecutive_skips=max_skips))
        return s.model.block_calls == calls, s.model.branch_states[0]

    def test_comparisons_of_each_routine(self):
        cases = [  # factor, threshold, max skips, 844 reuses, 981 reuses
            (0.5, 0.5, 5, False, True),     # deviation equal to the threshold: 844 <, 981 <=
            (0.5, 0.50001, 5, True, True),
            (0.5, 0.4, 5, False, False),
            (1.0, 0.0, 5, False, True),
            (1.0, 0.5, 1, True, True),      # counters equal to the bound: both <=
            (1.0, 0.5, 0, False, False),
        ]
        for factor, threshold, max_skips, reuses_844, reuses_981 in cases:
            with self.subTest(factor=factor, threshold=threshold, max_skips=max_skips):
                self.assertEqual(self.decide_844(factor, threshold, max_skips)[0], reuses_844)
                self.assertEqual(self.decide_981(factor, threshold, max_skips)[0], reuses_981)

    def test_state_after_a_decision(self):
        reused, model = self.decide_844(0.5, 0.6, 5)
        self.assertTrue(reused)
        self.assertEqual(state_of(model), ([0.5, 0.0], [0.5, 1.0], [1, 0]))
        reused, model = self.decide_844(0.5, 0.4, 5)
        self.assertEqual(state_of(model), ([0, 0.0], [1.0, 1.0], [0, 0]))
        self.assertIs(type(model.accumulated_change[0]), int)

    def test_step_scale_int_then_float(self):
        # A fresh 981 state holds the integer 1, which an integer factor
        # keeps; a reset stores the float 1.0.
        reused, state = self.decide_981(1, 0.5, 5)
        self.assertEqual((state["step_scale"], type(state["step_scale"]), state["step_counter"]), (1, int, 1))
        reused, state = self.decide_981(1, 0.5, 0)
        self.assertEqual((state["step_scale"], type(state["step_scale"]), state["skip_step"]), (1.0, float, False))
        self.assertEqual(float(state["accumulated_change"]), 0.0)

    def test_missing_bound_fails_at_the_decision(self):
        t = Twin()
        t.call()
        e = raised(lambda: t.call(opts=options(max_consecutive_skips=None)), TypeError)
        self.assertEqual(entries(e, SOURCE), [("step_routine_844", 900)])
        self.assertEqual(t.model.call_index, 1)


class Passes844(unittest.TestCase):
    def test_marked_blocks_and_additions(self):
        t = Twin()
        t.model.skipped_blocks = {1}
        t.model.skipped_joint_blocks = {0}
        additions = {"paired_additions": [Tensor((1, 1, 4), [0.1, 0.2, 0.3, 0.4]),
                                          Tensor((1, 1, 4), [9.0] * 4), None],
                     "single_additions": [Tensor((1, 1, 4), [9.0] * 4), Tensor((1, 1, 4), [0.5, 0.1, 0.2, 0.3])]}
        out = t.call(block_additions=additions, opts=options(cache_enabled=False))
        self.assertEqual([b.calls for b in t.model.stream_blocks + t.model.joint_blocks], [1, 0, 1, 0, 1])
        t.model.call_index = 0
        self.assertTrue(close(out, t.plain(additions)))

    def test_missing_additions_key_and_short_additions(self):
        t = Twin()
        e = raised(lambda: t.call(block_additions={"single_additions": []}), TypeError)
        self.assertEqual(entries(e, SOURCE), [("step_routine_844", 942)])
        e = raised(lambda: t.call(block_additions={"paired_additions": []}), TypeError)
        self.assertEqual(entries(e, SOURCE), [("step_routine_844", 969)])
        self.assertFalse(any(r is not None for r in t.model.cached_residual))
        self.assertEqual(t.model.call_index, 0)
        t.call(block_additions={"paired_additions": [None], "single_additions": ()})
        self.assertEqual(t.model.call_index, 1)

    def test_replacements_and_adapters(self):
        t = Twin()
        seen = []

        def replacement(inputs, adapters):
            seen.append((list(inputs), list(adapters)))
            adapter = adapters["run_block"]
            kept.append(adapter)
            return adapter(inputs)

        kept = []
        replacements = {("double", 1): replacement, ("single", 1): replacement}
        out = t.call(opts=options(replacement_groups={"block_replacements": replacements}))
        self.assertEqual(seen, [(["main_states", "aux_states", "conditioning", "position_embedding", "block_options"],
                                 ["run_block"]),
                                (["main_states", "conditioning", "position_embedding", "block_options"],
                                 ["run_block"])])
        t.model.call_index = 0
        self.assertTrue(close(out, t.plain()))
        self.assertEqual([a.__qualname__ for a in kept], ["step_routine_844.<locals>.block_adapter"] * 2)
        # Kept, an adapter runs the block the routine held last.
        last = t.model.joint_blocks[-1]
        calls = last.calls
        kept[1]({"main_states": Tensor((2, 8, 4), [0.0] * 64), "conditioning": Tensor((2, 4), [0.0] * 8),
                 "position_embedding": Tensor((2, 4), [0.0] * 8)})
        self.assertEqual(last.calls, calls + 1)
        e = raised(lambda: kept[0]({}), KeyError)
        self.assertEqual(entries(e, SOURCE), [("step_routine_844.<locals>.block_adapter", 920)])
        e = raised(lambda: kept[0](), TypeError)
        self.assertEqual(entries(e, SOURCE), [("step_routine_844.<locals>.block_adapter", 918)])

    def test_a_replacement_of_the_first_pass_only(self):
        t = Twin()
        keep = {("double", 1): lambda inputs, adapters: {"main_states": inputs["main_states"],
                                                         "aux_states": inputs["aux_states"]}}
        t.call(opts=options(replacement_groups={"block_replacements": keep}))
        self.assertEqual([b.calls for b in t.model.stream_blocks + t.model.joint_blocks], [1, 0, 1, 1, 1])

    def test_failures_leave_the_model_usable(self):
        t = Twin()
        flat = Tensor((2, 15), [0.0] * 30)
        three = [lambda **kw: (1, 2, 3), t.model.stream_blocks[1], t.model.stream_blocks[2]]
        cases = [  # change of the call, exception, message part, entry
            (lambda: R844(t.model, flat, None, t.aux, None, t.step), ValueError, "three axes", 865),
            (lambda: R844(t.model, t.main, None, flat, None, t.step), ValueError, "three axes", 865),
            (lambda: t.call(opts=options(replacement_groups={"block_replacements": {("double", 0): lambda i, a: {}}})),
             KeyError, "aux_states", 932),
        ]
        for call, exc_type, message, line in cases:
            with self.subTest(line=line):
                e = raised(call, exc_type)
                self.assertIn(message, str(e))
                self.assertEqual(entries(e, SOURCE), [("step_routine_844", line)])
        self.assertEqual((t.model.cached_residual, t.model.call_index), ([None, None], 0))
        for attribute, line in (("stream_blocks", 911), ("joint_blocks", 948)):
            kept = getattr(t.model, attribute)
            delattr(t.model, attribute)
            self.assertEqual(entries(raised(t.call, AttributeError), SOURCE), [("step_routine_844", line)])
            setattr(t.model, attribute, kept)
        t.model.call_index = 0
        blocks = t.model.stream_blocks
        t.model.stream_blocks = three
        e = raised(t.call, ValueError)
        self.assertIn("expected 2 values but got more", str(e))
        self.assertEqual(entries(e, SOURCE), [("step_routine_844", 935)])
        t.model.stream_blocks = blocks
        out = t.call()
        t.model.call_index = 0
        self.assertTrue(close(out, t.plain()))


class Variants981(unittest.TestCase):
    def test_computed_step_is_the_models_own(self):
        s = Staged()
        self.assertTrue(close(s.call(options(step_index=0)), s.plain()))
        # without the key, the cache is on: the update counts the step
        s.call({k: v for k, v in options().items() if k != "cache_enabled"})
        self.assertEqual(s.model.branch_states[0]["step_counter"], 2)

    def test_states_per_variant_and_the_reuse_guard(self):
        s = Staged()
        out = s.call()  # a step that may be skipped, with nothing stored yet
        states = s.model.branch_states
        self.assertEqual(list(states), [0, 1])
        self.assertTrue(states[0]["skip_step"])
        self.assertIsNotNone(states[0]["cached_residual"])
        self.assertIsNone(states[1]["cached_residual"])
        self.assertEqual(s.model.block_calls, 3)
        residual = states[0]["cached_residual"]
        again = s.call()
        self.assertEqual(s.model.block_calls, 3)
        self.assertIs(states[0]["cached_residual"], residual)
        self.assertTrue(close(again, out))
        s.call(options(step_index=0))  # step 0 always computes
        self.assertEqual(s.model.block_calls, 6)
        self.assertIsNot(states[0]["cached_residual"], residual)
        s.call(options(variant_keys=[0, 2]))
        self.assertEqual(list(states), [0, 1, 2])
        self.assertEqual(float(states[2]["accumulated_change"]), 0.0)
        self.assertIsNot(states[2]["accumulated_change"], states[0]["accumulated_change"])

    def test_cache_off_computes_and_leaves_the_state(self):
        s = Staged()
        for step in range(3):
            s.call(options(cache_enabled=False, step_index=step, step_factors=None))
        self.assertEqual(s.model.block_calls, 9)
        state = s.model.branch_states[0]
        self.assertEqual((state["step_scale"], state["step_counter"], state["skip_step"]), (1, 0, False))

    def test_step_zero_as_a_float(self):
        s = Staged()
        s.call()
        s.call(options(step_index=0.0, step_factors={0: 1.0}))
        self.assertEqual(s.model.block_calls, 6)

    def test_failures(self):
        s = Staged()
        flat = Tensor((2, 2, 15), [0.0] * 60)
        cases = [  # call, exception, entries
            (lambda: R981(s.model, flat, 0.25, s.context, 0.5), ValueError, [("step_routine_981", 1001)]),
            (lambda: s.call(options(variant_keys=[])), IndexError, [("step_routine_981", 1050)]),
            (lambda: s.call(options(step_factors=[1.0])), IndexError,
             [("step_routine_981", 1067), ("step_routine_981.<locals>.update_cache_state", 1056)]),
            (lambda: s.call(options(max_consecutive_skips=None)), TypeError,
             [("step_routine_981", 1067), ("step_routine_981.<locals>.update_cache_state", 1060)]),
            (lambda: R981(s.model, s.image, 2 ** 1100, s.context, 0.5), OverflowError, [("step_routine_981", 1004)]),
        ]
        for call, exc_type, where in cases:
            with self.subTest(where=where):
                self.assertEqual(entries(raised(call, exc_type), SOURCE), where)
        # the join's look-up, after the fourth stage, at the line its call ends on
        with mock.patch.object(keepstep1, "multitensor", types.SimpleNamespace()):
            self.assertEqual(entries(raised(s.call, AttributeError), SOURCE), [("step_routine_981", 1041)])
        self.assertTrue(close(s.call(options(step_index=0)), s.plain()))


class Sampling(unittest.TestCase):
    """Whole runs through the set-up and the installed per-step function."""

    def run_kind(self, kind, model, inputs_of, steps):
        handle = mm.ModelHandle(model)
        keepstep1.multi_step_cache().setup_step_cache(handle, mm.cache_config(kind, 40))
        calls = []
        out = mm.sample(handle, inputs_of(model), mm.schedule_of(steps), on_step=lambda i, c: calls.append(c))
        plain = mm.ModelHandle(type(model)())
        reference = mm.sample(plain, inputs_of(plain.model), mm.schedule_of(steps))
        return calls, out, reference, plain.model.block_calls

    def test_kinds_of_both_routines(self):
        for kind, model, inputs_of, steps in [("duo-arc", twin.TwinStreamModel(), twin.TwinStreamInputs, 26),
                                              ("mosaic", staged.StagedModel(), staged.StagedInputs, 12)]:
            with self.subTest(kind):
                calls, out, reference, plain_calls = self.run_kind(kind, model, inputs_of, steps)
                per_step = plain_calls // steps
                self.assertTrue(set(calls) <= {0, per_step})
                self.assertEqual(calls[0], per_step)
                self.assertGreater(calls.count(0), steps // 3)
                self.assertLess(max(abs(a - b) for a, b in zip(out.data, reference.data)), 0.5)
                self.assertFalse(close(out, reference))

    def test_demonstration_runs_every_kind(self):
        import contextlib
        import io
        import demo_sampling
        self.assertEqual(list(demo_sampling.MULTI_KINDS), list(keepstep1.step_factor_table))
        for kind, family in demonstrated(demo_sampling.MULTI_KINDS).items():
            with self.subTest(kind):
                steps = demo_sampling.FIXED_STEPS.get(kind, 6)
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    demo_sampling.main(["--cache", "multi", "--percent", "60", "--kind", kind, "--steps", str(steps)])
                lines = out.getvalue().splitlines()
                self.assertIn("model kind %s (%s routine)" % (kind, family), lines[0])
                progress = [l for l in lines if l.startswith("step ")]
                self.assertEqual(len(progress), steps)
                reused = sum(l.endswith("reused") for l in progress)
                self.assertIn("steps reused       %d of %d" % (reused, steps), lines)
                self.assertTrue(any(l.startswith("block calls") for l in lines))
        with contextlib.redirect_stderr(io.StringIO()):
            self.assertRaises(SystemExit, demo_sampling.arguments, ["--cache", "multi", "--kind", "duo-arc",
                                                                    "--steps", "10"])


def demonstrated(kinds):
    """The kinds (kind: routine) the demonstration test runs: every one, or
    under memcheck the first of each routine. The kinds of one routine run
    its stand-in model through it alike and differ in their factor rows; the
    first ones take each path: factors halved or not, the pair check and the
    fixed step count, a model with and without an uncached step of its own,
    one call a step or two."""
    if not support.UNDER_MEMCHECK:
        return kinds
    first = {}
    for kind, routine in kinds.items():
        first.setdefault(routine, kind)
    return {kind: kinds[kind] for kind in first.values()}


class Leaks(support.LeakCheck):
    def test_both_routines_on_both_paths(self):
        t, s = Twin(), Staged()
        replacements = {"block_replacements": {("double", 0): lambda i, a: a["run_block"](i),
                                               ("single", 1): lambda i, a: a["run_block"](i)}}
        reuse = options(replacement_groups=replacements)
        compute = options(change_threshold=-1.0, replacement_groups=replacements)
        flat = Tensor((2, 15), [0.0] * 30)

        def steps_844(opts):
            t.model.call_index = 2
            R844(t.model, t.main, t.main_positions, t.aux, t.aux_positions, t.step, None, None, opts, None, extra=1)

        def failing():
            try:
                R844(t.model, flat, None, t.aux, None, t.step)
            except ValueError:
                pass
            try:
                s.call(options(step_factors=[1.0]))
            except IndexError:
                pass

        t.call()
        s.call()
        for fn, arg in [(steps_844, reuse), (steps_844, compute), (s.call, options()),
                        (s.call, options(change_threshold=-1.0))]:
            self.assertNoLeak(fn, arg, calls=100)
        self.assertNoLeak(failing, calls=100)


if __name__ == "__main__":
    unittest.main()
