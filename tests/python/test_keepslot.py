"""The record module: its namespace, its class and the dispatch method."""
import gc
import inspect
import sys
import unittest
import warnings

import support

import first_provider
import second_provider
import keepslot
from host_recording import RecordingHandler, Subject


class ProviderState(unittest.TestCase):
    """Puts the host providers back after each test."""

    def setUp(self):
        self.saved = (first_provider.primary_kinds, first_provider.handler,
                      second_provider.secondary_kinds, second_provider.handler,
                      first_provider.get_primary_handler, second_provider.get_secondary_handler)
        self.primary = first_provider.handler = RecordingHandler("primary")
        self.secondary = second_provider.handler = RecordingHandler("secondary")
        self.record = keepslot.keepslot_record()

    def tearDown(self):
        (first_provider.primary_kinds, first_provider.handler,
         second_provider.secondary_kinds, second_provider.handler,
         first_provider.get_primary_handler, second_provider.get_secondary_handler) = self.saved
        for name in ("primary_kinds", "secondary_kinds", "get_primary_handler", "get_secondary_handler"):
            keepslot.__dict__[name] = getattr(first_provider if "primary" in name else second_provider, name)


class ModuleShape(unittest.TestCase):
    def test_namespace_holds_the_imported_names_and_the_class(self):
        ns = vars(keepslot)
        self.assertIs(ns["RecordBase"], sys.modules["record_base_provider"].RecordBase)
        self.assertIs(ns["get_primary_handler"], first_provider.get_primary_handler)
        self.assertIs(ns["secondary_kinds"], second_provider.secondary_kinds)
        self.assertEqual(ns["final_module_dict"], {})
        self.assertTrue(issubclass(keepslot.keepslot_record, ns["RecordBase"]))

    def test_class_has_only_dispatch_of_its_own(self):
        cls = keepslot.keepslot_record
        own = set(vars(cls)) - {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}
        self.assertEqual(own, {"dispatch"})
        self.assertEqual(cls.__qualname__, "keepslot_record")
        self.assertEqual(cls.__module__, "keepslot")

    def test_dispatch_metadata(self):
        fn = keepslot.keepslot_record.dispatch
        self.assertEqual(fn.__name__, "dispatch")
        self.assertEqual(fn.__qualname__, "keepslot_record.dispatch")
        self.assertEqual(fn.__module__, "keepslot")
        self.assertIs(fn.__globals__, vars(keepslot))
        self.assertIsNone(fn.__defaults__)
        self.assertIsNone(fn.__kwdefaults__)
        self.assertIsNone(fn.__closure__)
        self.assertEqual(fn.__annotations__, {})
        code = fn.__code__
        self.assertEqual((code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount), (3, 0, 0))
        self.assertEqual(code.co_varnames, ("self", "payload", "subject", "kind_value", "handler"))
        self.assertEqual(code.co_firstlineno, 9)
        self.assertEqual(code.co_flags & ~inspect.CO_NOFREE, inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS)
        self.assertEqual(str(inspect.signature(fn)), "(self, payload, subject)")

    def test_function_type_cannot_be_instantiated_and_binds_to_instances(self):
        fn = keepslot.keepslot_record.dispatch
        with self.assertRaises(TypeError):
            type(fn)()
        record = keepslot.keepslot_record()
        self.assertIs(record.dispatch.__func__, fn)
        self.assertIs(fn.bind_to(record).__self__, record)
        self.assertTrue(issubclass(type(type(fn)), type))

    def test_assigning_defaults_warns_and_leaves_calls_unchanged(self):
        fn = keepslot.keepslot_record.dispatch
        with self.assertWarns(RuntimeWarning):
            fn.__defaults__ = (1, 2)
        try:
            with self.assertRaises(TypeError):
                fn(None)
        finally:
            with self.assertWarns(RuntimeWarning):
                fn.__defaults__ = None

    def test_attribute_assignments(self):
        fn = keepslot.keepslot_record.dispatch
        kept = {name: getattr(fn, name) for name in ("__name__", "__qualname__", "__defaults__", "__annotations__")}
        annotations = {"payload": int}
        # (attribute, assignment, what the attribute reads afterwards: the
        # value kept, or TypeError and the attribute unchanged)
        cases = [
            ("__name__", lambda: setattr(fn, "__name__", 5), TypeError),
            ("__name__", lambda: delattr(fn, "__name__"), TypeError),
            ("__qualname__", lambda: setattr(fn, "__qualname__", b"dispatch"), TypeError),
            ("__defaults__", lambda: setattr(fn, "__defaults__", [1]), TypeError),
            ("__name__", lambda: setattr(fn, "__name__", "renamed"), "renamed"),
            ("__qualname__", lambda: setattr(fn, "__qualname__", "other.renamed"), "other.renamed"),
            ("__annotations__", lambda: setattr(fn, "__annotations__", annotations), annotations),
            ("__annotations__", lambda: setattr(fn, "__annotations__", None), {}),
            ("__annotations__", lambda: delattr(fn, "__annotations__"), {}),
        ]
        try:
            for name, change, expected in cases:
                with self.subTest(name=name, expected=expected), warnings.catch_warnings():
                    # A refused assignment warns of nothing.
                    warnings.simplefilter("error")
                    if expected is TypeError:
                        self.assertRaises(TypeError, change)
                        self.assertEqual(getattr(fn, name), kept[name])
                        continue
                    change()
                    self.assertEqual(getattr(fn, name), expected)
                    # The value kept, or the one dict made for the next reads.
                    self.assertIs(getattr(fn, name), getattr(fn, name))
                    if expected is annotations:
                        self.assertIs(fn.__annotations__, annotations)
        finally:
            fn.__name__, fn.__qualname__ = kept["__name__"], kept["__qualname__"]
            fn.__annotations__ = kept["__annotations__"]

    def test_repr_shows_the_qualified_name(self):
        fn = keepslot.keepslot_record.dispatch
        self.assertEqual(repr(fn), f"<compiled function keepslot_record.dispatch at {id(fn):#x}>")
        fn.__qualname__ = "elsewhere.dispatch"
        try:
            self.assertEqual(repr(fn), f"<compiled function elsewhere.dispatch at {id(fn):#x}>")
        finally:
            fn.__qualname__ = "keepslot_record.dispatch"


