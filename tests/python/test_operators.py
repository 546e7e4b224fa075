"""The operator modules gridtimes, brazework and scalefold, and what the four
operator shared objects show to the outside."""
import contextlib
import gc
import io
import sys
import unittest
import weakref
from types import SimpleNamespace

import support
from support import entries, raised

import brazework
import flag_module
import fusion_module
import gridtimes
import hook_module
import kinds_module
import prepare_module
import scalefold
from hook_module import hook_registrar
from operator_recording import Component, Entry, EntryTable, Model, ScaleTarget


def owner_path(owner):
    """A stand-in for flag_module whose flag path leads to `owner`."""
    return SimpleNamespace(path_first=SimpleNamespace(path_second=SimpleNamespace(path_third=owner)))


class SharedObjects(unittest.TestCase):
    def test_one_export_and_no_names_in_plain_text(self):
        names = {
            "attention": ["attention_operator", "attention_forward", "kernel_package", "regroup_to",
                          "is not installed", "BSHD"],
            "gridtimes": ["gridtimes_override", "toggle_flag", "path_second", "flag_owner has no"],
            "brazework": ["fusion_pass_apply", "fuse_components", "first_group.", "could not fuse"],
            "scalefold": ["apply_scale_table", "kind_to_replace", "{}.scale_weight", "per_tensor_scale"],
        }
        for module, texts in names.items():
            with self.subTest(module):
                path = support.module_file(module)
                self.assertEqual(support.exported_symbols(path), ["PyInit_" + module])
                data = support.alloc_section_bytes(path)
                self.assertIn(("PyInit_" + module).encode(), data)
                self.assertEqual([t for t in texts if t.encode() in data], [])

    def test_missing_builtins_fail_the_import_at_line_1(self):
        cases = [("brazework", "print"), ("brazework", "enumerate"), ("attention", "print"), ("attention", "map")]
        for module, builtin in cases:
            with self.subTest(module=module, builtin=builtin):
                failure = support.fresh_import(module, "import builtins\nbuiltins.__dict__.pop(%r)" % builtin)
                self.assertEqual((failure["error"], failure["message"], failure["entries"], failure["in_modules"]),
                                 ("NameError", "name '%s' is not defined" % builtin, [("<module>", 1)], False))


    def test_a_blocked_module_fails_the_import_at_its_line(self):
        failure = support.fresh_import("scalefold", 'sys.modules["kinds_module"] = None')
        self.assertEqual((failure["error"], failure["entries"]), ("ModuleNotFoundError", [("<module>", 3)]))


class GridtimesState(unittest.TestCase):
    def setUp(self):
        self.owner = flag_module.path_first.path_second.path_third
        self.owner.toggle_flag = False
        self.registrar = hook_registrar()
        self.install = gridtimes.gridtimes_override().gridtimes_override_install

    def tearDown(self):
        self.owner.toggle_flag = False
        gridtimes.flag_module = flag_module
        gridtimes.hook_kinds = hook_module.hook_kinds


