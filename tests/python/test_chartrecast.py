"""The workflow conversion module: module shape, the document indexes, the
record tests, the kind classifier, the record insertion pass and the
command-line front end over files."""
import argparse
import contextlib
import copy
import enum
import io
import json
import os
import shlex
import stat
import subprocess
import sys
import tempfile
import textwrap
import types
import unittest
from unittest import mock

import support
from support import entries, last_entry, raised

import chartrecast
import workflow_files

SOURCE = "chartrecast.py"
ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
SAMPLE = os.path.join(ROOT, "host", "samples", "workflow.json")
MARKER = "unclassified"
RELAY = "step_relay"


def record(id, kind="sampler", outputs=None, name=None, tag=None, place=(0, 500), values=None):
    r = {"id": id, "kind": kind, "place": list(place), "outputs": outputs if outputs is not None else []}
    if name is not None or tag is not None:
        r["extras"] = {"entries": [{"name": name, "tag": tag}]}
    if values is not None:
        r["values"] = values
    return r


def stream(*links, kind="stream"):
    return {"name": "out", "kind": kind, "links": list(links)}


def link(id, source, target, slot=0, kind="stream"):
    return [id, source, slot, target, 0, kind]


def document(records, links, last_record=None, last_link=None):
    return {"records": records, "links": links,
            "last_record_id": max([r["id"] for r in records], default=0) if last_record is None else last_record,
            "last_link_id": max([l[0] for l in links], default=0) if last_link is None else last_link}


def one_sampler():
    """A sampler (1) feeding two decoders (2, 3) by its second output."""
    return document([record(1, outputs=[stream(kind="other"), stream(10, 11)], name="Atlas XL"),
                     record(2, kind="decoder"), record(3, kind="decoder")],
                    [link(10, 1, 2, slot=1), link(11, 1, 3, slot=1)])


class ModuleShape(unittest.TestCase):
    FUNCTIONS = [  # name, def line, parameters, has a documentation string
        ("build_link_index", 23, ("rows",), True),
        ("index_by_key", 48, ("records",), True),
        ("filter_members", 63, ("record", "link_index", "record_index"), True),
        ("lookup_with_fallback", 96, ("record",), True),
        ("classify_by_tokens", 121, ("value",), True),
        ("entry_matches", 180, ("record",), False),
        ("convert_position_table", 189, ("document",), True),
        ("call_converter", 295, ("source", "destination"), True),
        ("two_argument_noop", 312, ("first", "second"), False),
        ("register_two_entries_and_apply", 316, ("arguments",), False),
        ("format_value_message", 322, ("arguments",), False),
    ]

    def test_namespace_holds_the_imports_class_set_and_functions(self):
        ns = vars(chartrecast)
        self.assertIs(ns["workflow_files"], workflow_files)
        self.assertIs(ns["sys"], sys)
        self.assertIs(ns["shlex"], shlex)
        self.assertIs(ns["argparse"], argparse)
        self.assertIs(ns["Enum"], enum.Enum)
        self.assertIs(ns["auto"], enum.auto)
        self.assertNotIn("enum", ns)  # the from-import binds only its names
        self.assertEqual(ns["final_module_dict"], {})
        names = [n for n in ns if n in {f[0] for f in self.FUNCTIONS}]
        self.assertEqual(names, [f[0] for f in self.FUNCTIONS])

    def test_the_kind_class_has_four_kinds_in_order(self):
        kinds = chartrecast.recast_kind
        self.assertTrue(issubclass(kinds, enum.Enum))
        self.assertEqual([k.name for k in kinds], ["kind_first", "kind_second", "kind_third", "kind_fourth"])
        self.assertEqual(kinds.__module__, "chartrecast")
        self.assertEqual(kinds.__qualname__, "recast_kind")

    def test_the_member_set_holds_six_texts(self):
        members = chartrecast.member_text_set
        self.assertIs(type(members), set)
        self.assertEqual(len(members), 6)
        self.assertTrue(all(type(m) is str for m in members))

    def test_functions_have_their_signature_line_and_documentation(self):
        for name, line, params, documented in self.FUNCTIONS:
            with self.subTest(name):
                fn = getattr(chartrecast, name)
                self.assertEqual((fn.__name__, fn.__qualname__), (name, name))
                self.assertEqual(fn.__code__.co_firstlineno, line)
                self.assertEqual(fn.__code__.co_varnames[:fn.__code__.co_argcount], params)
                self.assertIsNone(fn.__defaults__)
                self.assertEqual(fn.__doc__ is not None, documented)
                exc = raised(lambda: fn(*([None] * (len(params) + 1))), TypeError)
                self.assertEqual(last_entry(exc, SOURCE), (name, line))
                exc = raised(lambda: fn(unknown_name=1), TypeError)
                self.assertEqual(last_entry(exc, SOURCE), (name, line))

    def test_functions_take_their_arguments_by_keyword(self):
        self.assertEqual(chartrecast.build_link_index(rows=[]), {})
        self.assertEqual(chartrecast.index_by_key(records=[]), {})
        self.assertIs(chartrecast.filter_members(record={}, link_index={}, record_index={}), False)
        self.assertEqual(chartrecast.lookup_with_fallback(record={}), MARKER)
        self.assertEqual(chartrecast.classify_by_tokens(value=""), MARKER)
        self.assertIs(chartrecast.entry_matches(record={}), False)
        self.assertEqual(chartrecast.convert_position_table(document=document([], []))[1], [])
        self.assertIsNone(chartrecast.two_argument_noop(first=1, second=2))
        self.assertEqual(chartrecast.register_two_entries_and_apply(arguments=["a", "b"]).destination, "b")
        with tempfile.TemporaryDirectory() as d:
            source, destination = os.path.join(d, "in.json"), os.path.join(d, "out.json")
            with open(source, "w") as f:
                json.dump(document([], []), f)
            self.assertEqual(chartrecast.call_converter(source=source, destination=destination), ([], 0))
            self.assertIn("0 records inserted", chartrecast.format_value_message(arguments=[source, destination]))

    def test_import_calls_the_factory_four_times_and_no_function(self):
        proc = support.run_python(textwrap.dedent("""
            import enum, sys
            calls = []
            class counting(enum.auto):
                def __init__(self):
                    calls.append(1)
                    super().__init__()
            enum.auto = counting
            import chartrecast
            sys.stdout.write(repr(len(calls)))
        """))
        self.assertEqual(proc.stdout, "4", proc.stderr)

    def test_a_missing_import_fails_at_its_line(self):
        failure = support.fresh_import("chartrecast", 'sys.modules["shlex"] = None')
        self.assertEqual((failure["error"], failure["entries"]), ("ModuleNotFoundError", [("<module>", 3)]))