class Dispatch(ProviderState):
    def test_routing_table(self):
        # (kind, primary kinds, secondary kinds) -> which handler is called
        cases = [
            ("image", {"image"}, [], "primary"),
            ("audio", {"image"}, ["audio"], "secondary"),
            ("both", {"both"}, ["both"], "primary"),
            ("other", {"image"}, ["audio"], None),
        ]
        for kind, primary, secondary, chosen in cases:
            with self.subTest(kind=kind):
                keepslot.primary_kinds, keepslot.secondary_kinds = primary, secondary
                self.primary.calls.clear()
                self.secondary.calls.clear()
                subject = Subject(kind)
                self.assertIsNone(self.record.dispatch("payload", subject))
                calls = {"primary": self.primary.calls, "secondary": self.secondary.calls}
                for label, made in calls.items():
                    self.assertEqual(made, [("payload", subject)] if label == chosen else [])

    def test_only_the_primary_getter_runs_for_a_kind_in_both(self):
        asked = []
        keepslot.primary_kinds = keepslot.secondary_kinds = {"k"}
        keepslot.get_primary_handler = lambda: asked.append("primary") or self.primary
        keepslot.get_secondary_handler = lambda: asked.append("secondary") or self.secondary
        self.record.dispatch(1, Subject("k"))
        self.assertEqual(asked, ["primary"])

    def test_falsy_handlers_forward_nothing(self):
        class Falsy(RecordingHandler):
            def __bool__(self):
                return False

        keepslot.primary_kinds = {"k"}
        for handler in (None, False, 0, Falsy("f")):
            with self.subTest(handler=handler):
                keepslot.get_primary_handler = lambda h=handler: h
                self.assertIsNone(self.record.dispatch(1, Subject("k")))
                if isinstance(handler, RecordingHandler):
                    self.assertEqual(handler.calls, [])

    def test_getter_is_asked_on_every_call(self):
        keepslot.primary_kinds = {"k"}
        handlers = [RecordingHandler("a"), RecordingHandler("b")]
        keepslot.get_primary_handler = lambda: handlers.pop(0)
        first, second = handlers
        self.record.dispatch(1, Subject("k"))
        self.record.dispatch(2, Subject("k"))
        self.assertEqual([c[0] for c in first.calls + second.calls], [1, 2])

    def test_bound_method_getter(self):
        keepslot.primary_kinds = {"k"}
        owner = RecordingHandler("owner")

        class Getter:
            def get(self):
                return owner

        keepslot.get_primary_handler = Getter().get
        self.record.dispatch("p", Subject("k"))
        self.assertEqual(len(owner.calls), 1)

    def test_new_global_value_is_seen_after_namespace_change(self):
        keepslot.primary_kinds = set()
        subject = Subject("fresh")
        self.record.dispatch(1, subject)
        self.assertEqual(self.primary.calls, [])
        keepslot.primary_kinds = {"fresh"}
        self.record.dispatch(1, subject)
        self.assertEqual(self.primary.calls, [(1, subject)])

    def test_keyword_and_positional_calls_bind_alike(self):
        keepslot.primary_kinds = {"k"}
        subject = Subject("k")
        fn = keepslot.keepslot_record.dispatch
        calls = [
            lambda: fn(self.record, "p", subject),
            lambda: fn(self.record, "p", subject=subject),
            lambda: fn(self.record, payload="p", subject=subject),
            lambda: fn(subject=subject, payload="p", self=self.record),
            lambda: self.record.dispatch(subject=subject, payload="p"),
        ]
        for call in calls:
            self.primary.calls.clear()
            self.assertIsNone(call())
            self.assertEqual(self.primary.calls, [("p", subject)])


