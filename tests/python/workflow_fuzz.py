"""Fuzz driver of the record insertion pass: random workflow documents, well
formed and broken (missing keys, wrong types, dangling links, duplicate
ids, huge numbers), each converted by chartrecast.convert_position_table.

The pass must convert a document or raise one of the errors its callers
handle, never crash, and never leave a document whose counters lag behind
the ids it handed out, whose counters fall below its ids when they were
above them before, or whose links it wrote point at missing records.

Run: python3.10 workflow_fuzz.py --documents N [--seed S]
"""
import argparse
import copy
import numbers
import random
import sys

import chartrecast

# What the pass raises for a document it cannot convert.
EXPECTED_ERRORS = (KeyError, IndexError, TypeError, AttributeError)

SELECTED = sorted(chartrecast.member_text_set)
OTHER_KINDS = ["decoder", "preview", "loader", "step_relay", "nested:group"]
NAMES = ["Atlas XL", "heron turbo", "fen two tuned", "draft", "iris video huge", "", "plain"]
TAGS = ["needs_review", "stale", "fresh", None]
HUGE = [2 ** 63 - 1, 2 ** 64 + 3, 10 ** 40, -(10 ** 30), 1e300, -1e300, 1.5e16]
JUNK = [None, 0, -1, 3.5, "text", "", [], {}, [1, 2], {"k": "v"}, True, (1, 2), "abcdef", (1, 1, 0, 2, 0)]


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def junk(self):
        return self.rng.choice(JUNK + HUGE)

    def well_formed(self):
        r = self.rng
        records, links = [], []
        next_link = r.randint(0, 5)
        count = r.randint(0, 7)
        for n in range(1, count + 1):
            kind = r.choice(SELECTED) if r.random() < 0.55 else r.choice(OTHER_KINDS[:4])
            record = {"id": n, "kind": kind, "place": [r.randint(-500, 500), r.choice([r.randint(-500, 500), 10.5])],
                      "outputs": []}
            if r.random() < 0.6:
                record["extras"] = {"entries": [{"name": r.choice(NAMES), "tag": r.choice(TAGS)}]
                                    if r.random() < 0.8 else []}
            if r.random() < 0.5:
                record["values"] = [r.choice([1, "x.weights", "heron_turbo.weights", "notes"]) for _ in range(2)]
            records.append(record)
        for record in records:
            for slot in range(r.randint(0, 2)):
                output = {"name": "out", "kind": r.choice(["stream", "stream", "other"]), "links": []}
                for _ in range(r.randint(0, 2)):
                    if not records:
                        break
                    target = r.choice(records)
                    next_link += 1
                    links.append([next_link, record["id"], slot, target["id"], 0, output["kind"]])
                    output["links"].append(next_link)
                record["outputs"].append(output)
        return {"records": records, "links": links,
                "last_record_id": count + r.randint(0, 3), "last_link_id": next_link + r.randint(0, 3)}

    def places(self, doc):
        """Every (container, key) of the document, for a mutation to hit."""
        found = []

        def walk(node):
            if isinstance(node, dict):
                for k in list(node):
                    found.append((node, k))
                    walk(node[k])
            elif isinstance(node, list):
                for i in range(len(node)):
                    found.append((node, i))
                    walk(node[i])
        walk(doc)
        return found

    def mutate(self, doc):
        r = self.rng
        places = self.places(doc)
        what = r.randrange(6)
        if what == 0 and places:                     # a missing key or element
            container, key = r.choice(places)
            del container[key]
        elif what == 1 and places:                   # a value of the wrong type
            container, key = r.choice(places)
            container[key] = self.junk()
        elif what == 2:                              # dangling links
            outputs = [o for rec in doc["records"] for o in rec.get("outputs", [])]
            if outputs:
                r.choice(outputs)["links"].append(r.randint(100, 200))
            if doc["links"]:
                r.choice(doc["links"])[r.choice([1, 3])] = r.randint(100, 200)
        elif what == 3:                              # duplicate ids
            for key, id_of in (("records", lambda x: x["id"]), ("links", lambda x: x[0])):
                items = doc[key]
                if len(items) > 1:
                    a, b = r.sample(range(len(items)), 2)
                    if key == "records":
                        items[b]["id"] = id_of(items[a])
                    else:
                        items[b][0] = id_of(items[a])
        elif what == 4:                              # huge numbers
            key = r.choice(["last_record_id", "last_link_id"])
            doc[key] = r.choice(HUGE)
            if doc["records"] and r.random() < 0.5:
                r.choice(doc["records"])["id"] = r.choice(HUGE)
        else:                                        # a nested record or a short link row
            if doc["records"] and r.random() < 0.5:
                r.choice(doc["records"])["kind"] = "nested:group"
            elif doc["links"]:
                del r.choice(doc["links"])[r.randint(2, 5):]
        return doc

    def document(self):
        doc = self.well_formed()
        for _ in range(self.rng.choice([0, 0, 1, 1, 2, 3])):
            try:
                self.mutate(doc)
            except (KeyError, TypeError, AttributeError, IndexError, ValueError):
                pass  # a mutation that met an earlier one
        return doc