class Indexes(unittest.TestCase):
    def test_link_index_maps_ids_to_their_values_and_position(self):
        index = chartrecast.build_link_index([[7, "a", 1, "b", 2, "ignored", "too"], (9, "c", 0, "d", 1)])
        self.assertEqual(index, {7: {"source": "a", "source_slot": 1, "target": "b", "target_slot": 2, "position": 0},
                                 9: {"source": "c", "source_slot": 0, "target": "d", "target_slot": 1, "position": 1}})
        self.assertEqual(list(index[7]), ["source", "source_slot", "target", "target_slot", "position"])

    def test_a_later_row_replaces_an_earlier_one_with_its_own_position(self):
        index = chartrecast.build_link_index([[1, "a", 0, "b", 0], [2, "x", 0, "y", 0], [1, "c", 0, "d", 0]])
        self.assertEqual(list(index), [1, 2])
        self.assertEqual((index[1]["source"], index[1]["position"]), ("c", 2))

    def test_any_iterable_is_consumed_once_in_order(self):
        rows = (r for r in [[3, 0, 0, 0, 0], [4, 0, 0, 0, 0]])
        self.assertEqual([v["position"] for v in chartrecast.build_link_index(rows).values()], [0, 1])
        self.assertEqual(list(rows), [])
        records = iter([{"id": "a"}, {"id": "b"}])
        self.assertEqual(list(chartrecast.index_by_key(records)), ["a", "b"])

    def test_bad_rows_fail_at_the_line_of_their_read(self):
        for rows, error, line in [
            ([[1, 2]], IndexError, 36),         # element 2 is the first missing one
            ([[]], IndexError, 34),
            ([[1, 2, 3, 4]], IndexError, 38),
            ([[[1], 2, 3, 4, 5]], TypeError, 39),  # an id that cannot be hashed
            ([5], TypeError, 34),
            (5, TypeError, 32),
        ]:
            with self.subTest(rows=rows):
                exc = raised(lambda: chartrecast.build_link_index(rows), error)
                self.assertEqual(last_entry(exc, SOURCE), ("build_link_index", line))

    def test_record_index_holds_the_records_themselves(self):
        first, second, again = {"id": 1, "n": "a"}, {"id": 2}, {"id": 1, "n": "b"}
        index = chartrecast.index_by_key([first, second, again])
        self.assertEqual(list(index), [1, 2])
        self.assertIs(index[1], again)
        index[2]["changed"] = True
        self.assertTrue(second["changed"])

    def test_record_index_failures(self):
        for records, error, line in [([{"no_id": 1}], KeyError, 59), ([{"id": []}], TypeError, 60),
                                     (None, TypeError, 58)]:
            with self.subTest(records=records):
                exc = raised(lambda: chartrecast.index_by_key(records), error)
                self.assertEqual(last_entry(exc, SOURCE), ("index_by_key", line))
        self.assertEqual(raised(lambda: chartrecast.index_by_key([{}]), KeyError).args, ("id",))


class FilterMembers(unittest.TestCase):
    RECORDS = {1: {"kind": RELAY}, 2: {"kind": "decoder"}}
    LINKS = {10: {"target": 1}, 11: {"target": 2}, 12: {"target": 99}, 13: {"target": None}}

    def test_true_only_for_a_stream_output_that_feeds_a_relay(self):
        for outputs, expected in [
            (None, False),                                   # no outputs at all
            ([], False),
            ([stream(10)], True),
            ([stream(11), stream(10)], True),                # any stream output counts
            ([stream(10, kind="other")], False),             # other outputs are never followed
            ([{"kind": "stream", "links": None}, stream(10)], True),
            ([{"kind": "stream"}], False),
            ([stream(77, 12, 13, 11)], False),               # dangling ids are skipped
            ([stream(77, 12, 13, 10)], True),
        ]:
            with self.subTest(outputs=outputs):
                r = {} if outputs is None else {"outputs": outputs}
                self.assertIs(chartrecast.filter_members(r, self.LINKS, self.RECORDS), expected)

    def test_the_first_relay_ends_the_search(self):
        class Exploding(dict):
            def get(self, *args):
                raise AssertionError("read after the answer")
        self.assertIs(chartrecast.filter_members({"outputs": [stream(10), Exploding()]}, self.LINKS, self.RECORDS),
                      True)

    def test_an_output_kind_is_asked_whether_it_differs_from_a_stream(self):
        class Kind:
            def __init__(self, differs):
                self.differs = differs

            def __eq__(self, other):
                raise AssertionError("asked for equality")

            def __ne__(self, other):
                return self.differs
        for differs, expected in [(False, True), (True, False)]:
            with self.subTest(differs=differs):
                outputs = [{"kind": Kind(differs), "links": [10]}]
                self.assertIs(chartrecast.filter_members({"outputs": outputs}, self.LINKS, self.RECORDS), expected)

    def test_entries_without_a_get_method_fail(self):
        exc = raised(lambda: chartrecast.filter_members({"outputs": [5]}, {}, {}), AttributeError)
        self.assertEqual(last_entry(exc, SOURCE), ("filter_members", 74))


