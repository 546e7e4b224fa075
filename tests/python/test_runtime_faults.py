"""Faults of the runtime seen through the routines: a failing result of the
interpreter's API inside the keyword binding, comparisons that must
call the operator the source writes (`!=` is its own operator, not the
negation of `==`), and a method call that must find the callee as the
interpreter's does."""
import functools
import itertools
import unittest

import support
from support import entry_lines, raised

import first_provider
import keepslot
import keepstep1
import multimodel as mm
import stepmodel_canvas
from steptensor import Tensor

SOURCE = "keepstep1.py"


class SecondHashFails(str):
    """A keyword name whose hash works once (when the caller's dict is
    made) and raises from then on."""

    def __init__(self, text):
        self.hashes = 0

    def __hash__(self):
        self.hashes += 1
        if self.hashes > 1:
            raise LookupError("second hash")
        return str.__hash__(self)


class Unequal(int):
    """An int whose != is always true, whatever its == says."""

    def __ne__(self, other):
        return True


class NotUnequal(int):
    """An int whose != is always false."""

    def __ne__(self, other):
        return False


class Factors(list):
    """Step factors that note each index read: the cache gate is open
    exactly when a routine reads the factor of its step."""

    def __init__(self):
        super().__init__([1.0] * 16)
        self.read = []

    def __getitem__(self, index):
        self.read.append(index)
        return list.__getitem__(self, index)


def decision_options(step_index, factors):
    return {"cache_enabled": True, "change_threshold": 0.5, "max_consecutive_skips": 2, "step_factors": factors,
            "step_index": step_index}


def primary_step(opts, main=None):
    model = mm.PrimaryModel()
    i = mm.PrimaryInputs(model)
    return keepstep1.cached_forward_primary(model, i.main if main is None else main, i.main_positions, i.context,
                                            i.context_positions, Tensor((2,), [0.5, 0.5]), i.vector, None, None,
                                            opts, None)


def secondary_step(opts):
    model = mm.SecondaryModel()
    i = mm.SecondaryInputs(model)
    return keepstep1.cached_forward_secondary(model, i.main, i.main_positions, i.context, i.context_positions, None,
                                              Tensor((1,), [0.5]), i.vector, options=opts)


def canvas_args():
    i = stepmodel_canvas.make_inputs()
    return stepmodel_canvas.CanvasModel(), i["latent"], i["steps"], i["context"]


def canvas_step(opts):
    return keepstep1.step_routine_497(*canvas_args(), options=opts)


def call_with_failing_keyword(opts):
    # Called here, not through a helper taking **keywords: collecting them
    # there would hash the name a second time before the routine sees it.
    return keepstep1.step_routine_497(*canvas_args(), **{"options": opts, SecondHashFails("unknown"): 1})


class KeywordBinding(unittest.TestCase):
    def test_a_failing_hash_of_a_collected_keyword_propagates(self):
        e = raised(lambda: call_with_failing_keyword(decision_options(0, Factors())), LookupError)
        self.assertIs(type(e), LookupError)
        self.assertEqual(str(e), "second hash")
        self.assertEqual(entry_lines(e, SOURCE), [497])
        # Nothing is left pending: the next call binds and runs.
        args = canvas_args()
        out = keepstep1.step_routine_497(*args, options=decision_options(0, Factors()), unknown=1)
        self.assertEqual(out.dims, args[1].dims)


class NotEqualGates(unittest.TestCase):
    def test_each_gate_calls_not_equal(self):
        cases = [  # routine, step index, gate open (source: cache_enabled and index != 0 [and index != 11])
            ("primary", Unequal(0), True),
            ("primary", Unequal(11), True),
            ("primary", NotUnequal(5), False),
            ("primary", 5, True),
            ("secondary", Unequal(0), True),
            ("secondary", NotUnequal(5), False),
            ("497", Unequal(0), True),
            ("497", NotUnequal(5), False),
            ("497", 0.0, False),
        ]
        steps = {"primary": primary_step, "secondary": secondary_step, "497": canvas_step}
        for routine, index, gate_open in cases:
            with self.subTest(routine=routine, index=index, kind=type(index).__name__):
                factors = Factors()
                steps[routine](decision_options(index, factors))
                self.assertEqual(factors.read, [index] if gate_open else [])

    def test_rank_check_of_the_primary_routine_calls_not_equal(self):
        model = mm.PrimaryModel()
        main = mm.PrimaryInputs(model).main

        class Ranked(Tensor):
            def __init__(self, rank):
                super().__init__(main.dims, list(main.data), main.kind)
                self.reported = rank

            @property
            def rank(self):
                return self.reported

        e = raised(lambda: primary_step({}, main=Ranked(Unequal(3))), ValueError)
        self.assertEqual(entry_lines(e, SOURCE), [206])
        # A rank that is not unequal to 3 passes, whatever its value.
        self.assertEqual(primary_step({}, main=Ranked(NotUnequal(2))).dims, main.dims)


class HandlerMethodCall(unittest.TestCase):
    """keepslot's dispatch calls handler.dispatch(payload, subject): the
    callee gets what the same call in Python code gives it, whatever the
    class holds under the name."""

    def test_each_kind_of_class_attribute_is_called_as_python_calls_it(self):
        seen = []

        def record(*args):
            seen.append(args)

        class Recorder:
            def __call__(self, *args):
                seen.append(args)

        held = {  # what the handler's class holds as `dispatch`
            "function": record,
            "callable instance": Recorder(),  # no descriptor: called without the handler
            "builtin": len,  # dispatch = len: handler.dispatch(p, s) is len(p, s)
            "partial": functools.partial(record),
            "staticmethod": staticmethod(record),
            "classmethod": classmethod(record),
        }

        def python_dispatch(handler, payload, subject):
            handler.dispatch(payload, subject)

        saved = first_provider.handler
        self.addCleanup(setattr, first_provider, "handler", saved)
        record_object, subject = keepslot.keepslot_record(), keepslot_subject()
        # Handlers with no instance dict, and with one holding another name.
        for (label, attribute), own_dict in itertools.product(held.items(), (False, True)):
            handler = type("Handler", (), {"dispatch": attribute})()
            if own_dict:
                handler.label = label
            names = {id(handler): "handler", id(type(handler)): "class", id(subject): "subject"}

            def outcome(call):
                seen.clear()
                try:
                    call()
                except TypeError as e:
                    return ["TypeError", str(e)]
                return [[names.get(id(a), a) for a in args] for args in seen]

            first_provider.handler = handler
            expected = outcome(lambda: python_dispatch(handler, "payload", subject))
            # Twice: the second call goes through what the first kept.
            for attempt in (1, 2):
                with self.subTest(label, own_dict=own_dict, attempt=attempt):
                    self.assertEqual(outcome(lambda: record_object.dispatch("payload", subject)), expected)
        # An entry of the instance comes before the class's function.
        handler = type("Handler", (), {"dispatch": lambda *args: seen.append(("class",) + args)})()
        handler.dispatch = record
        first_provider.handler = handler
        seen.clear()
        record_object.dispatch("payload", subject)
        self.assertEqual(seen, [("payload", subject)])


def keepslot_subject():
    """A subject whose kind the primary provider serves."""
    subject = type("Subject", (), {})()
    subject.kind = next(iter(keepslot.primary_kinds))
    return subject


class Leaks(support.LeakCheck):
    def test_failing_keyword_binding(self):
        opts = decision_options(0, Factors())

        def failing():
            try:
                call_with_failing_keyword(opts)
            except LookupError:
                pass

        self.assertNoLeak(failing, calls=200)


if __name__ == "__main__":
    unittest.main()
