"""corvinDiT_nodes: the marker probe, the query, the node file collection,
the gate and the gated module body, and the safe forms of its start-up path.
The module takes its package tree from the file it was loaded from, so the
tests load a copy that lies in a package tree under a temporary directory;
every file they touch lies in temporary directories of their own."""
import builtins
import contextlib
import errno
import gc
import importlib.util
import os
import shutil
import stat
import sys
import tempfile
import textwrap
import unittest
from types import SimpleNamespace
from unittest import mock

import support
from support import entries, raised

import channel_module
import path_module
import query_module
import support_module

SOURCE = "corvinDiT_nodes.py"
QUERY = ["dit-accel-query", "--list-devices", "--plain"]
NOTES = SimpleNamespace(
    location="the module has no __file__: its package tree is unknown, no node file is moved",
    missing="the node file directory is missing",
    unusable="the node file directory cannot be used",
    outside="refused: the path lies outside the package tree",
    refused="refused: a symbolic link, or a path outside its directory",
    present="kept: the destination exists already",
    moving="moving a node file to",
    moved="moved a node file to",
    failure="a node file could not be moved",
)


def copy_into_tree(root):
    """Copies the built module to <root>/pkg/lib, where a package tree keeps
    it; returns the copy's path."""
    lib = os.path.join(root, "pkg", "lib")
    os.makedirs(lib, exist_ok=True)
    built = support.module_file("corvinDiT_nodes")
    copy = os.path.join(lib, os.path.basename(built))
    shutil.copy(built, copy)
    return copy


def import_in_tree():
    """The module, imported from a copy in a temporary package tree."""
    root = tempfile.TemporaryDirectory()
    copy = copy_into_tree(os.path.realpath(root.name))
    spec = importlib.util.spec_from_file_location("corvinDiT_nodes", copy)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return root, module


TREE_ROOT, dit = import_in_tree()
TREE = os.path.join(os.path.realpath(TREE_ROOT.name), "pkg")


def snapshot(top, skip=None):
    """What lies below `top`, leaving out the directory `skip`, by relative
    path: directories, files with their contents and links with their
    targets (never followed)."""
    seen = {}
    for directory, subdirectories, files in os.walk(top):
        subdirectories[:] = [d for d in subdirectories if os.path.join(directory, d) != skip]
        for name in subdirectories + files:
            path = os.path.join(directory, name)
            if os.path.islink(path):
                seen[os.path.relpath(path, top)] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                seen[os.path.relpath(path, top)] = ("directory",)
            else:
                with open(path, "rb") as f:
                    seen[os.path.relpath(path, top)] = ("file", f.read())
    return seen


def make_files(directory, *names):
    os.makedirs(directory, exist_ok=True)
    for name in names:
        with open(os.path.join(directory, name), "w") as f:
            f.write("content of %s" % name)


class ModuleState(unittest.TestCase):
    """Puts the module namespace back after each test and gives each test a
    recording channel and a temporary directory."""

    def setUp(self):
        self.saved = dict(vars(dit))
        self.channel = dit.module_channel = channel_module.recording_channel("test")
        dit.module_cache_slot = None
        self.answer()  # a query that a test did not ask for answers nothing and runs nothing
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = os.path.realpath(tmp.name)

    def tearDown(self):
        ns = vars(dit)
        for name in set(ns) - set(self.saved):
            del ns[name]
        ns.update(self.saved)

    def answer(self, *results):
        """Replaces the query module: run_query gives the results in turn
        (an exception instance is raised); the calls are noted."""
        calls = []
        answers = list(results)

        def run_query(arguments, **options):
            calls.append((arguments, options))
            result = answers.pop(0)
            if isinstance(result, BaseException):
                raise result
            return result

        dit.query_module = SimpleNamespace(run_query=run_query)
        return calls


class Exports(unittest.TestCase):
    def test_one_export_and_no_names_in_plain_text(self):
        names = {
            "corvinDiT_nodes": ["dit_node_load_file", "query_output_lines", "dit-accel-query", "registry_source_a",
                                "report_unusable", "lies_within", "/dev/dit_accel0", "node file"],
            "nodes": ["node_definition", "node_describe_inputs", "imported_name_2", "select_backend",
                      "could not be built", "dit/patching"],
        }
        for module, texts in names.items():
            with self.subTest(module):
                path = support.module_file(module)
                self.assertEqual(support.exported_symbols(path), ["PyInit_" + module])
                data = support.alloc_section_bytes(path)
                self.assertEqual([t for t in texts if t.encode() in data], [])

    def test_the_functions_and_what_they_carry(self):
        functions = [dit.markers_present, dit.query_output_lines, dit.dit_node_collect, dit.dit_node_load_file,
                     dit.dit_node_run]
        self.assertEqual([(f.__qualname__, f.__code__.co_firstlineno, f.__code__.co_argcount, f.__defaults__)
                          for f in functions],
                         [("markers_present", 15, 0, None), ("query_output_lines", 31, 0, None),
                          ("dit_node_collect", 41, 2, None), ("dit_node_load_file", 61, 0, None),
                          ("dit_node_run", 92, 0, None)])
        self.assertEqual(dit.dit_node_load_file.__annotations__, {"return": "list of the created paths"})
        self.assertTrue(dit.dit_node_load_file.__doc__.startswith("Moves the node files"))
        self.assertIsNone(dit.dit_node_run.__doc__)
        self.assertEqual(dit.final_module_dict, {})


class ProbePath:
    """A path_type stand-in: notes each path made and each probe, and answers
    exists() from `present` (a value of any kind) or raises it."""

    def __init__(self, present):
        self.present = present
        self.log = []

    def __call__(self, text):
        self.log.append(("made", text))
        return Marker(self, text)


class Marker:
    def __init__(self, probe, text):
        self.probe, self.text = probe, text

    def exists(self):
        self.probe.log.append(("exists", self.text))
        answer = self.probe.present.get(self.text, False)
        if isinstance(answer, BaseException):
            raise answer
        return answer