class Classifier(unittest.TestCase):
    # One value per row of the table and the kind it must give: each value
    # holds the row's tokens and none of the earlier rows' sets.
    ROWS = [
        ("atlas xl turbo lite", "atlas-xl-turbo-lite"),
        ("atlas xl turbo", "atlas-xl-turbo"),
        ("atlas xl", "atlas-xl"),
        ("brook mini", "brook-mini"),
        ("draft", MARKER),
        ("cinder pro", "cinder-pro"),
        ("cinder", "cinder"),
        ("delta wide base", "delta-wide-base"),
        ("delta wide tuned", "delta-wide-tuned"),
        ("ember one tuned", "ember-one-tuned"),
        ("glow one tuned", "ember-one-tuned"),
        ("ember one base", "ember-one-base"),
        ("glow one base", "ember-one-base"),
        ("ember two fast tuned", "ember-two-fast-tuned"),
        ("glow two fast tuned", "ember-two-fast-tuned"),
        ("ember two slow tuned", "ember-two-slow-tuned"),
        ("glow two slow tuned", "ember-two-slow-tuned"),
        ("fjord one tuned", "fjord-one-tuned"),
        ("fen one tuned", "fjord-one-tuned"),
        ("fjord three edit", "fjord-three-edit"),
        ("fen three edit", "fjord-three-edit"),
        ("fjord two tuned", "fjord-two-tuned"),
        ("fen two tuned", "fjord-two-tuned"),
        ("grove", "grove"),
        ("heron turbo", "heron-turbo"),
        ("heron", "heron"),
        ("iris video small", "iris-video-small"),
        ("iris video large", "iris-video-large"),
        ("iris video huge", "iris-video-huge"),
    ]

    def test_each_row_gives_its_kind(self):
        self.assertEqual(len(self.ROWS), 29)
        for value, kind in self.ROWS:
            with self.subTest(value):
                self.assertEqual(chartrecast.classify_by_tokens(value), kind)
                self.assertEqual(chartrecast.classify_by_tokens(value.split()), kind)  # member tests

    def test_the_first_matching_row_wins(self):
        for value, kind in [
            ("grove cinder atlas xl", "atlas-xl"),   # rows 24, 7 and 3 match
            ("draft atlas xl", "atlas-xl"),
            ("draft cinder", MARKER),                # row 5 stands before row 7
            ("heron turbo cinder", "cinder"),
            ("theatlas-xl", "atlas-xl"),             # tokens are substrings of a text
            ({"heron": 1, "turbo": 2}, "heron-turbo"),
        ]:
            with self.subTest(value):
                self.assertEqual(chartrecast.classify_by_tokens(value), kind)

    def test_no_row_gives_the_marker(self):
        for value in ["", "unknown", [], set(), ["atlas"], "ATLAS XL"]:
            with self.subTest(value=value):
                self.assertEqual(chartrecast.classify_by_tokens(value), MARKER)

    def test_a_value_without_containment_fails_in_the_expression(self):
        exc = raised(lambda: chartrecast.classify_by_tokens(5), TypeError)
        (outer, outer_line), (inner, inner_line) = entries(exc, SOURCE)
        self.assertEqual((outer, outer_line, inner_line), ("classify_by_tokens", 176, 176))
        self.assertTrue(inner.endswith("<genexpr>"), inner)

    def test_the_containment_test_runs_token_by_token(self):
        seen = []

        class Probe:
            def __contains__(self, token):
                seen.append(token)
                if len(seen) == 3:
                    raise LookupError("third")
                return token == "atlas"
        self.assertEqual(str(raised(lambda: chartrecast.classify_by_tokens(Probe()), LookupError)), "third")
        self.assertEqual(seen, ["atlas", "xl", "atlas"])  # a false token ends its row