class Gridtimes(GridtimesState):
    def test_both_callbacks_are_registered_whatever_the_flag_holds(self):
        for start in (False, None, "anything"):
            with self.subTest(start=start):
                self.owner.toggle_flag = start
                registrar = hook_registrar()
                self.assertIsNone(self.install(registrar, None))
                self.assertEqual([kind for kind, _ in registrar.hooks], ["before_run", "after_run"])
                (_, set_true), (_, set_false) = registrar.hooks
                self.assertEqual(set_true.__qualname__,
                                 "gridtimes_override.gridtimes_override_install.<locals>.set_flag_true")
                self.assertIsNone(set_true.__closure__)
                self.assertEqual(self.owner.toggle_flag, start)
                self.assertIsNone(set_true(None))
                self.assertIs(self.owner.toggle_flag, True)
                self.assertIsNone(set_false(registrar="anything"))
                self.assertIs(self.owner.toggle_flag, False)

    def test_a_callback_in_a_cycle_through_its_texts_is_collected(self):
        class Text(str):
            pass

        for field in ("__doc__", "__name__", "__qualname__"):
            with self.subTest(field):
                registrar = hook_registrar()
                self.install(registrar, None)
                callback = registrar.hooks[0][1]
                text = Text("callback")
                text.owner = callback
                setattr(callback, field, text)
                alive = weakref.ref(callback)
                del registrar, callback, text
                gc.collect()
                self.assertIsNone(alive())

    def test_self_and_extra_argument_are_not_read(self):
        gridtimes.gridtimes_override.gridtimes_override_install(self=None, registrar=self.registrar,
                                                                extra_argument=None)
        self.assertEqual(len(self.registrar.hooks), 2)

    def test_a_missing_flag_raises_and_registers_nothing(self):
        del self.owner.toggle_flag
        try:
            exc = raised(lambda: self.install(self.registrar, None), RuntimeError)
        finally:
            self.owner.toggle_flag = False
        self.assertEqual(str(exc), "the flag owner has no toggle_flag attribute, "
                                   "so the matrix-multiplication override cannot be switched")
        self.assertEqual(entries(exc, "gridtimes.py"), [("gridtimes_override.gridtimes_override_install", 19)])
        self.assertEqual(self.registrar.hooks, [])

    def test_callbacks_follow_a_rebinding_of_flag_module(self):
        self.install(self.registrar, None)
        other = SimpleNamespace(toggle_flag=False)
        gridtimes.flag_module = owner_path(other)
        self.registrar.hooks[0][1](None)
        self.assertIs(other.toggle_flag, True)
        self.assertIs(self.owner.toggle_flag, False)

    def test_failures_report_their_lines(self):
        class Guarded:
            @property
            def toggle_flag(self):
                raise ValueError("guarded")

        class NoHooks:
            pass

        cases = [
            ("flag getter raises", {"flag_module": owner_path(Guarded())}, self.registrar, ValueError, 15, 0),
            ("flag path broken", {"flag_module": SimpleNamespace()}, self.registrar, AttributeError, 15, 0),
            ("no add_hook", {}, NoHooks(), AttributeError, 16, 0),
            ("second kind missing", {"hook_kinds": SimpleNamespace(true_hook_kind="t")}, self.registrar,
             AttributeError, 17, 1),
        ]
        for label, globals_, registrar, exc_type, line, registered in cases:
            with self.subTest(label):
                vars(gridtimes).update(globals_)
                exc = raised(lambda: self.install(registrar, None), exc_type)
                self.assertEqual(entries(exc, "gridtimes.py"), [("gridtimes_override.gridtimes_override_install", line)])
                self.assertEqual(len(self.registrar.hooks), registered)
                self.tearDown()

    def test_argument_errors_at_the_definition_lines(self):
        self.install(self.registrar, None)
        (_, set_true), (_, set_false) = self.registrar.hooks
        self.registrar.hooks.clear()
        cases = [
            (lambda: self.install(self.registrar), "gridtimes_override.gridtimes_override_install", 9),
            (lambda: self.install(self.registrar, 1, 2), "gridtimes_override.gridtimes_override_install", 9),
            (lambda: self.install(self.registrar, other=1), "gridtimes_override.gridtimes_override_install", 9),
            (lambda: set_true(), "gridtimes_override.gridtimes_override_install.<locals>.set_flag_true", 10),
            (lambda: set_true(1, 2), "gridtimes_override.gridtimes_override_install.<locals>.set_flag_true", 10),
            (lambda: set_false(flag=1), "gridtimes_override.gridtimes_override_install.<locals>.set_flag_false", 12),
        ]
        for call, name, line in cases:
            with self.subTest(name=name, line=line):
                exc = raised(call, TypeError)
                self.assertEqual(entries(exc, "gridtimes.py"), [(name, line)])
        self.assertEqual(self.registrar.hooks, [])
        self.assertIs(self.owner.toggle_flag, False)


