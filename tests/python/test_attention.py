"""The attention operator: its patch of a host option table, the built
replacement and the four layouts of attention_forward."""
import collections
import contextlib
import gc
import inspect
import io
import os
import sys
import tempfile
import types
import unittest

import support
from support import entries, raised

import attention
import decorator_module
import kernel_package
from operator_base_module import operator_base
from operator_recording import OptionTarget, RecordingTensor

MISSING = "kernel_package is not installed; the host keeps its own attention\n"
UNLOADABLE = "kernel_package is installed but could not be loaded; the host keeps its own attention\n"
NO_KERNEL = "kernel_package is installed but has no attention_kernel; the host keeps its own attention\n"
SOURCE = "attention.py"


class QuietTensor(RecordingTensor):
    """A tensor that keeps no journal: for loops that must not grow memory."""

    def made(self, label, dims):
        return QuietTensor(label, dims)

    def _note(self, method, args, dims):
        return self.made(self.label, dims)


class KernelState(unittest.TestCase):
    """Puts the kernel package and the module table back after each test."""

    def setUp(self):
        self.saved_entry = sys.modules.get("kernel_package")
        self.saved_kernel = kernel_package.attention_kernel
        kernel_package.calls, kernel_package.last_call = 0, None
        self.operator = attention.attention_operator()

    def tearDown(self):
        sys.modules["kernel_package"] = self.saved_entry
        kernel_package.attention_kernel = self.saved_kernel
        kernel_package.last_call = None

    def patch(self, target):
        """Runs the patch; returns (its result, what it printed)."""
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            result = self.operator.attention_operator_patch(target, "extra")
        return result, out.getvalue()

    def forward(self):
        return self.operator.attention_operator_build().call_entry


class ModuleShape(unittest.TestCase):
    def test_class_methods_and_nested_functions(self):
        cls = attention.attention_operator
        self.assertEqual(cls.__bases__, (operator_base,))
        own = set(vars(cls)) - {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}
        self.assertEqual(own, {"attention_operator_patch", "attention_operator_build"})
        self.assertNotIn("kernel_package", vars(attention))
        self.assertIs(attention.forward_decorator, decorator_module.forward_decorator)
        forward = cls().attention_operator_build().call_entry
        cases = [
            (cls.attention_operator_patch, "attention_operator.attention_operator_patch",
             "(self, target, extra_argument)", None, 8),
            (cls.attention_operator_build, "attention_operator.attention_operator_build", "(self)", None, 18),
            (forward, "attention_operator.attention_operator_build.<locals>.attention_forward",
             "(query, key, value, head_count, mask=None, spare_argument=None, split_inputs=False, "
             "split_output=False, **kwargs)", (None, None, False, False), 23),
        ]
        for fn, qualname, signature, defaults, line in cases:
            with self.subTest(qualname):
                self.assertEqual(fn.__qualname__, qualname)
                self.assertEqual(str(inspect.signature(fn)), signature)
                self.assertEqual(fn.__defaults__, defaults)
                self.assertEqual(fn.__code__.co_firstlineno, line)
                self.assertEqual(fn.__module__, "attention")

    def test_importing_the_module_does_not_import_the_kernel_package(self):
        proc = support.run_python("import sys, attention; print('kernel_package' in sys.modules)")
        self.assertEqual(proc.stdout, "False\n", proc.stderr)