class Failures(ProviderState):
    def check(self, call, exc_type, line, message=None):
        caught = support.raised(call, exc_type)
        self.assertEqual(support.entries(caught, "keepslot.py"), [("keepslot_record.dispatch", line)])
        if message is not None:
            self.assertIn(message, str(caught))
        return caught

    def test_argument_errors_at_the_definition_line(self):
        fn = keepslot.keepslot_record.dispatch
        r = self.record
        s = Subject("k")
        cases = [
            (lambda: fn(r, 1, s, 4), "dispatch() accepts exactly 3 positional arguments, but 4 were passed"),
            (lambda: fn(r, 1), "dispatch() accepts exactly 3 positional arguments, but 2 were passed"),
            (lambda: fn(), "dispatch() accepts exactly 3 positional arguments, but 0 were passed"),
            (lambda: fn(r, 1, payload=2), "dispatch() received more than one value for argument 'payload'"),
            (lambda: fn(r, 1, s, subject=s), "dispatch() received more than one value for argument 'subject'"),
            (lambda: fn(r, 1, s, extra=1), "dispatch() has no parameter named 'extra'"),
            (lambda: fn(r, subject=s), "dispatch() accepts exactly 3 positional arguments, but 1 was passed"),
            (lambda: fn(payload=1, subject=s), "dispatch() accepts exactly 3 positional arguments, but 0 were passed"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                exc = self.check(call, TypeError, 9)
                self.assertEqual(str(exc), message)
        self.assertEqual(self.primary.calls + self.secondary.calls, [])

    def test_failures_are_reported_at_their_lines(self):
        class Broken:
            def __contains__(self, item):
                raise ValueError("membership")

            def __bool__(self):
                raise ValueError("truth")

        def raising():
            raise KeyError("getter")

        s = Subject("k")
        cases = [
            ("no kind", {}, lambda: self.record.dispatch(1, object()), AttributeError, 10),
            ("primary membership", {"primary_kinds": Broken()}, None, ValueError, 13),
            ("primary getter", {"primary_kinds": {"k"}, "get_primary_handler": raising}, None, KeyError, 14),
            ("secondary membership", {"primary_kinds": (), "secondary_kinds": Broken()}, None, ValueError, 15),
            ("secondary getter", {"primary_kinds": (), "secondary_kinds": ["k"],
                                  "get_secondary_handler": raising}, None, KeyError, 16),
            ("truth test", {"primary_kinds": {"k"}, "get_primary_handler": lambda: Broken()}, None, ValueError, 18),
            ("no dispatch", {"primary_kinds": {"k"}, "get_primary_handler": object}, None, AttributeError, 19),
        ]
        for label, globals_, call, exc_type, line in cases:
            with self.subTest(label):
                vars(keepslot).update(globals_)
                self.check(call or (lambda: self.record.dispatch(1, s)), exc_type, line)
                self.tearDown()
                self.setUp()

    def test_missing_global_raises_name_error(self):
        del keepslot.primary_kinds
        self.check(lambda: self.record.dispatch(1, Subject("k")), NameError, 13, "primary_kinds")

    def test_builtin_is_found_when_the_namespace_lacks_the_name(self):
        import builtins
        del keepslot.primary_kinds
        builtins.primary_kinds = {"k"}
        try:
            self.record.dispatch(1, Subject("k"))
        finally:
            del builtins.primary_kinds
        self.assertEqual(len(self.primary.calls), 1)

    def test_a_change_of_the_builtins_is_seen_by_a_name_found_there(self):
        import builtins
        del keepslot.primary_kinds
        builtins.primary_kinds = {"k"}
        try:
            self.record.dispatch(1, Subject("k"))
            builtins.primary_kinds = set()
            self.record.dispatch(1, Subject("k"))
            del builtins.primary_kinds
            self.check(lambda: self.record.dispatch(1, Subject("k")), NameError, 13, "primary_kinds")
        finally:
            builtins.__dict__.pop("primary_kinds", None)
        self.assertEqual(len(self.primary.calls), 1)

    def test_two_failures_at_one_line_share_the_code_object(self):
        codes = []
        for _ in range(2):
            try:
                self.record.dispatch(1, object())
            except AttributeError as e:
                tb = e.__traceback__
                while tb.tb_next is not None:
                    tb = tb.tb_next
                codes.append(tb.tb_frame.f_code)
                self.assertEqual((tb.tb_frame.f_code.co_name, tb.tb_lineno), ("keepslot_record.dispatch", 10))
                self.assertIs(tb.tb_frame.f_globals, vars(keepslot))
        self.assertIs(codes[0], codes[1])

    def test_handler_result_is_dropped_and_exceptions_propagate(self):
        keepslot.primary_kinds = {"k"}
        self.primary.result = "ignored"
        self.assertIsNone(self.record.dispatch(1, Subject("k")))

        def fails(payload, subject):
            raise RuntimeError("from handler")

        self.primary.dispatch = fails
        self.check(lambda: self.record.dispatch(1, Subject("k")), RuntimeError, 19, "from handler")
        # still usable afterwards
        del self.primary.dispatch
        self.assertIsNone(self.record.dispatch(1, Subject("k")))


class Leaks(support.LeakCheck, ProviderState):
    def test_success_and_failure_paths_keep_counts(self):
        keepslot.primary_kinds = {"k"}
        payload, subject, bad = object(), Subject("k"), object()
        self.primary.dispatch = lambda p, s: None

        def mixed(record, payload, subject, bad):
            record.dispatch(payload, subject)
            record.dispatch(subject=subject, payload=payload)
            for call in (lambda: record.dispatch(payload, bad),
                         lambda: record.dispatch(payload, subject, bad),
                         lambda: record.dispatch(payload, subject=subject, nope=bad)):
                try:
                    call()
                except (AttributeError, TypeError):
                    pass

        self.assertNoLeak(mixed, self.record, payload, subject, bad, calls=3000)
        gc.collect()


if __name__ == "__main__":
    unittest.main()