class BrazeworkState(unittest.TestCase):
    def setUp(self):
        fusion_module.calls, fusion_module.last_call, fusion_module.failure = 0, None, None
        prepare_module.calls = 0
        self.fusion = brazework.fusion_pass()

    def tearDown(self):
        fusion_module.failure = None
        brazework.prepare_fusion = prepare_module.prepare_fusion

    def apply(self, component):
        """Runs the pass; returns (the names handed over, what it printed)."""
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertIsNone(self.fusion.fusion_pass_apply(Model(component), None))
        return dict(fusion_module.last_call)["names_keyword"], out.getvalue()


class Unread(Component):
    """second_group must not even be read."""

    @property
    def second_group(self):
        raise AssertionError("second_group was read")


class Brazework(BrazeworkState):
    def test_the_first_present_group_names_the_members(self):
        cases = [
            ("no group", Component(), []),
            ("all None", Component(first_group=None, second_group=None, third_group=None, fourth_group=None), []),
            ("first before second", Unread(first_group=["a", "b", "c"]),
             ["first_group.0", "first_group.1", "first_group.2"]),
            ("None counts as absent", Component(first_group=None, second_group=("x",), third_group=[1]),
             ["second_group.0"]),
            ("third, empty", Component(third_group=[], fourth_group=[1]), []),
            ("fourth, any iterable", Component(fourth_group=iter("pq")), ["fourth_group.0", "fourth_group.1"]),
        ]
        for label, component, names in cases:
            with self.subTest(label):
                self.assertEqual(self.apply(component), (names, ""))

    def test_the_fusion_call(self):
        model = Model(Component(first_group=[0]))
        brazework.fusion_pass.fusion_pass_apply(model=model, pass_argument=None, self=None)
        self.assertEqual(fusion_module.last_call, [
            ("model_keyword", model), ("names_keyword", ["first_group.0"]), ("mode_keyword", "fuse_all"),
            ("kind_keyword", "linear_chain"), ("first_switch", False), ("second_switch", False)])
        self.assertEqual(model.asked, ["core_network"])
        self.assertEqual((fusion_module.calls, prepare_module.calls), (1, 1))

    def test_failures_in_the_block_give_one_notice_and_the_same_exception(self):
        class Guarded(Component):
            @property
            def second_group(self):
                raise ValueError("guarded")

        class Failing:
            def __iter__(self):
                yield 1
                raise KeyError("member")

        error = LookupError("fusion failed")
        cases = [
            ("fusion raises", Component(first_group=[1]), error, LookupError, 28),
            ("group getter raises", Guarded(), None, ValueError, 18),
            ("iteration raises", Component(third_group=Failing()), None, KeyError, 22),
        ]
        for label, component, failure, exc_type, line in cases:
            with self.subTest(label):
                fusion_module.failure = failure
                out = io.StringIO()
                try:
                    raise OSError("handled outside")
                except OSError as outer:
                    with contextlib.redirect_stdout(out):
                        exc = raised(lambda: self.fusion.fusion_pass_apply(Model(component), None), exc_type)
                    self.assertIs(sys.exc_info()[1], outer)
                if failure is not None:
                    self.assertIs(exc, failure)
                self.assertEqual(out.getvalue(),
                                 "fusion_pass could not fuse the component's members; the error follows\n")
                self.assertEqual(entries(exc, "brazework.py"), [("fusion_pass.fusion_pass_apply", 31), ("fusion_pass.fusion_pass_apply", line)])

    def test_failures_before_the_block_give_no_notice(self):
        def fails():
            raise RuntimeError("prepare")

        class NoComponents:
            pass

        saved = fusion_module.fuse_components
        cases = [
            ("no fuse_components", lambda: delattr(fusion_module, "fuse_components"), Model(Component()),
             ImportError, 9),
            ("no get_component", lambda: None, NoComponents(), AttributeError, 10),
            ("prepare fails", lambda: setattr(brazework, "prepare_fusion", fails), Model(Component()),
             RuntimeError, 11),
        ]
        for label, arrange, model, exc_type, line in cases:
            with self.subTest(label):
                arrange()
                out = io.StringIO()
                try:
                    with contextlib.redirect_stdout(out):
                        exc = raised(lambda: self.fusion.fusion_pass_apply(model, None), exc_type)
                finally:
                    fusion_module.fuse_components = saved
                    self.tearDown()
                self.assertEqual(entries(exc, "brazework.py"), [("fusion_pass.fusion_pass_apply", line)])
                self.assertEqual((out.getvalue(), fusion_module.calls), ("", 0))

    def test_argument_errors_at_the_definition_line(self):
        model = Model(Component())
        for call in (lambda: self.fusion.fusion_pass_apply(model), lambda: self.fusion.fusion_pass_apply(model, 1, 2),
                     lambda: self.fusion.fusion_pass_apply(model, 1, model=model)):
            exc = raised(call, TypeError)
            self.assertEqual(entries(exc, "brazework.py"), [("fusion_pass.fusion_pass_apply", 8)])
        self.assertEqual((model.asked, prepare_module.calls, fusion_module.calls), ([], 0, 0))