def number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def ids_of(items, read):
    found = []
    for item in items:
        try:
            found.append(read(item))
        except (KeyError, IndexError, TypeError):
            pass
    return found


def check(before, doc, outcome):
    """The faults of one conversion, as texts (empty when it was sound)."""
    faults = []
    if isinstance(outcome, BaseException):
        if not isinstance(outcome, EXPECTED_ERRORS):
            faults.append("unexpected %r" % (outcome,))
    else:
        if not (type(outcome) is tuple and len(outcome) == 3 and outcome[0] is doc and type(outcome[1]) is list
                and isinstance(outcome[2], chartrecast.recast_kind)):
            faults.append("result %r" % (outcome,))
    if not isinstance(before, dict) or not isinstance(doc, dict):
        return faults
    records, links = doc.get("records"), doc.get("links")
    old_records, old_links = before.get("records"), before.get("links")
    if not (isinstance(records, list) and isinstance(links, list)
            and isinstance(old_records, list) and isinstance(old_links, list)):
        return faults
    # One relay record and one link per converted record, each with the
    # next id of its counter, and the counters at the last ids counted. A
    # pass that failed after making a relay may lack that relay's link.
    relays = len(records) - len(old_records)
    for key, items, old_items, read in (("last_record_id", records, old_records, lambda x: x["id"]),
                                        ("last_link_id", links, old_links, lambda x: x[0])):
        start, end = before.get(key), doc.get(key)
        given = ids_of(items[len(old_items):], read)
        if len(given) != len(items) - len(old_items):
            faults.append("an inserted entry of %s has no id" % key)
            continue
        counted, last = [], start
        for _ in range(relays):
            last = last + 1  # as the pass counts (a float may stand still)
            counted.append(last)
        if given not in (counted, counted[:-1]) or end != last:
            faults.append("%s: ids %r handed out from %r, counter left at %r" % (key, given, start, end))
        old_ids = [i for i in ids_of(old_items, read) if number(i)]
        if number(start) and all(i <= start for i in old_ids):
            if not all(i <= end for i in ids_of(items, read) if number(i)):
                faults.append("%s %r is below an id of the document" % (key, end))
    present = set()
    for i in ids_of(records, lambda x: x["id"]):
        try:
            present.add(i)
        except TypeError:
            pass
    # The ends the pass wrote (both of a new link, the source of a rewired
    # one) name records of the document; ends it did not touch may dangle
    # as they did before.
    for position, row in enumerate(links):
        old = old_links[position] if position < len(old_links) else None
        if row == old:
            continue
        try:
            ends = [row[k] for k in (1, 3) if old is None or row[k] != old[k]]
        except (IndexError, TypeError, KeyError):
            faults.append("link row %r was left without its ends" % (row,))
            continue
        for end in ends:
            try:
                if end not in present:
                    faults.append("link row %r points at a missing record %r" % (row, end))
            except TypeError:
                faults.append("link row %r holds an id that is no key" % (row,))
    return faults


def run(documents, seed, report=None):
    """Converts `documents` random documents; returns (how many converted,
    how many raised, [faults])."""
    gen = Generator(seed)
    converted = failed = 0
    faults = []
    for n in range(documents):
        doc = gen.document()
        before = copy.deepcopy(doc)
        try:
            outcome = chartrecast.convert_position_table(doc)
            converted += 1
        except Exception as e:  # noqa: BLE001  (the check decides what was allowed)
            outcome = e
            failed += 1
        for fault in check(before, doc, outcome):
            faults.append("document %d: %s\n  input: %r" % (n, fault, before))
            if report is not None:
                report(faults[-1])
    return converted, failed, faults


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--documents", type=int, default=100000, help="how many documents to convert")
    parser.add_argument("--seed", type=int, default=12, help="the seed of the random documents")
    options = parser.parse_args(argv)
    converted, failed, faults = run(options.documents, options.seed, report=print)
    print("%d documents: %d converted, %d refused with an expected error, %d faults"
          % (options.documents, converted, failed, len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
