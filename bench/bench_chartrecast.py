"""chartrecast's classifier and insertion pass against the same routines
written in plain Python over the same documents. Prints compiled/plain
(lower is better)."""
import copy

import timing

timing.use_built_modules()

import chartrecast  # noqa: E402
import plain_chartrecast as plain  # noqa: E402

def workflow(samplers=8):
    """`samplers` samplers, each feeding two decoders."""
    records, links = [], []
    for n in range(samplers):
        base = 3 * n
        records.append({"id": base + 1, "kind": "sampler", "place": [0, 100 * n],
                        "outputs": [{"name": "out", "kind": "stream", "links": [2 * n + 1, 2 * n + 2]}],
                        "extras": {"entries": [{"name": "Fen Two Tuned", "tag": "fresh"}]}})
        for k in (2, 3):
            records.append({"id": base + k, "kind": "decoder", "place": [400, 100 * n], "outputs": []})
        links += [[2 * n + 1, base + 1, 0, base + 2, 0, "stream"], [2 * n + 2, base + 1, 0, base + 3, 0, "stream"]]
    return {"records": records, "links": links, "last_record_id": 3 * samplers, "last_link_id": 2 * samplers}


def cases():
    fresh = workflow()
    converted = workflow()
    chartrecast.convert_position_table(converted)
    compiled_result = chartrecast.convert_position_table(copy.deepcopy(fresh))
    assert plain.convert_position_table(copy.deepcopy(fresh)) == compiled_result
    assert plain.classify_by_tokens("iris video huge") == chartrecast.classify_by_tokens("iris video huge")
    return [
        ("classify_by_tokens, last row", lambda: chartrecast.classify_by_tokens("iris video huge"),
         lambda: plain.classify_by_tokens("iris video huge"), 2000),
        ("convert, a converted document", lambda: chartrecast.convert_position_table(converted),
         lambda: plain.convert_position_table(converted), 2000),
        ("convert, 8 records to convert (with a copy)",
         lambda: chartrecast.convert_position_table(copy.deepcopy(fresh)),
         lambda: plain.convert_position_table(copy.deepcopy(fresh)), 300),
    ]


def instruction_cases():
    """(label, compiled call, plain call, calls, context) for bench/instructions.py."""
    return [(label, compiled, plain, calls, None) for label, compiled, plain, calls in cases()]


def main():
    return [timing.report(label, timing.compare(compiled, plain, calls=calls))
            for label, compiled, plain, calls in cases()]


if __name__ == "__main__":
    main()
