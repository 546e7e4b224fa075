"""nodes: the node class, its parameter description, its working method and
the two mappings that publish it."""
import gc
import traceback
import unittest
from unittest import mock

import support
from support import entries, last_entry, raised

import node_journal
import nodes
import plain_module
import source_module_b
import source_module_c

SOURCE = "nodes.py"
NODE = nodes.node_definition


class Prepared(NODE):
    """The node as the host runs it: with the preparation it asks for."""

    def prepare_method(self):
        node_journal.journal.append(("node", "prepare_method", ()))


class HostState(unittest.TestCase):
    """An empty journal and the module namespace back after each test."""

    def setUp(self):
        self.saved = dict(vars(nodes))
        node_journal.journal.clear()
        self.node = Prepared()

    def tearDown(self):
        ns = vars(nodes)
        for name in set(ns) - set(self.saved):
            del ns[name]
        ns.update(self.saved)
        source_module_b.refuse = False
        source_module_c.missing = False

    def journal(self):
        return [(who, what) for who, what, _ in node_journal.journal]


class ModuleAndClass(unittest.TestCase):
    def test_the_namespace_in_source_order(self):
        self.assertEqual(NODE.__bases__, (object,))
        self.assertIs(type(NODE), type)
        members = [n for n in vars(NODE) if n not in ("__dict__", "__weakref__", "__doc__")]
        self.assertEqual(members, ["__module__", "node_describe_inputs", "kind_tuple", "name_tuple", "entry_method",
                                   "group_text", "title_attribute", "true_flag", "node_run"])
        self.assertEqual((NODE.__module__, NODE.__qualname__), ("nodes", "node_definition"))
        self.assertIsInstance(vars(NODE)["node_describe_inputs"], classmethod)
        self.assertEqual(NODE.group_text, "dit/patching")
        self.assertIs(NODE.true_flag, True)
        self.assertEqual(NODE.title_attribute, NODE.__name__)

    def test_the_texts_that_are_one_text(self):
        description = NODE.node_describe_inputs()["input_group"]
        parameters = NODE.node_run.__code__.co_varnames[1:4]
        self.assertEqual(list(description), list(parameters))
        self.assertEqual(NODE.kind_tuple, (description["first_input"][0],))
        self.assertEqual(NODE.name_tuple, (parameters[0],))
        self.assertIs(getattr(NODE, NODE.entry_method), NODE.node_run)
        self.assertIs(NODE.entry_method, NODE.node_run.__name__)
        self.assertEqual(NODE.node_run.__annotations__, {"second_input": "str", "third_input": "int"})
        self.assertEqual(NODE.node_run.__qualname__, "node_definition.node_run")

    def test_the_mappings(self):
        self.assertEqual(nodes.class_by_name, {"node_definition": NODE})
        self.assertEqual(nodes.title_by_name, {"node_definition": "node_definition"})
        self.assertEqual(nodes.final_module_dict, {})

    def test_a_bad_source_fails_the_import_at_its_line(self):
        failure = support.fresh_import("nodes", "import source_module_b\ndel source_module_b.choice_kind_source")
        self.assertEqual((failure["error"], failure["entries"], failure["in_modules"]),
                         ("ImportError", [("<module>", 3)], False))