class MarkerProbe(ModuleState):
    LINUX = ["/dev/dit_accel0", "/sys/class/dit_accel"]
    WINDOWS = ["C:/Windows/System32/dit_accel.dll", "C:/ProgramData/dit_accel/present"]

    def probe(self, kind, present):
        paths = dit.path_type = ProbePath(present)
        dit.system_module = SimpleNamespace(system_kind=kind)
        result = dit.markers_present()
        return result, [text for what, text in paths.log if what == "exists"], paths

    def test_probe_table(self):
        first, second = self.LINUX
        third, fourth = self.WINDOWS
        cases = [
            ("stand-in", {first: True}, False, []),
            (None, {}, False, []),
            ("Linux", {}, False, self.LINUX),
            ("Linux", {first: True}, True, self.LINUX),
            ("Linux", {second: "yes"}, True, self.LINUX),
            ("Linux", {first: [], second: 0}, False, self.LINUX),
            ("Windows", {third: 1}, True, self.WINDOWS),
            ("Windows", {first: True}, False, self.WINDOWS),
        ]
        for kind, present, expected, probed in cases:
            with self.subTest(kind=kind, present=present):
                result, seen, paths = self.probe(kind, present)
                self.assertIs(result, expected)
                self.assertEqual(seen, probed)
                self.assertEqual(len(paths.log), 2 * len(probed))

    def test_kind_is_read_again_for_the_second_comparison(self):
        reads = []

        class System:
            @property
            def system_kind(self):
                reads.append(1)
                return "Windows" if len(reads) > 1 else "Linux-like"

        dit.system_module = System()
        dit.path_type = ProbePath({self.WINDOWS[1]: True})
        self.assertIs(dit.markers_present(), True)
        self.assertEqual(len(reads), 2)

    def test_failures_stop_at_their_line(self):
        cases = [
            ("Linux", {self.LINUX[0]: OSError("probe")}, OSError, 19, [self.LINUX[0]]),
            ("Linux", {self.LINUX[1]: OSError("probe")}, OSError, 20, self.LINUX),
            ("Windows", {self.WINDOWS[0]: KeyError("probe")}, KeyError, 22, self.WINDOWS[:1]),
        ]
        for kind, present, exc_type, line, probed in cases:
            with self.subTest(line=line):
                paths = dit.path_type = ProbePath(present)
                dit.system_module = SimpleNamespace(system_kind=kind)
                exc = raised(dit.markers_present, exc_type)
                self.assertEqual(entries(exc, SOURCE), [("markers_present", line)])
                self.assertEqual([t for what, t in paths.log if what == "exists"], probed)

    def test_a_missing_global_or_attribute(self):
        del dit.path_type
        dit.system_module = SimpleNamespace(system_kind="Linux")
        exc = raised(dit.markers_present, NameError)
        self.assertEqual((str(exc), entries(exc, SOURCE)), ("name 'path_type' is not defined", [("markers_present", 19)]))
        dit.system_module = SimpleNamespace()
        self.assertEqual(entries(raised(dit.markers_present, AttributeError), SOURCE), [("markers_present", 18)])

    def test_argument_errors_at_the_definition_lines(self):
        for fn, line in ((dit.markers_present, 15), (dit.query_output_lines, 31),
                         (dit.dit_node_load_file, 61), (dit.dit_node_run, 92)):
            for call in (lambda: fn(1), lambda: fn(x=1)):
                with self.subTest(fn=fn.__name__):
                    self.assertEqual(entries(raised(call, TypeError), SOURCE), [(fn.__name__, line)])
        exc = raised(lambda: dit.dit_node_collect(1), TypeError)
        self.assertEqual(entries(exc, SOURCE), [("dit_node_collect", 41)])
        exc = raised(lambda: dit.dit_node_collect(1, 2, source_base=3), TypeError)
        self.assertIn("more than one value for argument 'source_base'", str(exc))