class Patch(KernelState):
    def test_with_the_package_a_wrapper_is_installed(self):
        target = OptionTarget({"section_key": {"other": 1}, "unrelated": {}})
        result, printed = self.patch(target)
        self.assertIsNone(result)
        self.assertEqual(printed, "")
        section = target.option_table["section_key"]
        self.assertEqual(sorted(section), ["other", "override_key"])
        self.assertEqual(target.option_table["unrelated"], {})
        wrapper = section["override_key"]
        self.assertEqual(wrapper.__qualname__,
                         "attention_operator.attention_operator_patch.<locals>.attention_override_wrapper")
        # A second patch replaces the wrapper with a new one.
        self.patch(target)
        self.assertIsNot(section["override_key"], wrapper)

    def test_without_a_usable_package_one_notice_and_the_table_untouched(self):
        def blocked():
            sys.modules["kernel_package"] = None

        def lacking_the_kernel():
            sys.modules["kernel_package"] = types.ModuleType("kernel_package")

        cases = [("blocked by a None entry", blocked, MISSING),
                 ("without attention_kernel", lacking_the_kernel, NO_KERNEL)]
        for label, arrange, notice in cases:
            with self.subTest(label):
                arrange()
                target = OptionTarget()
                self.assertEqual(self.patch(target), (None, notice))
                self.assertEqual(target.option_table, {"section_key": {}})
                self.tearDown()

    def test_a_blocked_package_is_missing_even_when_build_imports_nothing(self):
        class Prebuilt(attention.attention_operator):
            def attention_operator_build(self):
                return types.SimpleNamespace(call_entry=print)

        sys.modules["kernel_package"] = None
        self.operator = Prebuilt()
        target = OptionTarget()
        self.assertEqual(self.patch(target), (None, MISSING))
        self.assertEqual(target.option_table, {"section_key": {}})

    def test_a_package_that_fails_while_loading_is_not_called_missing(self):
        bodies = {
            "raises ImportError": "raise ImportError('needs its device library')\n",
            "lacks a module of its own": "import device_library_not_there\n",
        }
        for label, body in bodies.items():
            with self.subTest(label), tempfile.TemporaryDirectory() as folder:
                os.mkdir(os.path.join(folder, "kernel_package"))
                with open(os.path.join(folder, "kernel_package", "__init__.py"), "w") as f:
                    f.write(body)
                sys.modules.pop("kernel_package", None)
                sys.path.insert(0, folder)
                try:
                    target = OptionTarget()
                    self.assertEqual(self.patch(target), (None, UNLOADABLE))
                    self.assertEqual(target.option_table, {"section_key": {}})
                finally:
                    sys.path.remove(folder)
                    sys.path_importer_cache.pop(folder, None)

    def test_the_handled_exception_is_restored_after_the_fallback(self):
        sys.modules["kernel_package"] = None
        try:
            raise LookupError("outer")
        except LookupError as outer:
            self.patch(OptionTarget())
            self.assertIs(sys.exc_info()[1], outer)
        self.assertIsNone(sys.exc_info()[1])

    def test_a_failing_notice_carries_the_import_error_as_its_context(self):
        class Refusing:
            def write(self, text):
                raise OSError("stdout closed")

        sys.modules["kernel_package"] = None
        with contextlib.redirect_stdout(Refusing()):
            exc = raised(lambda: self.operator.attention_operator_patch(OptionTarget(), None), OSError)
        self.assertIsInstance(exc.__context__, ModuleNotFoundError)
        self.assertEqual(entries(exc, SOURCE), [("attention_operator.attention_operator_patch", 16)])

    def test_failures_that_are_not_import_errors_propagate(self):
        class Failing(attention.attention_operator):
            def attention_operator_build(self):
                raise ValueError("build failed")

        class NoOptions:
            pass

        cases = [
            ("no section", self.operator, OptionTarget({}), KeyError, 14),
            ("no option table", self.operator, NoOptions(), AttributeError, 14),
            ("build fails", Failing(), OptionTarget(), ValueError, 11),
        ]
        for label, operator, target, exc_type, line in cases:
            with self.subTest(label):
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    exc = raised(lambda: operator.attention_operator_patch(target, None), exc_type)
                self.assertEqual(entries(exc, SOURCE), [("attention_operator.attention_operator_patch", line)])
                self.assertEqual(out.getvalue(), "")
                if exc_type is KeyError:
                    self.assertEqual(exc.args, ("section_key",))

    def test_a_mapping_that_makes_missing_sections_receives_the_wrapper(self):
        target = OptionTarget(collections.defaultdict(dict))
        self.patch(target)
        self.assertEqual(list(target.option_table["section_key"]), ["override_key"])

    def test_argument_errors_at_the_definition_lines(self):
        cls = attention.attention_operator
        op = self.operator
        cases = [
            (lambda: cls.attention_operator_patch(op, 1), "attention_operator.attention_operator_patch", 8,
             "attention_operator_patch() accepts exactly 3 positional arguments, but 2 were passed"),
            (lambda: op.attention_operator_patch(1, 2, 3), "attention_operator.attention_operator_patch", 8,
             "attention_operator_patch() accepts exactly 3 positional arguments, but 4 were passed"),
            (lambda: op.attention_operator_patch(1, 2, other=3), "attention_operator.attention_operator_patch", 8,
             "attention_operator_patch() has no parameter named 'other'"),
            (lambda: op.attention_operator_patch(1, target=2, extra_argument=3), "attention_operator.attention_operator_patch", 8,
             "attention_operator_patch() received more than one value for argument 'target'"),
            (lambda: op.attention_operator_build(1), "attention_operator.attention_operator_build", 18,
             "attention_operator_build() accepts exactly 1 positional argument, but 2 were passed"),
            (lambda: cls.attention_operator_build(), "attention_operator.attention_operator_build", 18,
             "attention_operator_build() accepts exactly 1 positional argument, but 0 were passed"),
        ]
        for call, name, line, message in cases:
            with self.subTest(message):
                exc = raised(call, TypeError)
                self.assertEqual(str(exc), message)
                self.assertEqual(entries(exc, SOURCE), [(name, line)])