class Description(HostState):
    def test_a_new_description_on_every_call(self):
        first = NODE.node_describe_inputs()
        second = Prepared().node_describe_inputs()
        self.assertEqual(first, second)
        self.assertIsNot(first, second)
        self.assertIsNot(first["input_group"], second["input_group"])
        self.assertIsNot(first["input_group"]["third_input"][1], second["input_group"]["third_input"][1])
        self.assertEqual(first, {"input_group": {
            "first_input": ("model", {"text_key": "the model whose blocks are patched"}),
            "second_input": (["standard", "fused", "chunked"],
                             {"value_key": "standard", "text_key": "the attention backend the patched blocks use"}),
            "third_input": ("integer", {"value_key": 8, "int_key_1": 0, "int_key_2": 64, "int_key_3": 1,
                                        "text_key": "how many blocks are patched, from the first"}),
        }})
        options = [d["input_group"]["third_input"][1] for d in (first, second)]
        for key in ("value_key", "int_key_1", "int_key_2", "int_key_3"):
            self.assertIs(options[0][key], options[1][key])

    def test_the_choices_are_read_on_every_call(self):
        nodes.choice_kind_source = ["only"]
        nodes.choice_default_source = "only"
        second = NODE.node_describe_inputs()["input_group"]["second_input"]
        self.assertEqual(second, (["only"], {"value_key": "only", "text_key": second[1]["text_key"]}))
        self.assertIs(second[0], nodes.choice_kind_source)
        del nodes.choice_default_source
        exc = raised(NODE.node_describe_inputs, NameError)
        self.assertEqual(entries(exc, SOURCE), [("node_definition.node_describe_inputs", 15)])

    def test_argument_errors(self):
        describe = vars(NODE)["node_describe_inputs"].__func__
        self.assertEqual(describe(cls=NODE), NODE.node_describe_inputs())
        for call in (lambda: describe(), lambda: NODE.node_describe_inputs(1), lambda: describe(NODE, x=1)):
            exc = raised(call, TypeError)
            self.assertEqual(entries(exc, SOURCE), [("node_definition.node_describe_inputs", 9)])
        self.assertIn("accepts exactly 1 positional argument, but 2 were passed",
                      str(raised(lambda: NODE.node_describe_inputs(1), TypeError)))


