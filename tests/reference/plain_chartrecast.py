"""chartrecast's classifier and insertion pass written in plain Python over
the same documents: the baseline of the benchmarks. The kinds and the
member set are the compiled module's own."""
import chartrecast

MARKER = "unclassified"
RELAY = "step_relay"
TABLE = [
    (("atlas", "xl", "turbo", "lite"), "atlas-xl-turbo-lite"), (("atlas", "xl", "turbo"), "atlas-xl-turbo"),
    (("atlas", "xl"), "atlas-xl"), (("brook", "mini"), "brook-mini"), (("draft",), MARKER),
    (("cinder", "pro"), "cinder-pro"), (("cinder",), "cinder"), (("delta", "wide", "base"), "delta-wide-base"),
    (("delta", "wide", "tuned"), "delta-wide-tuned"), (("ember", "one", "tuned"), "ember-one-tuned"),
    (("glow", "one", "tuned"), "ember-one-tuned"), (("ember", "one", "base"), "ember-one-base"),
    (("glow", "one", "base"), "ember-one-base"), (("ember", "two", "fast", "tuned"), "ember-two-fast-tuned"),
    (("glow", "two", "fast", "tuned"), "ember-two-fast-tuned"),
    (("ember", "two", "slow", "tuned"), "ember-two-slow-tuned"),
    (("glow", "two", "slow", "tuned"), "ember-two-slow-tuned"), (("fjord", "one", "tuned"), "fjord-one-tuned"),
    (("fen", "one", "tuned"), "fjord-one-tuned"), (("fjord", "three", "edit"), "fjord-three-edit"),
    (("fen", "three", "edit"), "fjord-three-edit"), (("fjord", "two", "tuned"), "fjord-two-tuned"),
    (("fen", "two", "tuned"), "fjord-two-tuned"), (("grove",), "grove"), (("heron", "turbo"), "heron-turbo"),
    (("heron",), "heron"), (("iris", "video", "small"), "iris-video-small"),
    (("iris", "video", "large"), "iris-video-large"), (("iris", "video", "huge"), "iris-video-huge"),
]


def classify_by_tokens(value):
    kind_table = [{"tokens": list(tokens), "kind": kind} for tokens, kind in TABLE]
    for row in kind_table:
        if all(token in value for token in row["tokens"]):
            return row["kind"]
    return MARKER


def build_link_index(rows):
    index = {}
    for position, row in enumerate(rows):
        index[row[0]] = {"source": row[1], "source_slot": row[2], "target": row[3], "target_slot": row[4],
                         "position": position}
    return index


def filter_members(record, link_index, record_index):
    for entry in record.get("outputs", []):
        if entry.get("kind") != "stream" or not entry.get("links"):
            continue
        for link_id in entry["links"]:
            if link_id in link_index:
                far = link_index[link_id].get("target")
                if far is not None and far in record_index and record_index[far].get("kind") == RELAY:
                    return True
    return False


def lookup_with_fallback(record):
    try:
        name = record["extras"]["entries"][0]["name"]
    except (KeyError, IndexError):
        name = None
    if not name:
        name = next((v for v in record.get("values", []) if isinstance(v, str) and ".weights" in v), None)
    return name.lower() if name else MARKER


def entry_matches(record):
    try:
        tag = record["extras"]["entries"][0]["tag"]
        return tag == "needs_review" or tag == "stale"
    except Exception:
        return False


def convert_position_table(document):
    collected, status = [], chartrecast.recast_kind.kind_third
    records, links = document["records"], document["links"]
    link_index = build_link_index(links)
    record_index = {r["id"]: r for r in records}
    record_counter, link_counter = document["last_record_id"], document["last_link_id"]
    for i in range(len(records)):
        record = records[i]
        if record["kind"].startswith("nested:"):
            return document, collected, chartrecast.recast_kind.kind_fourth
        if record["kind"] not in chartrecast.member_text_set:
            if entry_matches(record):
                collected.append(record["id"])
            continue
        if filter_members(record, link_index, record_index):
            continue
        slot = next((j for j, e in enumerate(record.get("outputs", [])) if e.get("kind") == "stream"), None)
        if slot is None or record["outputs"][slot]["links"] is None:
            continue
        table_value = classify_by_tokens(lookup_with_fallback(record))
        record_counter += 1
        link_counter += 1
        moved = record["outputs"][slot]["links"]
        records.append({"id": record_counter, "kind": RELAY,
                        "place": [record["place"][0], record["place"][1] - 300], "extent": [320, 140],
                        "flags": {}, "order": 1, "mode": 0,
                        "inputs": [{"name": "relayed", "kind": "stream", "link": link_counter}],
                        "outputs": [{"name": "relayed", "kind": "stream", "links": moved}],
                        "extras": {"made_by": RELAY}, "values": [table_value, 0]})
        for link_id in moved:
            row = links[link_index[link_id]["position"]]
            row[1], row[2] = record_counter, 0
        record["outputs"][slot]["links"] = [link_counter]
        links.append([link_counter, record["id"], slot, record_counter, 0, "stream"])
        status = chartrecast.recast_kind.kind_first
    document["last_record_id"], document["last_link_id"] = record_counter, link_counter
    return document, collected, status