class Scalefold(unittest.TestCase):
    KEY = "layer.scale_weight"
    FALLBACK = "*.scale_weight"

    def apply(self, entries_, key_base="layer", target=None):
        table = EntryTable(entries_)
        target = target or ScaleTarget()
        self.assertIsNone(scalefold.apply_scale_table(key_base, table, target))
        return table, target

    def test_key_branch_kind_and_dimension_flag(self):
        # The flag is False exactly when the entry has two dimensions.
        dimension_flags = [(2, False), (2.0, False), (1, True), (3, True), (2.5, True), (None, True), (True, True)]
        kinds = [(kinds_module.kind_to_replace, kinds_module.replacement_kind), ("float16", "float16")]
        for kind, stored in kinds:
            for dimensions, flag in dimension_flags:
                with self.subTest(kind=kind, dimensions=dimensions):
                    entry = Entry(kind, dimensions)
                    table, target = self.apply({self.KEY: entry, self.FALLBACK: Entry("unused", 2)})
                    self.assertEqual((target.stored_kind, target.flag_map), (stored, {"per_tensor_scale": flag}))
                    self.assertEqual((table.fetched, entry.asked), ([self.KEY], 1))

    def test_fallback_and_neither(self):
        table, target = self.apply({self.FALLBACK: Entry("unused", 2)})
        self.assertEqual((target.stored_kind, target.flag_map, table.fetched),
                         (kinds_module.replacement_kind, {"per_tensor_scale": True}, []))
        table, target = self.apply({"other.scale_weight": Entry("unused", 2)})
        self.assertEqual((vars(target), table.fetched), ({"flag_map": {}}, []))

    def test_outside_text_is_never_a_format_string(self):
        key_base = "{0.__class__}{}"
        table, target = self.apply({key_base + ".scale_weight": Entry("float16", 2)}, key_base)
        self.assertEqual(table.fetched, [key_base + ".scale_weight"])

    def test_the_kind_read_back_from_the_target_decides(self):
        class Aliasing(ScaleTarget):
            @property
            def stored_kind(self):
                return kinds_module.kind_to_replace if self._kind == "alias" else self._kind

            @stored_kind.setter
            def stored_kind(self, value):
                self._kind = value

        _, target = self.apply({self.KEY: Entry("alias", 1)}, target=Aliasing())
        self.assertEqual(target._kind, kinds_module.replacement_kind)

    def test_failures_report_their_lines(self):
        class Unformattable:
            def __format__(self, spec):
                raise ValueError("format")

        class Refusing(EntryTable):
            def __init__(self, refused):
                super().__init__({})
                self.refused = refused

            def __contains__(self, key):
                if key == self.refused:
                    raise TypeError("membership")
                return key == self.refused + "!"

        class NoFlags:
            pass

        class Dimensionless(Entry):
            def dimension_count(self):
                raise ArithmeticError("dimensions")

        kinds = SimpleNamespace()
        key, fallback = self.KEY, self.FALLBACK
        cases = [
            ("key_base", (Unformattable(), EntryTable({}), ScaleTarget()), {}, ValueError, 6),
            ("key membership", ("layer", Refusing(key), ScaleTarget()), {}, TypeError, 7),
            ("no fetch_entry", ("layer", {key: 1}, ScaleTarget()), {}, AttributeError, 8),
            ("no entry_kind", ("layer", EntryTable({key: object()}), ScaleTarget()), {}, AttributeError, 9),
            ("no kind_to_replace", ("layer", EntryTable({key: Entry("k", 2)}), ScaleTarget()),
             {"kinds_module": kinds}, AttributeError, 10),
            ("dimension_count", ("layer", EntryTable({key: Dimensionless("k", 2)}), ScaleTarget()), {},
             ArithmeticError, 12),
            ("no flag_map, two", ("layer", EntryTable({key: Entry("k", 2)}), NoFlags()), {}, AttributeError, 13),
            ("no flag_map, other", ("layer", EntryTable({key: Entry("k", 3)}), NoFlags()), {}, AttributeError, 15),
            ("fallback membership", ("layer", Refusing(fallback), ScaleTarget()), {}, TypeError, 17),
            ("no replacement_kind", ("layer", EntryTable({fallback: 1}), ScaleTarget()), {"kinds_module": kinds},
             AttributeError, 18),
            ("no flag_map, fallback", ("layer", EntryTable({fallback: 1}), NoFlags()), {}, AttributeError, 19),
            ("too few", ("layer", EntryTable({})), {}, TypeError, 5),
            ("too many", ("layer", EntryTable({}), ScaleTarget(), 4), {}, TypeError, 5),
        ]
        for label, args, globals_, exc_type, line in cases:
            with self.subTest(label):
                vars(scalefold).update(globals_)
                try:
                    exc = raised(lambda: scalefold.apply_scale_table(*args), exc_type)
                finally:
                    scalefold.kinds_module = kinds_module
                self.assertEqual(entries(exc, "scalefold.py"), [("apply_scale_table", line)])
        exc = raised(lambda: scalefold.apply_scale_table(Unformattable(), {}, None, extra=1), TypeError)
        self.assertEqual(str(exc), "apply_scale_table() has no parameter named 'extra'")