class WorkingMethod(HostState):
    def test_the_host_calls_in_order(self):
        result = self.node.node_run("model", "fused", 3)
        self.assertEqual(self.journal(), [
            ("node", "prepare_method"), ("imported_name_2", "current_device"),
            ("imported_name_2", "select_backend"), ("backend", "validate"), ("imported_name_1", "call"),
            ("plain_module", "module_call_attr"), ("imported_name_5", "result_attr_1"),
            ("imported_name_5", "result_attr_2")])
        calls = [arguments for _, _, arguments in node_journal.journal]
        self.assertEqual(list(calls[2].items()), [("second_input", "fused"), ("first_input", "model"),
                                                  ("mode_key", "select"), ("input_key", "all")])
        backend = calls[4][2]
        self.assertEqual(calls[4], ("model", "device-0", backend))
        self.assertEqual(list(calls[5].items()), [("second_input", "fused"), ("third_input", 3),
                                                  ("mode_key", "apply"), ("input_key", 3)])
        bundle = ("bundle", "model", "device-0", backend)
        self.assertEqual(calls[6], ("applied model", bundle))
        self.assertEqual(result, ({"applied": "applied model", "bundle": bundle},))

    def test_the_integer_input(self):
        big = 10 ** 30

        class Count:
            def __int__(self):
                return 5

        cases = [(big, big), (True, 1), (7.9, 7), (Count(), 5)]
        for value, expected in cases:
            with self.subTest(value=value):
                node_journal.journal.clear()
                self.node.node_run("model", "fused", value)
                options = node_journal.journal[5][2]
                self.assertIs(type(options["third_input"]), int)
                self.assertEqual(options["third_input"], expected)
                self.assertIs(options["input_key"], options["third_input"])
                if type(value) is int:
                    self.assertIs(options["third_input"], value)

    def test_wrong_input_types(self):
        class Text(str):
            pass

        class Odd:
            def __int__(self):
                return "five"

        self.node.node_run("model", Text("fused"), 1)
        cases = [
            ((5, 1), "node_run() argument 'second_input' must be str, not int"),
            ((None, 1), "node_run() argument 'second_input' must be str, not NoneType"),
            (("fused", "3"), "node_run() argument 'third_input' must be an integer, not str"),
            (("fused", object()), "node_run() argument 'third_input' must be an integer, not object"),
            (("fused", Odd()), "Odd.__int__ returned str, not an int"),
        ]
        for (second, third), message in cases:
            with self.subTest(message=message):
                node_journal.journal.clear()
                exc = raised(lambda: self.node.node_run("model", second, third), TypeError)
                self.assertEqual(str(exc), message)
                self.assertEqual(entries(exc, SOURCE), [("node_definition.node_run", 29)])
                self.assertEqual(node_journal.journal, [])
        self.assertEqual(len(self.node.node_run("model", "fused", 1)), 1)

    def test_a_false_flag_skips_the_preparation(self):
        class Unprepared(NODE):
            true_flag = 0

        Unprepared().node_run("model", "fused", 1)
        self.assertNotIn(("node", "prepare_method"), self.journal())
        exc = raised(lambda: NODE().node_run("model", "fused", 1), AttributeError)
        self.assertEqual(entries(exc, SOURCE), [("node_definition.node_run", 31)])

    def test_missing_globals_at_their_first_use(self):
        for name, line in (("imported_name_2", 34), ("imported_name_1", 53), ("plain_module", 56),
                           ("imported_name_5", 63)):
            with self.subTest(name=name):
                value = vars(nodes).pop(name)
                try:
                    exc = raised(lambda: self.node.node_run("model", "fused", 1), NameError)
                finally:
                    setattr(nodes, name, value)
                self.assertEqual(str(exc), "name '%s' is not defined" % name)
                self.assertEqual(last_entry(exc, SOURCE), ("node_definition.node_run", line))

    def test_a_refused_backend_passes_through_with_both_lines(self):
        """Whatever the backend raises, an interrupt too, leaves unchanged."""
        interrupt = KeyboardInterrupt("stop")

        def interrupted(backend):
            raise interrupt

        for exc_type, message in ((ValueError, "the backend refused the model"), (KeyboardInterrupt, "stop")):
            with self.subTest(exc_type=exc_type):
                node_journal.journal.clear()
                source_module_b.refuse = exc_type is ValueError
                with mock.patch.object(source_module_b.selected_backend, "validate",
                                       source_module_b.selected_backend.validate if exc_type is ValueError
                                       else interrupted):
                    exc = raised(lambda: self.node.node_run("model", "fused", 1), exc_type)
                self.assertEqual(str(exc), message)
                self.assertEqual(entries(exc, SOURCE), [("node_definition.node_run", 54), ("node_definition.node_run", 44)])
                self.assertEqual(traceback.extract_tb(exc.__traceback__)[-1].name,
                                 "validate" if exc_type is ValueError else "interrupted")
                self.assertNotIn(("imported_name_1", "call"), self.journal())

    def test_a_missing_result_is_a_runtime_error(self):
        source_module_c.missing = True
        exc = raised(lambda: self.node.node_run("model", "fused", 1), RuntimeError)
        self.assertEqual(str(exc), "the patched model could not be built from the backend's result")
        self.assertEqual(entries(exc, SOURCE), [("node_definition.node_run", 63)])
        self.assertNotIn(("imported_name_5", "result_attr_2"), self.journal())

    def test_argument_errors_at_the_definition_line(self):
        run = self.node.node_run
        self.assertEqual(len(run(third_input=1, first_input="m", second_input="s")), 1)
        calls = [
            (lambda: run("m", "s"), "accepts exactly 4 positional arguments, but 3 were passed"),
            (lambda: run("m", "s", 1, 2), "accepts exactly 4 positional arguments, but 5 were passed"),
            (lambda: run("m", "s", 1, first_input="m"), "more than one value for argument 'first_input'"),
            (lambda: run("m", "s", 1, fourth=1), "has no parameter named 'fourth'"),
        ]
        for call, message in calls:
            with self.subTest(message=message):
                exc = raised(call, TypeError)
                self.assertIn(message, str(exc))
                self.assertEqual(entries(exc, SOURCE), [("node_definition.node_run", 29)])


class Leaks(HostState, support.LeakCheck):
    def test_repeated_calls_keep_counts(self):
        model, choice, count = object(), "fused", 10 ** 20

        def calls(model, choice, count):
            node_journal.journal.clear()
            NODE.node_describe_inputs()
            self.node.node_run(model, choice, count)
            self.node.node_run(model, choice, 2.5)
            for bad in ((model, 5, count), (model, choice)):
                try:
                    self.node.node_run(*bad)
                except TypeError:
                    pass
            source_module_b.refuse = True
            try:
                self.node.node_run(model, choice, count)
            except ValueError:
                pass
            source_module_b.refuse = False

        self.assertNoLeak(calls, model, choice, count, calls=1000)
        node_journal.journal.clear()
        gc.collect()


if __name__ == "__main__":
    unittest.main()