class QueryOutputLines(ModuleState):
    def test_lines_are_split_and_trimmed(self):
        cases = [
            ("dit-accel one\n", ["dit-accel one"]),
            ("  a \n b\t\n\n", ["a", "b"]),
            ("a\n\n  \nb", ["a", "", "", "b"]),
            ("", [""]),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                dit.module_cache_slot = None
                calls = self.answer(text)
                self.assertEqual(dit.query_output_lines(), expected)
                self.assertEqual(calls, [(QUERY, {"query_option": "utf-8"})])

    def test_ordinary_failures_give_an_empty_list(self):
        cases = [OSError("no such program"), ValueError("bad"), None, 42]
        for answer in cases:
            with self.subTest(answer=answer):
                dit.module_cache_slot = None
                self.answer(answer)
                try:
                    raise KeyError("handled by the caller")
                except KeyError as handled:
                    self.assertEqual(dit.query_output_lines(), [])
                    self.assertIs(sys.exc_info()[1], handled)
        dit.module_cache_slot = None
        del dit.query_module
        self.assertEqual(dit.query_output_lines(), [])

    def test_interrupts_pass_with_their_line(self):
        self.answer(KeyboardInterrupt())
        self.assertEqual(entries(raised(dit.query_output_lines, KeyboardInterrupt), SOURCE), [("query_output_lines", 33)])

    def test_the_query_runs_once_per_import(self):
        for answer, expected in (("a\nb", ["a", "b"]), (OSError("gone"), [])):
            with self.subTest(answer=answer):
                dit.module_cache_slot = None
                calls = self.answer(answer)
                first = dit.query_output_lines()
                first.append("changed by the caller")
                second = dit.query_output_lines()
                self.assertEqual(second, expected)
                self.assertIsNot(first, second)
                self.assertEqual(len(calls), 1)

    def script(self, body):
        path = os.path.join(self.tmp, "query_script.py")
        with open(path, "w") as f:
            f.write(textwrap.dedent(body))
        return path

    def test_the_real_runner_on_scripts_of_the_test(self):
        """The stand-in runner itself, run on the test's own scripts: only its
        clean answers become lines."""
        saved = query_module.TIME_LIMIT
        self.addCleanup(setattr, query_module, "TIME_LIMIT", saved)
        cases = [
            ("print('dit-accel a')\nprint(' dit-accel b ')", 10.0, ["dit-accel a", "dit-accel b"]),
            ("import sys; sys.exit(3)", 10.0, []),
            ("import sys; sys.stdout.buffer.write(b'\\xff\\xfe')", 10.0, []),
            ("import sys; sys.stdout.write('x' * (%d + 1))" % query_module.OUTPUT_LIMIT, 10.0, []),
            ("import time; time.sleep(60)", 0.3, []),
        ]
        for body, limit, expected in cases:
            with self.subTest(body=body):
                dit.module_cache_slot = None
                query_module.TIME_LIMIT = limit
                script = self.script(body)
                dit.query_module = SimpleNamespace(
                    run_query=lambda arguments, **kw: query_module.run_query([sys.executable, script], **kw))
                self.assertEqual(dit.query_output_lines(), expected)
        self.assertRaises(FileNotFoundError, query_module.run_query, [os.path.join(self.tmp, "missing")])
        self.assertRaises(TypeError, query_module.run_query, "a shell line")


class PackageTree(ModuleState):
    """The module's package tree, where each test makes the two node file
    directories under resources/dit_kernels/ (removed after it), and beside it
    `elsewhere`, a directory outside the tree in the test's temporary
    directory. After each test nothing outside the tree has changed."""

    def setUp(self):
        super().setUp()
        kernels = os.path.join(TREE, "resources", "dit_kernels")
        self.single = os.path.join(kernels, "single")
        self.multi = os.path.join(kernels, "multi")
        self.addCleanup(shutil.rmtree, os.path.join(TREE, "resources"), True)
        self.elsewhere = os.path.join(self.tmp, "elsewhere")
        make_files(self.elsewhere, "multi_a.bin", "multi_outside.bin")
        self.watch_outside()
        self.collected = []

    def watch_outside(self):
        """Takes what lies outside the tree as it must be after the test."""
        self.outside = self.outside_now()

    def outside_now(self):
        return snapshot(self.tmp), snapshot(os.path.dirname(TREE), skip=TREE)

    def tearDown(self):
        super().tearDown()
        self.assertEqual(self.outside_now(), self.outside, "something outside the package tree changed")

    def lines(self, *lines):
        dit.module_cache_slot = lines

    files = staticmethod(make_files)

    def record_collect(self, result=None):
        def collect(destination_base, source_base):
            self.collected.append((str(destination_base), str(source_base)))
            return [] if result is None else result
        dit.dit_node_collect = collect

    def reports(self):
        return [(method, text) + tuple(str(v) if isinstance(v, path_module.path_type) else v for v in values)
                for method, text, *values in self.channel.reports]

    def collect(self, destination=None, source=None):
        return dit.dit_node_collect(path_module.path_type(destination or self.single),
                                    path_module.path_type(source or self.multi))


class LoadFile(PackageTree):
    def test_a_missing_first_directory_is_reported(self):
        self.record_collect()
        calls = self.answer("dit-accel a")
        self.assertEqual(dit.dit_node_load_file(), [])
        self.assertEqual(self.reports(), [("report_missing", NOTES.missing, self.single)])
        self.assertFalse(os.path.exists(self.multi))
        self.assertEqual((calls, self.collected), ([], []))

    def test_a_first_entry_that_is_no_directory_is_unusable(self):
        self.files(os.path.dirname(self.single), "single")
        self.record_collect()
        self.assertEqual(dit.dit_node_load_file(), [])
        self.assertEqual(self.reports(), [("report_unusable", NOTES.unusable, self.single)])
        self.assertFalse(os.path.exists(self.multi))

    def test_the_order_of_the_paths_follows_the_number_of_lines(self):
        os.makedirs(self.single)
        cases = [((), []), (("a",), [(self.single, self.multi)]),
                 (("a", "b"), [(self.multi, self.single)]), (("a", "b", "c"), [(self.multi, self.single)])]
        for lines, expected in cases:
            with self.subTest(lines=lines):
                self.collected.clear()
                self.record_collect()
                self.lines(*lines)
                self.assertEqual(dit.dit_node_load_file(), [])
                self.assertEqual(self.collected, expected)
                self.assertTrue(os.path.isdir(self.multi))
        self.assertEqual(self.reports(), [])

    def test_the_collected_value_must_be_a_list_or_none(self):
        os.makedirs(self.single)
        self.lines("a")
        for value in (None, ["x"]):
            dit.dit_node_collect = lambda destination_base, source_base: value
            self.assertEqual(dit.dit_node_load_file(), value)
        for value, line in ((("x",), 85), (type("listlike", (list,), {})(), 85)):
            dit.dit_node_collect = lambda destination_base, source_base: value
            exc = raised(dit.dit_node_load_file, TypeError)
            self.assertEqual(str(exc), "a list or None was expected, not %s" % type(value).__name__)
            self.assertEqual(entries(exc, SOURCE), [("dit_node_load_file", line)])
        self.lines("a", "b")
        exc = raised(dit.dit_node_load_file, TypeError)
        self.assertEqual(entries(exc, SOURCE), [("dit_node_load_file", 87)])

    def test_the_tree_is_the_one_of_the_file_the_module_was_loaded_from(self):
        """A later binding of __file__ (as a star import can make), its removal
        or a builtin of that name leaves the package tree where it was."""
        other = os.path.join(self.elsewhere, "pkg")
        other_location = os.path.join(other, "lib", "corvinDiT_nodes.so")
        self.files(os.path.dirname(other_location), "corvinDiT_nodes.so")
        self.files(os.path.join(other, "resources", "dit_kernels", "single"))
        self.files(os.path.join(other, "resources", "dit_kernels", "multi"), "multi_other.bin")
        self.watch_outside()
        builtins.__file__ = other_location
        self.addCleanup(delattr, builtins, "__file__")
        for rebind in (lambda: setattr(dit, "__file__", other_location), lambda: delattr(dit, "__file__")):
            with self.subTest(rebind=rebind):
                shutil.rmtree(os.path.join(TREE, "resources"), ignore_errors=True)
                self.files(self.single)
                self.files(self.multi, "multi_0.bin")
                rebind()
                self.lines("a")
                self.assertEqual([str(p) for p in dit.dit_node_load_file()], [os.path.join(self.single, "multi_0.bin")])
                self.assertEqual(os.listdir(self.multi), [])
                dit.__file__ = self.saved["__file__"]

    def test_directories_outside_the_package_tree_are_refused(self):
        kernels = os.path.dirname(self.single)
        for leaf, reported in (("single", self.elsewhere), ("multi", self.multi)):
            with self.subTest(leaf=leaf):
                shutil.rmtree(kernels, ignore_errors=True)
                os.makedirs(self.single if leaf == "multi" else kernels)
                os.symlink(self.elsewhere, os.path.join(kernels, leaf))
                self.channel.reports.clear()
                self.lines("a")
                self.assertEqual(dit.dit_node_load_file(), [])
                self.assertEqual(self.reports(), [("report_unusable", NOTES.outside, reported)])

    def test_failures_of_the_steps_report_their_lines(self):
        os.makedirs(self.single)

        class Failing(path_module.path_type):
            def make_ready(self, **options):
                raise PermissionError("read-only tree")

        dit.path_type = Failing
        exc = raised(dit.dit_node_load_file, PermissionError)
        self.assertEqual(entries(exc, SOURCE), [("dit_node_load_file", 82)])
        dit.path_type = path_module.path_type
        del dit.module_channel
        shutil.rmtree(self.single)
        exc = raised(dit.dit_node_load_file, NameError)
        self.assertEqual(entries(exc, SOURCE), [("dit_node_load_file", 74)])
        self.assertIsInstance(exc.__context__, FileNotFoundError)

    def test_only_a_missing_directory_is_reported_as_missing(self):
        """Another error while a directory is resolved propagates: raised by
        the host's path type, or by the file system under the stand-in's own
        canonical form (as root, a permission error comes from a hook)."""
        os.makedirs(self.single)
        real_stat = os.stat

        class Refusing(path_module.path_type):
            def canonical_form(self):
                if str(self).endswith(refused_leaf):
                    raise PermissionError(errno.EACCES, "refused by the host", str(self))
                return super().canonical_form()

        def stat(path, *args, **kwargs):
            if os.fspath(path).endswith(refused_leaf):
                raise PermissionError(errno.EACCES, "refused by the file system", os.fspath(path))
            return real_stat(path, *args, **kwargs)

        for refused_leaf, line in (("single", 72), (".so", 65)):
            for hook in ("path type", "file system"):
                with self.subTest(refused=refused_leaf, hook=hook):
                    self.channel.reports.clear()
                    self.lines("a")
                    dit.path_type = Refusing if hook == "path type" else path_module.path_type
                    with mock.patch.object(os, "stat", stat if hook == "file system" else real_stat):
                        exc = raised(dit.dit_node_load_file, PermissionError)
                    self.assertEqual(entries(exc, SOURCE), [("dit_node_load_file", line)])
                    self.assertEqual(self.reports(), [])
                    self.assertFalse(os.path.exists(self.multi))

    def test_interrupts_pass_through(self):
        """An error outside Exception is never taken for a missing directory or
        a failing entry: it leaves with the lines it passed."""
        real_transfer = support_module.transfer

        def interrupted(source, destination):
            raise KeyboardInterrupt()

        class Interrupted(path_module.path_type):
            def canonical_form(self):
                if str(self).endswith("single"):
                    raise SystemExit(3)
                return super().canonical_form()

        class Channel(channel_module.recording_channel):
            def report_unusable(self, text, *values):
                super().report_unusable(text, *values)
                raise KeyboardInterrupt()

        cases = [
            ("transfer", KeyboardInterrupt, [("dit_node_load_file", 85), ("dit_node_collect", 55)], 1),
            ("notice", KeyboardInterrupt, [("dit_node_load_file", 85), ("dit_node_collect", 53)], 1),
            ("canonical form", SystemExit, [("dit_node_load_file", 72)], 0),
        ]
        for hook, exc_type, lines, notices in cases:
            with self.subTest(hook=hook):
                shutil.rmtree(os.path.join(TREE, "resources"), ignore_errors=True)
                self.files(self.single)
                self.files(self.multi, "multi_a.bin", "multi_b.bin")
                self.channel = dit.module_channel = (Channel if hook == "notice" else
                                                     channel_module.recording_channel)("test")
                dit.support_module = SimpleNamespace(transfer=interrupted if hook == "transfer" else real_transfer)
                dit.path_type = Interrupted if hook == "canonical form" else path_module.path_type
                self.lines("a")
                try:
                    raise KeyError("handled by the caller")
                except KeyError as handled:
                    exc = raised(dit.dit_node_load_file, exc_type)
                    self.assertIs(sys.exc_info()[1], handled)
                self.assertEqual(entries(exc, SOURCE), lines)
                self.assertEqual([r[0] for r in self.channel.reports], ["report_unusable"] * notices)
                self.assertEqual(sorted(os.listdir(self.single)), [])


class Collect(PackageTree):
    def test_entries_move_in_the_direction_of_the_lines(self):
        for lines, source, destination in ((("a",), self.multi, self.single), (("a", "b"), self.single, self.multi)):
            with self.subTest(lines=lines):
                shutil.rmtree(os.path.join(TREE, "resources"), ignore_errors=True)
                os.makedirs(self.single)
                self.files(source, "multi_b.bin", "multi_a.bin", "other.txt", "multi_c.txt")
                self.channel.reports.clear()
                self.lines(*lines)
                result = dit.dit_node_load_file()
                moved = [os.path.join(destination, n) for n in ("multi_a.bin", "multi_b.bin")]
                self.assertEqual([str(p) for p in result], moved)
                self.assertTrue(all(isinstance(p, path_module.path_type) for p in result))
                self.assertEqual(sorted(os.listdir(destination)), ["multi_a.bin", "multi_b.bin"])
                self.assertEqual(sorted(os.listdir(source)), ["multi_c.txt", "other.txt"])
                with open(moved[0]) as f:
                    self.assertEqual(f.read(), "content of multi_a.bin")
                self.assertEqual(self.reports(), [
                    ("report_unusable", NOTES.moving, moved[0]), ("report_unusable", NOTES.moved, moved[0]),
                    ("report_unusable", NOTES.moving, moved[1]), ("report_unusable", NOTES.moved, moved[1])])

    def test_present_links_and_failures_are_reported_per_entry(self):
        """Links are refused wherever they point: outside, inside their own
        directory, or nowhere."""
        self.files(self.single, "multi_present.bin", "kept.bin")
        self.files(self.multi, "multi_fails.bin", "multi_good.bin", "multi_present.bin", "multi_target.bin",
                   "multi_near.bin", "real.bin")
        os.symlink(os.path.join(self.elsewhere, "multi_outside.bin"), os.path.join(self.multi, "multi_link.bin"))
        os.symlink("real.bin", os.path.join(self.multi, "multi_inside.bin"))
        os.symlink(os.path.join(self.elsewhere, "absent.bin"), os.path.join(self.single, "multi_target.bin"))
        os.symlink("kept.bin", os.path.join(self.single, "multi_near.bin"))
        real_transfer = support_module.transfer

        def transfer(source, destination):
            if source.endswith("fails.bin"):
                raise OSError("disk full")
            real_transfer(source, destination)

        dit.support_module = SimpleNamespace(transfer=transfer)
        result = self.collect()
        self.assertEqual([str(p) for p in result], [os.path.join(self.single, "multi_good.bin")])
        reports = self.reports()
        failure = reports[1]
        self.assertEqual(failure[:2], ("report_failure", NOTES.failure))
        self.assertIsInstance(failure[2], OSError)
        self.assertEqual(entries(failure[2], SOURCE), [("dit_node_collect", 55)])
        good = os.path.join(self.single, "multi_good.bin")
        self.assertEqual(reports[:1] + reports[2:], [
            ("report_unusable", NOTES.moving, os.path.join(self.single, "multi_fails.bin")),
            ("report_unusable", NOTES.moving, good), ("report_unusable", NOTES.moved, good),
            ("report_unusable", NOTES.refused, os.path.join(self.multi, "multi_inside.bin")),
            ("report_unusable", NOTES.refused, os.path.join(self.multi, "multi_link.bin")),
            ("report_unusable", NOTES.refused, os.path.join(self.single, "multi_near.bin")),
            ("report_present", NOTES.present, os.path.join(self.single, "multi_present.bin")),
            ("report_unusable", NOTES.refused, os.path.join(self.single, "multi_target.bin")),
        ])
        self.assertEqual(sorted(os.listdir(self.multi)),
                         ["multi_fails.bin", "multi_inside.bin", "multi_link.bin", "multi_near.bin",
                          "multi_present.bin", "multi_target.bin", "real.bin"])
        with open(os.path.join(self.single, "multi_present.bin")) as f:
            self.assertEqual(f.read(), "content of multi_present.bin")

    def test_the_transfer_reads_the_host_in_source_order(self):
        """support_module.transfer is read before str() of the entry and then
        of the new path."""
        reads = []

        class Logged(path_module.path_type):
            def __str__(self):
                reads.append(("str", os.path.basename(os.path.dirname(self._text))))
                return super().__str__()

        class Support:
            @property
            def transfer(self):
                reads.append(("transfer",))
                return lambda source, destination: reads.append(("call",))

        self.files(self.single)
        self.files(self.multi, "multi_a.bin")
        dit.support_module = Support()
        dit.dit_node_collect(Logged(self.single), Logged(self.multi))
        self.assertEqual(reads, [("transfer",), ("str", "multi"), ("str", "single"), ("call",)])

    def test_nothing_matching_reports_nothing(self):
        self.files(self.single)
        self.files(self.multi, "other.bin")
        self.assertEqual(self.collect(), [])
        self.assertEqual(self.channel.reports, [])

    def test_errors_outside_the_entries_propagate(self):
        self.files(self.single)
        exc = raised(self.collect, FileNotFoundError)
        self.assertEqual(entries(exc, SOURCE), [("dit_node_collect", 43)])

    def test_bad_arguments(self):
        """Each raises the interpreter's error or is reported per entry; the
        arguments and the module stay usable; nothing leaves or enters the tree."""
        a_file = os.path.join(self.multi, "multi_c.bin")
        path = path_module.path_type
        cases = [
            ((None, None), AttributeError, [("dit_node_collect", 43)]),
            ((self.single, self.multi), AttributeError, [("dit_node_collect", 43)]),
            ((path(self.single), path(a_file)), NotADirectoryError, [("dit_node_collect", 43)]),
            ((path(self.single), 7), AttributeError, [("dit_node_collect", 43)]),
            ((42, path(self.multi)), TypeError, "reported"),
            ((self.single, path(self.multi)), TypeError, "reported"),
            ((path(self.elsewhere), path(self.multi)), NOTES.outside, os.path.join(self.elsewhere, "multi_c.bin")),
            ((path(self.single), path(self.elsewhere)), NOTES.outside, os.path.join(self.elsewhere, "multi_a.bin")),
        ]
        for arguments, expected, detail in cases:
            with self.subTest(arguments=arguments):
                shutil.rmtree(os.path.join(TREE, "resources"), ignore_errors=True)
                self.files(self.single)
                self.files(self.multi, "multi_c.bin")
                self.channel.reports.clear()
                counted = [a for a in arguments if a is not None]
                counts = [sys.getrefcount(a) for a in counted]
                if isinstance(expected, str):
                    self.assertEqual(dit.dit_node_collect(*arguments), [])
                    self.assertEqual(self.reports()[1], ("report_unusable", expected, detail))
                elif detail == "reported":
                    self.assertEqual(dit.dit_node_collect(*arguments), [])
                    (method, text, exc), = self.channel.reports
                    self.assertEqual((method, text, type(exc)), ("report_failure", NOTES.failure, expected))
                    self.assertEqual(entries(exc, SOURCE), [("dit_node_collect", 48)])
                else:
                    exc = raised(lambda: dit.dit_node_collect(*arguments), expected)
                    self.assertEqual(entries(exc, SOURCE), detail)
                    self.assertEqual(self.channel.reports, [])
                exc = None
                self.assertEqual([sys.getrefcount(a) for a in counted], counts)
                self.assertEqual(os.listdir(self.multi), ["multi_c.bin"])
                self.assertEqual(os.listdir(self.single), [])
                self.assertEqual([str(p) for p in self.collect()], [os.path.join(self.single, "multi_c.bin")])


class LinkSwaps(PackageTree):
    """What the module or the transfer has checked is swapped after the check.
    The multi directory, for a link to `elsewhere`: once it is made, while
    the query runs (then dit_node_collect works on it), or as its transfer
    begins. Or the node file, kept aside in its directory, for a link to a
    file outside, a FIFO or a hard link to that file: as the transfer checks
    the open file, before it links it (or copies it, across file systems), or
    after. No file leaves the tree or comes in from outside, and none is lost."""

    REAL_LINK = os.link

    def swap(self):
        if not os.path.islink(self.multi):
            os.rename(self.multi, self.multi + "_aside")
            os.symlink(self.elsewhere, self.multi)

    def swap_file(self, kind):
        entry = os.path.join(self.multi, "multi_a.bin")
        os.rename(entry, os.path.join(self.multi, "aside_a.bin"))
        outside = os.path.join(self.elsewhere, "multi_outside.bin")
        if kind == "symlink":
            os.symlink(outside, entry)
        elif kind == "fifo":
            os.mkfifo(entry)
        else:
            self.REAL_LINK(outside, entry)

    def hook(self, moment, text, kind):
        """Puts the swap at `moment`; a context that holds the hooks on os."""
        swap = self.swap
        real_fstat, real_link = os.fstat, self.REAL_LINK
        hooks = contextlib.ExitStack()

        class Swapped(path_module.path_type):
            def make_ready(self, **options):
                super().make_ready(**options)
                swap()

        def run_query(arguments, **options):
            swap()
            return text

        def transfer(source, destination):
            swap()
            support_module.transfer(source, destination)

        def fstat(fd):
            self.swap_file(kind)
            return real_fstat(fd)

        def link(*arguments, **options):
            if moment != "unlink":
                self.swap_file(kind)
            if moment == "copy":
                raise OSError(errno.EXDEV, "cross-device link")
            real_link(*arguments, **options)
            if moment == "unlink":
                self.swap_file(kind)

        if moment == "made ready":
            dit.path_type = Swapped
        if moment == "query":
            dit.query_module = SimpleNamespace(run_query=run_query)
        if moment == "transfer":
            dit.support_module = SimpleNamespace(transfer=transfer)
        if moment == "check":
            hooks.enter_context(mock.patch.object(os, "fstat", fstat))
        if moment in ("link", "copy", "unlink"):
            hooks.enter_context(mock.patch.object(os, "link", link))
        dit.module_cache_slot = None if moment == "query" else tuple(text.split("\n"))
        return hooks

    def assert_file_kept(self, kind, moment):
        """The swapped name is left as the swap made it, the file kept aside
        is whole, and the destination holds that file (its copy, across file
        systems), a regular file of its own."""
        entry, aside = os.path.join(self.multi, "multi_a.bin"), os.path.join(self.multi, "aside_a.bin")
        outside = os.path.join(self.elsewhere, "multi_outside.bin")
        moved = os.path.join(self.single, "multi_a.bin")
        self.assertEqual(sorted(os.listdir(self.multi)), ["aside_a.bin", "multi_a.bin"])
        left = {"symlink": os.path.islink(entry), "fifo": stat.S_ISFIFO(os.lstat(entry).st_mode),
                "hard link": os.path.samefile(entry, outside)}
        self.assertTrue(left[kind])
        self.assertEqual(os.listdir(self.single), ["multi_a.bin"])
        self.assertTrue(stat.S_ISREG(os.lstat(moved).st_mode))
        self.assertFalse(os.path.samefile(moved, outside))
        self.assertEqual(os.path.samefile(moved, aside), moment != "copy")
        for path in (moved, aside):
            with open(path) as f:
                self.assertEqual(f.read(), "content of multi_a.bin")

    def test_a_directory_or_a_file_swapped(self):
        one, two = "dit-accel a", "dit-accel a\ndit-accel b"
        into_single = os.path.join(self.single, "multi_a.bin")
        into_multi = os.path.join(self.multi, "multi_b.bin")
        outside = [("report_unusable", NOTES.outside, self.elsewhere)]
        cases = [
            ("made ready", one, "directory", outside),
            ("made ready", two, "directory", outside),
            ("query", one, "directory",
             [("report_unusable", NOTES.moving, into_single),
              ("report_unusable", NOTES.outside, os.path.join(self.multi, "multi_a.bin")),
              ("report_unusable", NOTES.moving, os.path.join(self.single, "multi_outside.bin")),
              ("report_unusable", NOTES.outside, os.path.join(self.multi, "multi_outside.bin"))]),
            ("query", two, "directory", [("report_unusable", NOTES.moving, into_multi),
                                         ("report_unusable", NOTES.outside, into_multi)]),
            ("transfer", one, "directory", [("report_unusable", NOTES.moving, into_single), errno.ENOTDIR]),
            ("transfer", two, "directory", [("report_unusable", NOTES.moving, into_multi), errno.ENOTDIR]),
        ] + [(moment, one, kind, [("report_unusable", NOTES.moving, into_single), errno.ESTALE])
             for moment in ("check", "link", "copy", "unlink") for kind in ("symlink", "fifo", "hard link")]
        for moment, text, kind, expected in cases:
            with self.subTest(moment=moment, lines=text.count("\n") + 1, kind=kind):
                shutil.rmtree(os.path.join(TREE, "resources"), ignore_errors=True)
                self.files(self.single, *([] if text == one else ["multi_b.bin"]))
                self.files(self.multi, *(["multi_a.bin"] if text == one else []))
                self.channel.reports.clear()
                dit.path_type = path_module.path_type
                dit.support_module = support_module
                with self.hook(moment, text, kind):
                    self.assertEqual(dit.dit_node_load_file(), [])
                reports = self.reports()
                if isinstance(expected[-1], int):
                    method, note, exc = reports.pop()
                    self.assertEqual((method, note, exc.errno), ("report_failure", NOTES.failure, expected[-1]))
                    expected = expected[:-1]
                self.assertEqual(reports, expected)
                if kind != "directory":
                    self.assert_file_kept(kind, moment)
                    continue
                self.assertTrue(os.path.islink(self.multi))
                self.assertEqual(os.listdir(self.multi + "_aside"), ["multi_a.bin"] if text == one else [])
                self.assertEqual(os.listdir(self.single), [] if text == one else ["multi_b.bin"])


    def test_a_parent_swapped_before_the_directory_is_made(self):
        """dit_kernels becomes a link to `elsewhere` after the module checked
        that the multi directory lies in the tree, as it is made."""
        kernels = os.path.dirname(self.multi)

        class Swapped(path_module.path_type):
            def make_ready(this, **options):
                os.rename(kernels, kernels + "_aside")
                os.symlink(self.elsewhere, kernels)
                super().make_ready(**options)

        self.files(self.single)
        dit.path_type = Swapped
        self.lines("a")
        exc = raised(dit.dit_node_load_file, NotADirectoryError)
        self.assertEqual(entries(exc, SOURCE), [("dit_node_load_file", 82)])
        self.assertEqual(os.listdir(kernels + "_aside"), ["single"])
        self.assertFalse(os.path.exists(os.path.join(self.elsewhere, "multi")))


class MakeReady(PackageTree):
    """The stand-in path type's make_ready on its own, below dit_kernels,
    which holds `linked`, a link to `elsewhere`, and `file`, a file."""

    def ready(self, path, parents, existing, expected):
        """make_ready gives `expected` (None: it returns)."""
        ready = lambda: path_module.path_type(path).make_ready(ready_option_1=parents, ready_option_2=existing)
        if expected is None:
            ready()
        else:
            self.assertRaises(expected, ready)

    def test_options_and_what_is_on_the_way(self):
        kernels = os.path.dirname(self.multi)
        cases = [
            # (path below dit_kernels, ready_option_1, ready_option_2, made before, expected)
            ("multi", False, False, False, None),
            ("multi", False, False, True, FileExistsError),
            ("multi", False, True, True, None),
            ("new/multi", False, True, False, FileNotFoundError),
            ("new/multi", True, False, False, None),
            ("new/multi", True, True, True, None),
            ("new/multi", True, False, True, FileExistsError),
            ("linked/multi", True, True, False, NotADirectoryError),
            ("linked", True, True, False, NotADirectoryError),
            ("file/multi", True, True, False, NotADirectoryError),
            ("file", False, True, False, FileExistsError),  # an existing file is no directory
            ("file", True, True, False, FileExistsError),
        ]
        for below, parents, existing, made, expected in cases:
            with self.subTest(below=below, parents=parents, existing=existing, made=made):
                shutil.rmtree(kernels, ignore_errors=True)
                self.files(kernels, "file")
                os.symlink(self.elsewhere, os.path.join(kernels, "linked"))
                path = os.path.join(kernels, below)
                if made:
                    os.makedirs(path)
                self.ready(path, parents, existing, expected)
                self.assertEqual(os.path.isdir(path) and not os.path.islink(path), made or expected is None)
                self.assertEqual(os.path.exists(os.path.join(kernels, "new")),
                                 below.startswith("new") and (made or expected is None))
        # no directory to make: as os.mkdir and os.makedirs tell it
        for text, existing, expected in [("", True, FileNotFoundError), (os.sep, False, FileExistsError),
                                         (os.sep, True, None)]:
            with self.subTest(text=text, existing=existing):
                for parents in False, True:
                    self.ready(text, parents, existing, expected)


class Transfer(PackageTree):
    """The stand-in transfer on its own."""

    def test_the_transfer_never_replaces_nor_follows_a_link(self):
        """Nor moves a file that has another name: here a hard link to a file
        outside, which the tree would then share."""
        self.files(self.multi, "a.bin", "b.bin")
        self.files(self.single)
        os.symlink(os.path.join(self.tmp, "nowhere"), os.path.join(self.multi, "dangling.bin"))
        os.symlink("b.bin", os.path.join(self.multi, "near.bin"))
        os.symlink(self.elsewhere, os.path.join(self.single, "linked"))
        os.mkfifo(os.path.join(self.multi, "fifo.bin"))
        os.mkdir(os.path.join(self.multi, "directory.bin"))
        os.link(os.path.join(self.elsewhere, "multi_outside.bin"), os.path.join(self.multi, "shared.bin"))
        a, b = os.path.join(self.multi, "a.bin"), os.path.join(self.multi, "b.bin")
        cases = [
            (a, b, FileExistsError),
            (a, os.path.join(self.multi, "dangling.bin"), FileExistsError),
            (os.path.join(self.multi, "near.bin"), os.path.join(self.single, "near.bin"), errno.ELOOP),
            (os.path.join(self.multi, "fifo.bin"), os.path.join(self.single, "fifo.bin"), errno.EINVAL),
            (os.path.join(self.multi, "directory.bin"), os.path.join(self.single, "directory.bin"), errno.EINVAL),
            (os.path.join(self.multi, "shared.bin"), os.path.join(self.single, "shared.bin"), errno.EMLINK),
            (a, os.path.join(self.single, "linked", "a.bin"), errno.ENOTDIR),
            (os.path.join(self.single, "linked", "multi_a.bin"), os.path.join(self.single, "x.bin"), errno.ENOTDIR),
            (os.path.join(self.multi, "..", "multi", "a.bin"), os.path.join(self.single, "a.bin"), ValueError),
            ("a.bin", os.path.join(self.single, "a.bin"), ValueError),
        ]
        for source, destination, expected in cases:
            with self.subTest(source=source, destination=destination):
                if isinstance(expected, int):
                    exc = raised(lambda: support_module.transfer(source, destination), OSError)
                    self.assertEqual(exc.errno, expected)
                else:
                    self.assertRaises(expected, support_module.transfer, source, destination)
                with open(b) as f:
                    self.assertEqual(f.read(), "content of b.bin")
                self.assertEqual(sorted(os.listdir(self.multi)),
                                 ["a.bin", "b.bin", "dangling.bin", "directory.bin", "fifo.bin", "near.bin",
                                  "shared.bin"])
                self.assertEqual(os.listdir(self.single), ["linked"])

    def test_a_move_across_file_systems_copies_exclusively(self):
        self.files(self.multi, "a.bin", "b.bin")
        self.files(self.single)
        with open(os.path.join(self.single, "b.bin"), "w") as f:
            f.write("kept")
        cross = OSError(errno.EXDEV, "cross-device link")
        real_write = os.write

        def short_write(fd, data):
            return real_write(fd, data[:3])

        for name, content, expected in (("a.bin", "content of a.bin", None), ("b.bin", "kept", FileExistsError)):
            with self.subTest(name=name), mock.patch.object(os, "link", side_effect=cross), \
                    mock.patch.object(os, "write", short_write):
                source, destination = os.path.join(self.multi, name), os.path.join(self.single, name)
                if expected is None:
                    support_module.transfer(source, destination)
                    self.assertFalse(os.path.exists(source))
                else:
                    self.assertRaises(expected, support_module.transfer, source, destination)
                    self.assertTrue(os.path.exists(source))
                with open(destination) as f:
                    self.assertEqual(f.read(), content)


class Gate(ModuleState):
    def gate(self, markers, lines):
        asked = []
        dit.markers_present = lambda: asked.append("markers") or markers
        dit.query_output_lines = lambda: asked.append("query") or lines
        return dit.dit_node_run(), asked

    def test_gate_table(self):
        cases = [
            (False, ["dit-accel a"], False, ["markers"]),
            (True, [], False, ["markers", "query"]),
            (True, ["other"], False, ["markers", "query"]),
            (True, ["other", "dit-accel a"], True, ["markers", "query"]),
            (True, ("dit-accel a", ""), False, ["markers", "query"]),
            (1, iter(["dit-accel a", "dit-accel b"]), True, ["markers", "query"]),
        ]
        for markers, lines, expected, asked in cases:
            with self.subTest(markers=markers, lines=lines):
                result, seen = self.gate(markers, lines)
                self.assertIs(result, expected)
                self.assertEqual(seen, asked)

    def test_errors_inside_the_expressions_carry_their_lines(self):
        exc = raised(lambda: self.gate(True, ["x", 5]), AttributeError)
        self.assertEqual(entries(exc, SOURCE), [("dit_node_run", 96)])


def run_import(tmp, setup, report, after=""):
    """Imports a copy of the module that lies in `tmp`'s package tree, in a
    fresh interpreter, after `setup`; runs `after` and returns what `report`
    (an expression) gives, as JSON. `error` holds the failure's type name,
    message and traceback entries, or None; `m` the module."""
    copy = copy_into_tree(tmp)
    code = textwrap.dedent("""
        import os
        import channel_module, gate_module, path_module, query_module, setting_module, system_module
        TREE, COPY = %r, %r
        KERNELS = os.path.join(TREE, "resources", "dit_kernels")
        queries = []

        class probing(path_module.path_type):
            # the marker paths answer without a look at the machine
            def exists(self):
                if not str(self).startswith(TREE):
                    return str(self) == "/dev/dit_accel0"
                return super().exists()

        path_module.path_type = probing
        query_module.run_query = None  # the gate's query is the test's own, or none
        def lines(text):
            def run_query(arguments, query_option):
                queries.append(arguments)
                return text
            query_module.run_query = run_query
    """) % (os.path.join(tmp, "pkg"), copy) + textwrap.dedent(setup) + textwrap.dedent("""
        failure = import_failure("corvinDiT_nodes")
        error = failure and [failure["error"], failure["message"], failure["entries"]]
        m = sys.modules.get("corvinDiT_nodes")
    """) + textwrap.dedent(after) + textwrap.dedent("""
        report(value=%s)
    """) % report
    return support.fresh_run(code, extra_path=[os.path.dirname(copy)])["value"]


class GatedBody(unittest.TestCase):
    """Imports in fresh interpreters, each with the package tree pkg/ in a
    temporary directory and beside it `elsewhere`, which no import changes."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = os.path.realpath(tmp.name)
        self.kernels = os.path.join(self.tmp, "pkg", "resources", "dit_kernels")
        self.elsewhere = os.path.join(self.tmp, "elsewhere")
        make_files(self.elsewhere, "multi_a.bin")
        self.watch_outside()

    def watch_outside(self):
        self.outside = snapshot(self.tmp, skip=os.path.join(self.tmp, "pkg"))

    def tearDown(self):
        self.assertEqual(snapshot(self.tmp, skip=os.path.join(self.tmp, "pkg")), self.outside,
                         "something outside the package tree changed")

    REPORT = """dict(error=error, first=m.first_registry, second=m.second_registry, queries=len(queries),
                    settings=setting_module.setting_map, gate=len(gate_module.calls),
                    bound=sorted(n for n in ("query_lines", "star_node", "star_helper", "unlisted_name")
                                 if hasattr(m, n)),
                    loaded=sorted(n for n in ("gate_module", "registry_source_a", "registry_source_b",
                                              "registry_source_c", "star_source") if n in sys.modules
                                  and n != "gate_module"),
                    reports=[r[:2] for r in channel_module.channels["corvinDiT_nodes"].reports])"""

    def test_a_false_gate_leaves_the_registries_empty(self):
        for setup, queries in (("", 0), ("system_module.system_kind = 'Linux'\nlines('')", 1)):
            with self.subTest(setup=setup):
                result = run_import(self.tmp, setup, self.REPORT)
                self.assertEqual(result, dict(error=None, first={}, second={}, queries=queries, settings={},
                                              gate=0, bound=[], loaded=[], reports=[]))

    def test_the_gate_and_the_probed_path(self):
        first_c = {"shared_node": "from c", "node_c": "first c"}
        first_all = {"shared_node": "from c", "node_a": "first a", "node_b": "first b", "node_c": "first c"}
        second_all = {"shared_title": "from b", "title_a": "second a", "title_b": "second b"}
        settings = {"dit_attention": "enabled", "dit_block_layout": "fused"}
        star = ["query_lines", "star_helper", "star_node"]
        cases = [
            ("dit-accel a", "", dict(first=first_c, second={}, settings={}, gate=0)),
            ("dit-accel a\ndit-accel b", "", dict(first=first_all, second=second_all, settings=settings, gate=1)),
            ("dit-accel a\ndit-accel b", "gate_module.enabled = False",
             dict(first=first_all, second=second_all, settings={}, gate=1)),
            ("dit-accel a\ndit-accel b", "system_module.system_kind = 'Windows'",
             dict(first=first_c, second={}, settings={}, gate=0)),
        ]
        for text, extra, expected in cases:
            with self.subTest(text=text, extra=extra):
                setup = "system_module.system_kind = 'Linux'\nlines(%r)\n%s\n" % (text, extra)
                if "Windows" in extra:
                    setup += "probing.exists = lambda self: str(self).startswith('C:/Windows')\n"
                result = run_import(self.tmp, setup, self.REPORT)
                self.assertIsNone(result.pop("error"))
                self.assertEqual(result.pop("queries"), 1)
                self.assertEqual(result.pop("bound"), star)
                self.assertEqual(result.pop("reports"), [["report_missing", "the node file directory is missing"]])
                self.assertIn("star_source", result.pop("loaded"))
                self.assertEqual(result, expected)

    def test_the_channel_module_is_read_in_source_order(self):
        setup = textwrap.dedent("""
            reads = []

            class channels:
                def __getattribute__(self, name):
                    reads.append(name)
                    return getattr(channel_module, name)

            sys.modules["channel_module"] = channels()
        """)
        result = run_import(self.tmp, setup, "dict(error=error, reads=reads)")
        self.assertEqual(result, dict(error=None, reads=["configure_channels", "channel_option_value", "channel_for"]))

    def test_the_start_up_path_moves_the_node_files(self):
        kernels = self.kernels
        os.makedirs(os.path.join(kernels, "multi"))
        with open(os.path.join(kernels, "multi", "multi_0.bin"), "w") as f:
            f.write("kernel")
        os.makedirs(os.path.join(kernels, "single"))
        setup = "system_module.system_kind = 'Linux'\nlines('dit-accel a\\n')\n"
        result = run_import(self.tmp, setup, "dict(error=error, lines=m.query_lines, queries=len(queries))")
        self.assertEqual(result, dict(error=None, lines=["dit-accel a"], queries=1))
        self.assertEqual(os.listdir(os.path.join(kernels, "single")), ["multi_0.bin"])
        self.assertEqual(os.listdir(os.path.join(kernels, "multi")), [])

    def test_star_sources_and_bad_sources(self):
        enable = "system_module.system_kind = 'Linux'\nlines('dit-accel a\\ndit-accel b')\n"
        no_all = enable + textwrap.dedent("""
            import types
            source = types.ModuleType("star_source")
            source.public_name, source._private_name = 1, 2
            sys.modules["star_source"] = source
        """)
        bad_all = no_all + "source.__all__ = ['public_name', 7]\n"
        no_names = enable + "import registry_source_b\ndel registry_source_b.second_mappings_b\n"
        report = "error or sorted(n for n in ('public_name', '_private_name', 'star_node') if hasattr(m, n))"
        self.assertEqual(run_import(self.tmp, no_all, report), ["public_name"])
        error = run_import(self.tmp, bad_all, report)
        self.assertEqual(error[0], "TypeError")
        self.assertIn("7", error[1])
        self.assertEqual(error[2], [["<module>", 169]])
        retry = "[error, 'corvinDiT_nodes' in sys.modules, __import__('corvinDiT_nodes').first_registry]"
        fixed = "\nimport importlib\ntry:\n    import corvinDiT_nodes\nexcept ImportError:\n    pass\n" \
                "registry_source_b.second_mappings_b = {'late': 1}\n"
        error, present, registry = run_import(self.tmp, no_names + fixed, retry)
        self.assertIsNone(error)
        self.assertTrue(present)
        self.assertEqual(registry["shared_node"], "from c")
        error = run_import(self.tmp, no_names, "error")
        self.assertEqual(error[0], "ImportError")
        self.assertEqual(error[2], [["<module>", 164]])

    def test_the_tree_is_that_of_the_file_the_loader_set(self):
        """The star import rebinds __file__ to a file of another tree, or the
        loader sets none: later calls move nothing outside the first tree."""
        other = os.path.join(self.elsewhere, "pkg")
        other_file = os.path.join(other, "lib", "corvinDiT_nodes.so")
        make_files(os.path.dirname(other_file), "corvinDiT_nodes.so")
        make_files(os.path.join(other, "resources", "dit_kernels", "single"))
        make_files(os.path.join(other, "resources", "dit_kernels", "multi"), "multi_other.bin")
        self.watch_outside()
        enable = "system_module.system_kind = 'Linux'\nlines('dit-accel a')\n"
        rebinding = enable + textwrap.dedent("""
            import types
            star_source = sys.modules["star_source"] = types.ModuleType("star_source")
            star_source.__all__ = ["star_node", "__file__"]
            star_source.star_node, star_source.__file__ = 1, %r
        """) % other_file
        no_file = enable + textwrap.dedent("""
            import importlib.machinery, importlib.util

            class without_file(importlib.machinery.ExtensionFileLoader):
                def exec_module(self, module):
                    del module.__file__
                    super().exec_module(module)

            class finder:
                @staticmethod
                def find_spec(name, path=None, target=None):
                    if name == "corvinDiT_nodes":
                        return importlib.util.spec_from_loader(name, without_file(name, COPY), origin=COPY)

            sys.meta_path.insert(0, finder)
        """)
        after = textwrap.dedent("""
            if error is None:
                file = getattr(m, "__file__", None)
                open(os.path.join(KERNELS, "multi", "multi_1.bin"), "w").close()
                moved = m.dit_node_load_file()
                m.__file__ = COPY
                collected = m.dit_node_collect(path_module.path_type(os.path.join(KERNELS, "single")),
                                               path_module.path_type(os.path.join(KERNELS, "multi")))
        """)
        report = """dict(error=error, file=file, moved=[str(p) for p in moved + collected],
                         reports=[r[1] for r in channel_module.channels["corvinDiT_nodes"].reports])"""
        single = os.path.join(self.kernels, "single")
        location = "the module has no __file__: its package tree is unknown, no node file is moved"
        cases = [
            (rebinding, other_file, ["multi_0.bin", "multi_1.bin"], [os.path.join(single, "multi_1.bin")],
             ["moving a node file to", "moved a node file to"] * 2),
            (no_file, None, [], [], [location] * 3),
        ]
        for setup, rebound, in_single, moved, reports in cases:
            with self.subTest(rebound=rebound):
                shutil.rmtree(os.path.join(self.tmp, "pkg"), ignore_errors=True)
                make_files(os.path.join(self.kernels, "multi"), "multi_0.bin")
                make_files(single)
                result = run_import(self.tmp, setup, report, after)
                self.assertEqual(result, dict(error=None, file=rebound, moved=moved, reports=reports))
                self.assertEqual(sorted(os.listdir(single)), in_single)


class Leaks(PackageTree, support.LeakCheck):
    def test_repeated_calls_keep_counts(self):
        os.makedirs(self.multi)
        os.makedirs(self.single)
        probe = ProbePath({"/dev/dit_accel0": True})
        linux = dit.system_module = SimpleNamespace(system_kind="Linux")
        source = path_module.path_type(self.multi)
        destination = path_module.path_type(self.single)
        self.lines("dit-accel a", "dit-accel b")

        def calls(linux, source, destination):
            probe.log.clear()
            dit.path_type = probe
            dit.markers_present()
            dit.path_type = path_module.path_type
            dit.module_cache_slot = None
            self.answer(OSError("no program"))
            dit.query_output_lines()
            dit.module_cache_slot = ("dit-accel a", "")
            dit.dit_node_run()
            dit.dit_node_collect(destination, source)
            try:
                dit.dit_node_collect(destination)
            except TypeError:
                pass

        # The stand-in's realpath frames are made once, in the first loops.
        self.assertNoLeak(calls, linux, source, destination, calls=1000, slack=8192)
        self.channel.reports.clear()

        def files():
            self.lines("a")
            dit.dit_node_load_file()
            self.channel.reports.clear()

        self.assertNoLeak(files, calls=500, slack=8192)
        gc.collect()


if __name__ == "__main__":
    unittest.main()
