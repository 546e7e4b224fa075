"""The insertion pass over random workflow documents (a fixed seed; the
longer run is scripts/fuzz-workflow), and the fuzz check itself."""
import copy
import unittest

import support

import chartrecast
import workflow_fuzz

DOCUMENTS = 150 if support.UNDER_MEMCHECK else 4000


class Fuzz(unittest.TestCase):
    def test_random_documents_convert_or_are_refused_soundly(self):
        converted, refused, faults = workflow_fuzz.run(DOCUMENTS, seed=12)
        self.assertEqual(faults, [])
        # both roads were taken, often
        self.assertGreater(converted, DOCUMENTS // 2)
        self.assertGreater(refused, DOCUMENTS // 20)


class FuzzCheck(unittest.TestCase):
    """The check sees the faults it is there for."""

    def converted(self):
        doc = {"records": [{"id": 1, "kind": "sampler", "place": [0, 0],
                            "outputs": [{"kind": "stream", "links": [1]}]},
                           {"id": 2, "kind": "decoder", "outputs": []}],
               "links": [[1, 1, 0, 2, 0, "stream"]], "last_record_id": 2, "last_link_id": 1}
        before = copy.deepcopy(doc)
        outcome = chartrecast.convert_position_table(doc)
        self.assertEqual(workflow_fuzz.check(before, doc, outcome), [])
        return before, doc, outcome

    def test_faults_of_a_sabotaged_conversion(self):
        for sabotage, fault in [
            (lambda doc: doc.update(last_record_id=2), "last_record_id"),
            (lambda doc: doc.update(last_link_id=1), "last_link_id"),
            (lambda doc: doc["links"].append([9, 1, 0, 77, 0, "stream"]), "missing record 77"),
            (lambda doc: doc["links"][0].__setitem__(1, 55), "missing record 55"),
            (lambda doc: doc["records"].append({"id": 3}), "last_record_id"),
        ]:
            with self.subTest(fault):
                before, doc, outcome = self.converted()
                sabotage(doc)
                faults = workflow_fuzz.check(before, doc, outcome)
                self.assertTrue(any(fault in f for f in faults), faults)

    def test_faults_of_the_outcome(self):
        before, doc, _ = self.converted()
        self.assertIn("unexpected", workflow_fuzz.check(before, doc, ZeroDivisionError())[0])
        self.assertIn("result", workflow_fuzz.check(before, doc, (doc, [], None))[0])
        self.assertEqual(workflow_fuzz.check(before, doc, KeyError("x")), [])


if __name__ == "__main__":
    unittest.main()