class Wrapper(KernelState):
    def test_the_wrapper_forwards_all_but_its_first_argument(self):
        seen = []

        def entry(*args, **kwargs):
            seen.append((args, dict(kwargs)))
            kwargs["added"] = True
            return "result"

        class Custom(attention.attention_operator):
            def attention_operator_build(self):
                return types.SimpleNamespace(call_entry=entry)

        target = OptionTarget()
        Custom().attention_operator_patch(target, None)
        wrapper = target.option_table["section_key"]["override_key"]
        keywords = {"c": 3}
        self.assertEqual(wrapper(print, "a", "b", **keywords), "result")
        self.assertEqual(wrapper(host_function=print, c=4), "result")
        self.assertEqual(wrapper(print), "result")
        self.assertEqual(seen, [(("a", "b"), {"c": 3}), ((), {"c": 4}), ((), {})])
        self.assertEqual(keywords, {"c": 3})
        exc = raised(wrapper, TypeError)
        self.assertEqual(entries(exc, SOURCE), [("attention_operator.attention_operator_patch.<locals>.attention_override_wrapper", 12)])

    def test_the_installed_wrapper_runs_the_built_forward(self):
        sentinel = object()
        kernel_package.attention_kernel = lambda q, k, v, **kw: sentinel
        target = OptionTarget()
        self.patch(target)
        wrapper = target.option_table["section_key"]["override_key"]
        q = QuietTensor("q", (2, 3, 5, 4))
        self.assertIs(wrapper(None, q, q, q, 3, split_inputs=True, split_output=True, unknown=1), sentinel)

    def test_each_build_keeps_the_kernel_it_imported(self):
        first = self.forward()
        kernel_package.attention_kernel = lambda q, k, v, **kw: "second kernel"
        second = self.forward()
        q = QuietTensor("q", (2, 3, 5, 4))
        self.assertEqual(second(q, q, q, 3, split_inputs=True, split_output=True), "second kernel")
        self.assertEqual(first(q, q, q, 3, split_inputs=True, split_output=True).label, "attended")
        self.assertEqual(kernel_package.calls, 1)

    def test_the_kernel_call_fills_its_defaults_by_keyword(self):
        forward = self.forward()
        kernel_call = next(o for o in gc.get_referents(forward.__closure__[0])
                           if getattr(o, "__name__", "") == "attention_kernel_call")
        self.assertEqual(kernel_call.__defaults__, (False, None, "BSHD"))
        q = QuietTensor("q", (1, 1, 1))
        kernel_call(q, "k", "v")
        self.assertEqual(kernel_package.last_call,
                         ((q, "k", "v"), [("kernel_flag", False), ("kernel_mask", None), ("kernel_layout", "BSHD")]))
        kernel_call(q, "k", value="v", kernel_layout="L", kernel_flag=True)
        self.assertEqual(kernel_package.last_call[1],
                         [("kernel_flag", True), ("kernel_mask", None), ("kernel_layout", "L")])
        for call in (lambda: kernel_call(1, 2, 3, 4, 5, 6, 7), lambda: kernel_call(1, 2),
                     lambda: kernel_call(1, 2, 3, other=4)):
            self.assertEqual(entries(raised(call, TypeError), SOURCE), [("attention_operator.attention_operator_build.<locals>.attention_kernel_call", 20)])