class Leaks(support.LeakCheck, GridtimesState, BrazeworkState):
    def setUp(self):
        GridtimesState.setUp(self)
        BrazeworkState.setUp(self)

    def tearDown(self):
        GridtimesState.tearDown(self)
        BrazeworkState.tearDown(self)

    def test_many_calls_of_each_module(self):
        class Sink:
            def write(self, text):
                pass

        key_table = EntryTable({"layer.scale_weight": Entry(kinds_module.kind_to_replace, 2)})
        fallback_table = EntryTable({"*.scale_weight": Entry("unused", 2)})

        def calls(registrar, model, target):
            self.install(registrar, None)
            for _, callback in registrar.hooks:
                callback(None)
            registrar.hooks.clear()
            self.fusion.fusion_pass_apply(model, None)
            # A new exception each time: a raised instance keeps its traceback.
            fusion_module.failure = LookupError("fusion failed")
            with contextlib.redirect_stdout(Sink()):
                try:
                    self.fusion.fusion_pass_apply(model, None)
                except LookupError:
                    pass
            fusion_module.failure = None
            key_table.fetched.clear()
            for table in (key_table, fallback_table, EntryTable({})):
                scalefold.apply_scale_table("layer", table, target)
            try:
                scalefold.apply_scale_table("layer", key_table)
            except TypeError:
                pass

        component = Component(first_group=[1, 2, 3])
        quiet_model = SimpleNamespace(get_component=lambda key: component)
        self.assertNoLeak(calls, hook_registrar(), quiet_model, ScaleTarget(), calls=1000)


if __name__ == "__main__":
    unittest.main()