class Lookup(unittest.TestCase):
    def test_the_name_comes_from_extras_else_from_the_values(self):
        for r, expected in [
            ({"extras": {"entries": [{"name": "Atlas XL"}, {"name": "second"}]}}, "atlas xl"),
            ({"extras": {"entries": []}, "values": ["a.weights"]}, "a.weights"),
            ({"extras": {"entries": [{"name": ""}]}, "values": [3, None, "x.txt", "Big.Weights", "B.weights",
                                                                 "c.weights"]}, "b.weights"),
            ({"extras": {}, "values": ["one.weights"]}, "one.weights"),
            ({"values": [1, 2.5, ["a.weights"]]}, MARKER),   # only texts are examined
            ({}, MARKER),
            ({"extras": {"entries": [{"name": None}]}}, MARKER),
        ]:
            with self.subTest(r):
                self.assertEqual(chartrecast.lookup_with_fallback(r), expected)

    def test_other_failures_propagate(self):
        for r, error, line in [
            ({"extras": {"entries": 5}}, TypeError, 106),
            ({"extras": {"entries": [{"name": 5}]}}, AttributeError, 115),
            ({"values": 5}, TypeError, 111),
            ([], TypeError, 106),
        ]:
            with self.subTest(r):
                exc = raised(lambda: chartrecast.lookup_with_fallback(r), error)
                self.assertEqual(last_entry(exc, SOURCE), ("lookup_with_fallback", line))

    def test_the_absorbed_error_leaves_the_handled_exception_alone(self):
        try:
            raise ValueError("outer")
        except ValueError as outer:
            self.assertEqual(chartrecast.lookup_with_fallback({}), MARKER)
            self.assertIs(sys.exc_info()[1], outer)


class EntryMatches(unittest.TestCase):
    def test_the_first_entry_tag_decides(self):
        for r, expected in [
            ({"extras": {"entries": [{"tag": "needs_review"}]}}, True),
            ({"extras": {"entries": [{"tag": "stale"}, {"tag": "x"}]}}, True),
            ({"extras": {"entries": [{"tag": "fresh"}, {"tag": "stale"}]}}, False),
            ({"extras": {"entries": [{"tag": None}]}}, False),
            ({"extras": {"entries": [{"tag": 5}]}}, False),
            ({"extras": {"entries": [{}]}}, False),
            ({"extras": {"entries": []}}, False),
            ({"extras": {}}, False),
            ({}, False),
            (None, False),
            ({"extras": {"entries": "stale"}}, False),
        ]:
            with self.subTest(r):
                self.assertIs(chartrecast.entry_matches(r), expected)

    def test_a_tag_with_its_own_equality(self):
        class Any:
            def __eq__(self, other):
                return other == "stale"
        self.assertIs(chartrecast.entry_matches({"extras": {"entries": [{"tag": Any()}]}}), True)

    def test_an_interrupt_is_not_taken_for_no(self):
        class Interrupting(dict):
            def __getitem__(self, key):
                raise KeyboardInterrupt
        raised(lambda: chartrecast.entry_matches(Interrupting()), KeyboardInterrupt)
        try:
            raise ValueError("outer")
        except ValueError as outer:
            self.assertIs(chartrecast.entry_matches({}), False)
            self.assertIs(sys.exc_info()[1], outer)