class Forward(KernelState):
    """Which tensor methods run, with which arguments, per layout and mask."""

    B, H, S, D = 2, 3, 5, 4

    def tensors(self, split_inputs):
        journal = []
        dims = (self.B, self.H, self.S, self.D) if split_inputs else (self.B, self.S, self.H * self.D)
        return journal, [RecordingTensor(n, dims, journal) for n in "qkv"]

    def test_layouts_and_masks(self):
        mask_steps = {
            2: [("mask", "insert_axis", (0,)), ("mask.insert_axis", "insert_axis", (1,))],
            3: [("mask", "insert_axis", (1,))],
            4: [],
            None: [],
        }
        for split_inputs in (True, False):
            for split_output in (True, False):
                for rank, steps in mask_steps.items():
                    with self.subTest(split_inputs=split_inputs, split_output=split_output, mask=rank):
                        self.check_case(split_inputs, split_output, rank, steps)

    def check_case(self, split_inputs, split_output, rank, mask_steps):
        journal, (q, k, v) = self.tensors(split_inputs)
        mask = None if rank is None else RecordingTensor("mask", (self.S,) * rank, journal)
        result = self.forward()(q, k, v, self.H, mask, split_inputs=split_inputs, split_output=split_output)
        regroup = [] if split_inputs else [(n, "regroup_to", (self.B, -1, self.H, self.D)) for n in "qkv"]
        joined = ("attended", "reshape_to", (self.B, -1, self.H * self.D))
        swapped = ("attended", "swap_axes", (1, 2))
        if split_inputs:
            output = [] if split_output else [swapped, ("attended.swap_axes",) + joined[1:]]
        else:
            output = [swapped] if split_output else [joined]
        self.assertEqual(journal, regroup + mask_steps + output)
        (kq, kk, kv), keywords = kernel_package.last_call
        self.assertEqual([t.label for t in (kq, kk, kv)],
                         ["q", "k", "v"] if split_inputs else ["q.regroup_to", "k.regroup_to", "v.regroup_to"])
        passed_mask = keywords[1][1]
        self.assertEqual(None if passed_mask is None else passed_mask.axis_count, None if rank is None else 4)
        self.assertEqual([keywords[0], keywords[2]],
                         [("kernel_flag", False), ("kernel_layout", "BHSD" if split_inputs else "BSHD")])
        self.assertEqual([name for name, _ in keywords], ["kernel_flag", "kernel_mask", "kernel_layout"])
        if split_inputs and split_output:
            self.assertEqual(result.label, "attended")
            self.assertIs(result.dims, kq.dims)
        expected_dims = {(True, True): (self.B, self.H, self.S, self.D), (True, False): (self.B, self.S, 12),
                         (False, True): (self.B, self.H, self.S, self.D), (False, False): (self.B, self.S, 12)}
        self.assertEqual(result.dims, expected_dims[split_inputs, split_output])

    def test_extra_keywords_and_the_spare_argument_change_nothing(self):
        forward = self.forward()
        results = []
        for extra in ({}, {"unknown": object(), "query_scale": 2}, {"spare_argument": "anything"}):
            journal, (q, k, v) = self.tensors(False)
            result = forward(q, k, v, self.H, **extra)
            results.append((journal, result.dims, kernel_package.last_call[1][1:]))
        self.assertEqual(results[1:], results[:1] * 2)

    def test_floor_divided_head_width_and_float_mask_rank(self):
        journal = []
        q = RecordingTensor("q", (2, 5, 13), journal)

        class FloatRank(RecordingTensor):
            axis_count = 2.0

        mask = FloatRank("mask", (5, 5), journal)
        self.forward()(q, q, q, 3, mask)
        self.assertEqual(journal, [("q", "regroup_to", (2, -1, 3, 4))] * 3 +
                         [("mask", "insert_axis", (0,)), ("mask.insert_axis", "insert_axis", (1,)),
                          ("attended", "reshape_to", (2, -1, 12))])

    def test_failures_report_their_lines(self):
        class Dims:
            def __init__(self, dims, **fails):
                self._dims = dims
                self.fails = fails

            def __getattr__(self, name):
                if name in self.fails:
                    raise self.fails[name]
                raise AttributeError(name)

        class Broken(RecordingTensor):
            """A tensor one of whose methods or attributes raises."""

            def __init__(self, label, dims, failing=None):
                super().__init__(label, dims)
                self.failing = failing

            def made(self, label, dims):
                return Broken(label, dims, self.failing)

            def __getattribute__(self, name):
                if name != "failing" and name == self.failing:
                    raise LookupError(name)
                return super().__getattribute__(name)

        class Falsy:
            def __bool__(self):
                raise ValueError("truth")

        class Heads(int):
            def __rfloordiv__(self, other):
                raise ZeroDivisionError("heads")

        split = (2, 3, 5, 4)
        packed = (2, 5, 12)
        on = {"split_inputs": True}
        # (label, query (also key and value), head count, mask, keywords, exception, line)
        cases = [
            ("split flag", Broken("q", split), 3, None, {"split_inputs": Falsy()}, ValueError, 25),
            ("three sizes, split", Broken("q", packed), 3, None, on, ValueError, 26),
            ("no dims", Broken("q", split, "dims"), 3, None, on, LookupError, 26),
            ("four sizes, packed", Broken("q", split), 3, None, {}, ValueError, 29),
            ("floor division", Broken("q", packed), Heads(3), None, {}, ZeroDivisionError, 30),
            ("regroup fails", Broken("q", packed, "regroup_to"), 3, None, {}, LookupError, 31),
            ("no axis_count", Broken("q", split), 3, object(), on, AttributeError, 38),
            ("insert_axis fails", Broken("q", split), 3, Broken("m", (5, 5), "insert_axis"), on, LookupError, 39),
            ("second insert fails", Broken("q", split), 3, Broken("m", (5, 5, 5), "insert_axis"), on,
             LookupError, 42),
            ("output flag, split", Broken("q", split), 3, None, dict(on, split_output=Falsy()), ValueError, 45),
            ("swap, split", Broken("q", split, "swap_axes"), 3, None, on, LookupError, 47),
            ("output flag, packed", Broken("q", packed), 3, None, {"split_output": Falsy()}, ValueError, 50),
            ("swap, packed", Broken("q", packed, "swap_axes"), 3, None, {"split_output": True}, LookupError, 51),
            ("reshape, packed", Broken("q", packed, "reshape_to"), 3, None, {}, LookupError, 53),
        ]
        forward = self.forward()
        for label, q, heads, mask, keywords, exc_type, line in cases:
            with self.subTest(label):
                exc = raised(lambda: forward(q, q, q, heads, mask, **keywords), exc_type)
                self.assertEqual([e for e in entries(exc, SOURCE) if e[0] == "attention_operator.attention_operator_build.<locals>.attention_forward"],
                                 [("attention_operator.attention_operator_build.<locals>.attention_forward", line)])
        messages = [
            (lambda: forward(1, 2, 3), "attention_forward() accepts at least 4 positional arguments, but 3 were passed"),
            (lambda: forward(*range(9)), "attention_forward() accepts at most 8 positional arguments, but 9 were passed"),
            (lambda: forward(1, 2, head_count=3), "attention_forward() accepts at least 4 positional arguments, "
                                                  "but 2 were passed"),
            (lambda: forward(1, 2, 3, 4, query=1), "attention_forward() received more than one value for argument 'query'"),
            (lambda: forward(Broken("q", packed), 0, 0, 3, split_inputs=True),
             "unpacking expected 4 values but got 3"),
        ]
        for call, message in messages:
            with self.subTest(message):
                exc = raised(call, (TypeError, ValueError))
                self.assertEqual(str(exc), message)
                self.assertEqual(entries(exc, SOURCE), [("attention_operator.attention_operator_build.<locals>.attention_forward", 23 if type(exc) is TypeError else 26)])

    def test_a_kernel_failure_passes_through_with_the_kernel_call_line(self):
        def failing(*args, **kwargs):
            raise MemoryError("kernel")

        kernel_package.attention_kernel = failing
        q = QuietTensor("q", (2, 3, 5, 4))
        exc = raised(lambda: self.forward()(q, q, q, 3, split_inputs=True), MemoryError)
        self.assertEqual(entries(exc, SOURCE), [("attention_operator.attention_operator_build.<locals>.attention_forward", 43), ("attention_operator.attention_operator_build.<locals>.attention_kernel_call", 21)])


