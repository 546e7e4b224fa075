"""Stand-in host: the result builder of `nodes`. `result_attr_1` gives None
while `missing` is true."""
from node_journal import journal

missing = False


class result_builder:
    def result_attr_1(self, applied, bundle):
        journal.append(("imported_name_5", "result_attr_1", (applied, bundle)))
        return None if missing else {"applied": applied, "bundle": bundle}

    def result_attr_2(self, outputs):
        journal.append(("imported_name_5", "result_attr_2", (outputs,)))
        return (outputs,)


imported_name_5 = result_builder()