class InsertionPass(unittest.TestCase):
    def convert(self, doc):
        result = chartrecast.convert_position_table(doc)
        self.assertIs(result[0], doc)
        return result

    def test_a_document_without_records(self):
        records, links = [], []
        doc = document(records, links, 4, 9)
        _, collected, status = self.convert(doc)
        self.assertEqual((collected, status), ([], chartrecast.recast_kind.kind_third))
        self.assertEqual(doc, {"records": [], "links": [], "last_record_id": 4, "last_link_id": 9})
        self.assertIs(doc["records"], records)

    def test_one_record_takes_a_relay(self):
        doc = one_sampler()
        _, collected, status = self.convert(doc)
        self.assertEqual((collected, status), ([], chartrecast.recast_kind.kind_first))
        sampler, relay = doc["records"][0], doc["records"][3]
        self.assertEqual(relay, {
            "id": 4, "kind": RELAY, "place": [0, 200], "extent": [320, 140], "flags": {}, "order": 1, "mode": 0,
            "inputs": [{"name": "relayed", "kind": "stream", "link": 12}],
            "outputs": [{"name": "relayed", "kind": "stream", "links": [10, 11]}],
            "extras": {"made_by": RELAY}, "values": ["atlas-xl", 0]})
        self.assertEqual(sampler["outputs"][1]["links"], [12])
        self.assertEqual(sampler["outputs"][0]["links"], [])
        self.assertEqual(doc["links"], [[10, 4, 0, 2, 0, "stream"], [11, 4, 0, 3, 0, "stream"],
                                        [12, 1, 1, 4, 0, "stream"]])
        self.assertEqual((doc["last_record_id"], doc["last_link_id"]), (4, 12))

    def test_a_converted_document_is_not_converted_again(self):
        doc = one_sampler()
        self.convert(doc)
        again = copy.deepcopy(doc)
        _, collected, status = self.convert(again)
        self.assertEqual((collected, status), ([], chartrecast.recast_kind.kind_third))
        self.assertEqual(again, doc)

    def test_several_records_advance_the_counters_in_turn(self):
        doc = document([record(1, outputs=[stream(5)], name="heron"),
                        record(2, kind="sampler_refine", outputs=[stream(6)], values=["draft.weights"]),
                        record(3, kind="decoder"),
                        record(4, kind="preview", tag="needs_review"),
                        record(9, kind="sampler_batch", outputs=[stream()])],
                       [link(5, 1, 3), link(6, 2, 4)], 20, 30)
        _, collected, status = self.convert(doc)
        relays = doc["records"][5:]
        self.assertEqual([r["id"] for r in relays], [21, 22, 23])
        self.assertEqual([r["values"][0] for r in relays], ["heron", MARKER, MARKER])
        self.assertEqual([r["inputs"][0]["link"] for r in relays], [31, 32, 33])
        self.assertEqual((doc["last_record_id"], doc["last_link_id"]), (23, 33))
        # in record order: the relays whose name the table did not know and the tagged preview
        self.assertEqual(collected, [22, 4, 23])
        self.assertIs(status, chartrecast.recast_kind.kind_second)  # the last relay decides
        self.assertEqual(doc["links"][:2], [[5, 21, 0, 3, 0, "stream"], [6, 22, 0, 4, 0, "stream"]])
        self.assertEqual(doc["links"][2:], [[31, 1, 0, 21, 0, "stream"], [32, 2, 0, 22, 0, "stream"],
                                            [33, 9, 0, 23, 0, "stream"]])

    def test_places_and_counters_of_other_numbers(self):
        doc = document([record(1, outputs=[stream(2)], place=(7, 10.5))], [link(2, 1, 1)], 1.0, 2.5)
        self.convert(doc)
        relay = doc["records"][1]
        self.assertEqual((relay["id"], relay["place"]), (2.0, [7, -289.5]))
        self.assertEqual((doc["last_record_id"], doc["last_link_id"]), (2.0, 3.5))
        doc = document([record(1, outputs=[stream()], place=(0, 0))], [], 1, 1)
        self.convert(doc)
        self.assertEqual(doc["records"][1]["place"], [0, -300])

    def test_records_that_cannot_take_a_relay_are_left_alone(self):
        for outputs in [[], [stream(kind="other")], [{"kind": "stream", "links": None}]]:
            with self.subTest(outputs=outputs):
                doc = document([record(1, outputs=outputs)], [], 5, 5)
                before = copy.deepcopy(doc)
                _, collected, status = self.convert(doc)
                self.assertEqual(doc, before)
                self.assertEqual((collected, status), ([], chartrecast.recast_kind.kind_third))

    def test_a_nested_record_stops_the_pass_and_keeps_the_counters(self):
        doc = document([record(1, outputs=[stream()]), record(2, kind="nested:group"), record(3, outputs=[stream()])],
                       [], 3, 0)
        _, collected, status = self.convert(doc)
        self.assertIs(status, chartrecast.recast_kind.kind_fourth)
        self.assertEqual([r["id"] for r in doc["records"]], [1, 2, 3, 4])  # record 3 was not reached
        self.assertEqual((doc["last_record_id"], doc["last_link_id"]), (4, 1))

    def test_a_failure_keeps_the_counters_of_what_was_inserted(self):
        doc = document([record(1, outputs=[stream()]), record(2, outputs=[stream(77)])], [], 2, 0)
        exc = raised(lambda: chartrecast.convert_position_table(doc), KeyError)
        self.assertEqual(exc.args, (77,))
        self.assertEqual(last_entry(exc, SOURCE), ("convert_position_table", 231))
        self.assertEqual([r["id"] for r in doc["records"]], [1, 2, 3])  # nothing of record 2 was written
        self.assertEqual(doc["records"][1]["outputs"][0]["links"], [77])
        self.assertEqual((doc["last_record_id"], doc["last_link_id"]), (3, 1))

    def test_failures_of_the_document_itself(self):
        for doc, error, line in [
            ({}, KeyError, 201),
            ({"records": [], "links": []}, KeyError, 206),
            (document([{"id": 1}], []), KeyError, 211),
            (document([record(1, kind=5)], []), AttributeError, 211),
            (document([record(1, outputs=[{"kind": "stream"}])], []), KeyError, 225),
            (document([record(1, outputs=[stream()], place=())], [], "a", 0), TypeError, 229),
        ]:
            with self.subTest(doc=doc):
                exc = raised(lambda: chartrecast.convert_position_table(doc), error)
                self.assertEqual(last_entry(exc, SOURCE), ("convert_position_table", line))

    def test_a_failing_write_back_reports_both_failures(self):
        class Refusing(dict):
            def __setitem__(self, key, value):
                raise RuntimeError("read-only")
        doc = Refusing(document([record(1, kind=5)], []))
        exc = raised(lambda: chartrecast.convert_position_table(doc), RuntimeError)
        self.assertEqual(last_entry(exc, SOURCE), ("convert_position_table", 288))
        self.assertIsInstance(exc.__context__, AttributeError)
        self.assertEqual(last_entry(exc.__context__, SOURCE), ("convert_position_table", 211))

    def test_the_kind_is_read_before_the_member_set_is_looked_up(self):
        class Fading(dict):
            """A record whose kind can be read once."""
            reads = 0

            def __getitem__(self, key):
                if key == "kind":
                    self.reads += 1
                    if self.reads > 1:
                        raise KeyError(key)
                return super().__getitem__(key)
        saved = chartrecast.member_text_set
        del chartrecast.member_text_set
        try:
            exc = raised(lambda: chartrecast.convert_position_table(document([Fading(record(1))], [])), KeyError)
        finally:
            chartrecast.member_text_set = saved
        self.assertEqual(last_entry(exc, SOURCE), ("convert_position_table", 213))

    def test_module_functions_are_looked_up_at_each_call(self):
        saved = chartrecast.classify_by_tokens
        chartrecast.classify_by_tokens = lambda value: MARKER
        try:
            doc = one_sampler()
            _, collected, status = chartrecast.convert_position_table(doc)
        finally:
            chartrecast.classify_by_tokens = saved
        self.assertEqual((collected, status), ([4], chartrecast.recast_kind.kind_second))