class Leaks(support.LeakCheck, KernelState):
    def test_forward_in_every_layout(self):
        forward = self.forward()
        split = [QuietTensor(n, (2, 3, 5, 4)) for n in "qkv"]
        packed = [QuietTensor(n, (2, 5, 12)) for n in "qkv"]
        mask = QuietTensor("mask", (5, 5))

        def calls(forward, split, packed, mask):
            for inputs, split_inputs in ((split, True), (packed, False)):
                for split_output in (True, False):
                    forward(*inputs, 3, mask, split_inputs=split_inputs, split_output=split_output, extra=1)
            try:
                forward(split[0], split[1], split[2], 3, split_inputs=False)
            except ValueError:
                pass

        self.assertNoLeak(calls, forward, split, packed, mask, calls=1000)

    def test_patch_with_and_without_the_package(self):
        class Sink:
            def write(self, text):
                pass

        def calls(operator, target):
            operator.attention_operator_patch(target, None)
            sys.modules["kernel_package"] = None
            with contextlib.redirect_stdout(Sink()):
                operator.attention_operator_patch(target, None)
            sys.modules["kernel_package"] = self.saved_entry

        # The import machinery's own bookkeeping moves by a few KiB, once.
        self.assertNoLeak(calls, self.operator, OptionTarget(), calls=1000, slack=16384)


if __name__ == "__main__":
    unittest.main()