class FileConversion(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.source = self.path("in.json")
        self.destination = self.path("out.json")
        self.write(self.source, one_sampler())
        with open(self.destination, "w") as f:
            f.write("previous contents")

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, path, doc):
        with open(path, "w") as f:
            f.write(doc if isinstance(doc, str) else json.dumps(doc))

    def assertDestinationUntouched(self):
        with open(self.destination) as f:
            self.assertEqual(f.read(), "previous contents")
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["in.json", "out.json"])

    def test_the_converted_document_replaces_the_destination(self):
        self.assertEqual(chartrecast.call_converter(self.source, self.destination), ([4], 2))
        with open(self.destination) as f:
            written = json.load(f)
        expected = one_sampler()
        chartrecast.convert_position_table(expected)
        self.assertEqual(written, expected)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["in.json", "out.json"])

    def test_the_replacement_keeps_the_mode_of_the_file_it_replaces(self):
        # (mode of the existing destination or None for a new one, umask, mode after)
        for before, umask, after in [(0o644, 0o077, 0o644), (0o640, 0o022, 0o640), (0o600, 0o022, 0o600),
                                     (0o444, 0o022, 0o444), (0o664, 0o002, 0o664),
                                     (None, 0o022, 0o644), (None, 0o077, 0o600), (None, 0o002, 0o664)]:
            with self.subTest(before=before, umask=umask):
                if before is None:
                    os.remove(self.destination)
                else:
                    os.chmod(self.destination, before)
                saved = os.umask(umask)
                try:
                    chartrecast.call_converter(self.source, self.destination)
                finally:
                    os.umask(saved)
                self.assertEqual(oct(os.stat(self.destination).st_mode & 0o7777), oct(after))
                self.assertEqual(sorted(os.listdir(self.dir.name)), ["in.json", "out.json"])

    def test_the_directory_is_synced_after_the_rename(self):
        events = []
        real_replace, real_fsync = os.replace, os.fsync

        def replace(source, destination, **directories):
            real_replace(source, destination, **directories)
            events.append(("replace", destination))

        def fsync(fd):
            real_fsync(fd)
            st = os.fstat(fd)
            events.append(("sync", "directory" if stat.S_ISDIR(st.st_mode) else "file", st.st_ino))
        with mock.patch("os.replace", replace), mock.patch("os.fsync", fsync):
            chartrecast.call_converter(self.source, self.destination)
        self.assertEqual(events, [("sync", "file", os.stat(self.destination).st_ino),
                                  ("replace", os.path.basename(self.destination)),
                                  ("sync", "directory", os.stat(self.dir.name).st_ino)])

    def test_a_directory_moved_while_the_file_is_written_gets_the_whole_replacement(self):
        """The directory is moved away as the new file is synced and another
        is made at its name: the replacement still takes place in the one it
        began in, no part file stays, and the new directory is left empty."""
        directory, moved = self.path("sub"), self.path("moved")
        os.mkdir(directory)
        destination = os.path.join(directory, "out.json")
        self.write(destination, "previous contents")
        real_fsync = os.fsync

        def fsync(fd):
            if not os.path.exists(moved):
                os.rename(directory, moved)
                os.mkdir(directory)
            real_fsync(fd)

        with mock.patch("os.fsync", fsync):
            self.assertEqual(chartrecast.call_converter(self.source, destination), ([4], 2))
        self.assertEqual((os.listdir(directory), os.listdir(moved)), ([], ["out.json"]))
        with open(os.path.join(moved, "out.json")) as f:
            self.assertEqual(json.load(f)["records"][-1]["id"], 4)

    def test_a_file_converted_in_place(self):
        self.assertEqual(chartrecast.call_converter(self.source, self.source), ([4], 2))
        self.assertEqual(chartrecast.call_converter(self.source, self.source), ([], 0))

    def test_a_failing_conversion_leaves_the_destination_untouched(self):
        for text, error in [("{not json", ValueError), (json.dumps({"records": []}), KeyError),
                            (json.dumps(document([record(1, outputs=[stream(5)])], [])), KeyError),
                            (json.dumps([1, 2]), TypeError)]:
            with self.subTest(text=text):
                self.write(self.source, text)
                raised(lambda: chartrecast.call_converter(self.source, self.destination), error)
                self.assertDestinationUntouched()

    def test_a_failing_write_leaves_the_destination_untouched(self):
        real = workflow_files.replacement

        def failing_after_a_part(path):
            manager = real(path)
            out = manager.__enter__()
            out.write(b"half")

            class Failing:
                def __enter__(self):
                    return self

                def write(self, text):
                    raise OSError("disk full")

                def __exit__(self, *exc):
                    return manager.__exit__(*exc)
            return Failing()
        workflow_files.replacement = failing_after_a_part
        try:
            exc = raised(lambda: chartrecast.call_converter(self.source, self.destination), OSError)
        finally:
            workflow_files.replacement = real
        self.assertEqual(last_entry(exc, SOURCE), ("call_converter", 304))
        self.assertDestinationUntouched()

    def test_a_failing_exit_of_the_write_carries_the_write_error_as_its_context(self):
        real = workflow_files.replacement
        seen = []

        class Failing:
            def __enter__(self):
                return self

            def write(self, text):
                raise OSError("disk full")

            def __exit__(self, *exc):
                seen.append(sys.exc_info()[1])  # the exception being handled, as in any handler
                raise RuntimeError("clean-up failed")
        workflow_files.replacement = lambda path: Failing()
        try:
            exc = raised(lambda: chartrecast.call_converter(self.source, self.destination), RuntimeError)
        finally:
            workflow_files.replacement = real
        self.assertIsInstance(exc.__context__, OSError)
        self.assertEqual(seen, [exc.__context__])
        self.assertIsNone(sys.exc_info()[1])

    def test_a_missing_source_or_directory(self):
        raised(lambda: chartrecast.call_converter(self.path("missing.json"), self.destination), FileNotFoundError)
        self.assertDestinationUntouched()
        raised(lambda: chartrecast.call_converter(self.source, self.path("no/such/out.json")), FileNotFoundError)
        self.assertDestinationUntouched()


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.destination = os.path.join(self.dir.name, "out file.json")

    def test_the_message_says_what_was_converted(self):
        message = chartrecast.format_value_message([SAMPLE, self.destination])
        self.assertEqual(message, "converted %s into %s: 2 records inserted (ids 7, 8), 3 links rewired"
                         % (shlex.quote(SAMPLE), shlex.quote(self.destination)))

    def test_a_failure_ends_the_program_with_its_reason(self):
        missing = os.path.join(self.dir.name, "missing.json")
        exc = raised(lambda: chartrecast.format_value_message([missing, self.destination]), SystemExit)
        self.assertRegex(exc.code, r"^cannot convert \S+missing.json: FileNotFoundError: \[Errno 2\] ")
        self.assertIsInstance(exc.__context__, FileNotFoundError)
        self.assertFalse(os.path.exists(self.destination))

    def test_wrong_arguments_end_with_the_usage(self):
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            exc = raised(lambda: chartrecast.format_value_message(["only-one"]), SystemExit)
        self.assertEqual(exc.code, 2)
        self.assertIn("destination", err.getvalue())

    def test_ids_of_both_number_kinds_and_of_others(self):
        saved = chartrecast.call_converter
        try:
            chartrecast.call_converter = lambda source, destination: ([3, 8.0, 2.5], 1)
            self.assertTrue(chartrecast.format_value_message(["a", "b"]).endswith(
                ": 3 records inserted (ids 3, 8, 2.5), 1 links rewired"))
            chartrecast.call_converter = lambda source, destination: ([True], 0)
            exc = raised(lambda: chartrecast.format_value_message(["a", "b"]), NotImplementedError)
            self.assertIn("'bool'", str(exc))
            self.assertEqual(last_entry(exc, SOURCE), ("format_value_message", 332))
        finally:
            chartrecast.call_converter = saved

    def test_results_that_do_not_unpack_leave_both_names_unbound(self):
        # With an exit request that returns, the names of a failed unpacking
        # stay unbound, as the interpreter leaves them: none of its items is kept.
        saved = chartrecast.call_converter, chartrecast.sys
        try:
            chartrecast.sys = types.SimpleNamespace(exit=lambda why: None)
            for items in ([[3]], [[3], 1, 2]):
                with self.subTest(items):
                    chartrecast.call_converter = lambda source, destination: iter(items)
                    exc = raised(lambda: chartrecast.format_value_message(["a", "b"]), UnboundLocalError)
                    self.assertIn("'inserted'", str(exc))
        finally:
            chartrecast.call_converter, chartrecast.sys = saved

    def test_the_parser_is_made_afresh_at_each_call(self):
        calls = []

        class Recording:
            def __init__(self, **kw):
                calls.append(("make", kw))

            def add_argument(self, name, **kw):
                calls.append((name, sorted(kw)))

            def parse_args(self, arguments):
                raise LookupError(arguments)
        saved = argparse.ArgumentParser
        argparse.ArgumentParser = Recording
        try:
            exc = raised(lambda: chartrecast.register_two_entries_and_apply(["x"]), LookupError)
        finally:
            argparse.ArgumentParser = saved
        self.assertEqual([c[0] for c in calls], ["make", "source", "destination"])
        self.assertEqual(list(calls[0][1]), ["description"])
        self.assertEqual(calls[1][1], ["help"])
        self.assertEqual(last_entry(exc, SOURCE), ("register_two_entries_and_apply", 320))

    def test_an_interrupt_from_the_host_passes_through(self):
        def interrupt(*args, **kwargs):
            raise KeyboardInterrupt("host")

        class Interrupting:
            __iter__ = interrupt
        # (the module name replaced, its replacement, line of format_value_message)
        cases = [("register_two_entries_and_apply", interrupt, 323), ("call_converter", interrupt, 325),
                 ("call_converter", lambda source, destination: (Interrupting(), 0), 330),
                 ("shlex", types.SimpleNamespace(quote=interrupt), 338)]
        for name, replacement, line in cases:
            with self.subTest(name, line=line):
                exits = []
                with mock.patch.object(chartrecast, "sys", types.SimpleNamespace(exit=exits.append)), \
                        mock.patch.object(chartrecast, "call_converter", lambda source, destination: ([7], 1)), \
                        mock.patch.object(chartrecast, name, replacement):
                    exc = raised(lambda: chartrecast.format_value_message(["a", "b"]), KeyboardInterrupt)
                self.assertEqual(exits, [])
                self.assertIsNone(exc.__context__)
                self.assertIn(("format_value_message", line), entries(exc, SOURCE))

    def test_the_command_converts_the_sample(self):
        script = os.path.join(ROOT, "scripts", "convert-workflow")
        with open(self.destination, "w") as f:
            f.write("previous contents")
        os.chmod(self.destination, 0o640)
        proc = subprocess.run(["bash", script, SAMPLE, self.destination], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("2 records inserted (ids 7, 8), 3 links rewired", proc.stdout)
        self.assertEqual(oct(os.stat(self.destination).st_mode & 0o777), oct(0o640))
        proc = subprocess.run(["bash", script, self.destination + ".missing", self.destination],
                              capture_output=True, text=True)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("cannot convert", proc.stderr)


def subscript(container, key):
    return container[key]


def member(container, key):
    return key in container


def add_in_place(value, other):
    value += other
    return value


def relay_source(**changes):
    """A document of one sampler that takes a relay, with its parts changed."""
    doc = document([record(1, outputs=[stream()], place=(0, 0))], [], 1, 0)
    doc["records"][0].update(changes.pop("record", {}))
    doc.update(changes)
    return doc


class BadInput(unittest.TestCase):
    """A bad input raises what the interpreter raises for the same operation
    (never SystemError), leaves the caller's objects as they were, and the
    module works on afterwards."""
    CASES = [  # (function, arguments, the interpreter's own failing operation)
        ("build_link_index", ([[1, 2, 3, 4, 5], [1]],), lambda: subscript([1], 2)),
        ("build_link_index", ([None],), lambda: subscript(None, 0)),
        ("build_link_index", (5,), lambda: iter(5)),
        ("build_link_index", ([[{}, 1, 2, 3, 4]],), lambda: {{}: 1}),
        ("index_by_key", ([{"id": 1}, {"id": []}],), lambda: {[]: 1}),
        ("index_by_key", (["abc"],), lambda: subscript("abc", "id")),
        ("filter_members", ({"outputs": 5}, {}, {}), lambda: iter(5)),
        ("filter_members", ({"outputs": [stream([])]}, {}, {}), lambda: member({}, [])),
        ("filter_members", ({"outputs": [stream(1)]}, 5, {}), lambda: member(5, 1)),
        ("filter_members", ({"outputs": [stream(1)]}, {1: {"target": []}}, {}), lambda: member({}, [])),
        ("filter_members", ({"outputs": [stream(1)]}, {1: 5}, {}), lambda: (5).get),
        ("lookup_with_fallback", ({"extras": {"entries": [{"name": 5}]}},), lambda: (5).lower),
        ("lookup_with_fallback", ({"extras": "abc"},), lambda: subscript("abc", "entries")),
        ("lookup_with_fallback", ({"values": [1, "x.weights"], "extras": {"entries": None}},),
         lambda: subscript(None, 0)),
        ("classify_by_tokens", (None,), lambda: member(None, "atlas")),
        ("classify_by_tokens", (3.5,), lambda: member(3.5, "atlas")),
        ("convert_position_table", ([],), lambda: subscript([], "records")),
        ("convert_position_table", ({"records": 5, "links": []},), lambda: len(5)),
        ("convert_position_table", ({"records": [], "links": 5},), lambda: iter(5)),
        ("convert_position_table", (relay_source(record={"place": None}),), lambda: subscript(None, 0)),
        ("convert_position_table", (relay_source(record={"place": [0, "a"]}),), lambda: "a" - 300),
        ("convert_position_table", (relay_source(last_record_id=None),), lambda: add_in_place(None, 1)),
        ("convert_position_table", (relay_source(record={"kind": ["sampler"]}),), lambda: [].startswith),
        ("convert_position_table", (relay_source(records=(record(1, outputs=[stream()]),)),), lambda: ().append),
        ("call_converter", (None, "out.json"), lambda: open(None, "rb")),
        ("register_two_entries_and_apply", (5,), lambda: argparse.ArgumentParser().parse_args(5)),
    ]

    def test_each_case_raises_what_the_interpreter_raises(self):
        for name, args, operation in self.CASES:
            with self.subTest(name, args=args):
                expected = raised(operation, Exception)
                before = copy.deepcopy(args)
                exc = raised(lambda: getattr(chartrecast, name)(*args), Exception)
                self.assertEqual((type(exc), str(exc)), (type(expected), str(expected)))
                self.assertEqual(args, before)
                doc = one_sampler()
                self.assertEqual(chartrecast.convert_position_table(doc)[0]["last_record_id"], 4)


class Leaks(support.LeakCheck):
    def test_the_pass_and_its_helpers_keep_nothing(self):
        template = document([record(1, outputs=[stream(5)], name="Heron"), record(2, kind="decoder"),
                             record(3, kind="preview", tag="stale"), record(4, outputs=[stream(77)])],
                            [link(5, 1, 2)])

        def convert_fresh(doc):
            try:
                chartrecast.convert_position_table(copy.deepcopy(doc))
            except KeyError:
                pass
        self.assertNoLeak(convert_fresh, template)
        self.assertNoLeak(chartrecast.classify_by_tokens, "fen two tuned")
        self.assertNoLeak(lambda v: raised(lambda: chartrecast.classify_by_tokens(v), TypeError), 5)
        self.assertNoLeak(chartrecast.lookup_with_fallback, {"values": [1, "a.weights"]})
        self.assertNoLeak(chartrecast.entry_matches, {"extras": {}})

    def test_the_converter_keeps_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            source, destination = os.path.join(d, "in.json"), os.path.join(d, "out.json")
            with open(source, "w") as f:
                json.dump(one_sampler(), f)
            self.assertNoLeak(chartrecast.call_converter, source, destination, calls=300, slack=16384)
            self.assertNoLeak(lambda s: raised(lambda: chartrecast.call_converter(s, destination), OSError),
                              source + ".missing", calls=300)


if __name__ == "__main__":
    unittest.main()
