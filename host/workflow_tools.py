"""Stand-in of the host's workflow converter.

convert_document(document) takes a workflow document in the shape the host
keeps in its files, {"records": [...], "links": [...], ...} with a `kind`
per record, and gives (converted copy, ids of the converted records,
kind): every record of a legacy kind is given its current kind. The input
is never changed, so a failure leaves nothing half-converted."""
import copy

LEGACY_KINDS = {"legacy_loader": "loader", "legacy_sampler": "sampler"}


class ConversionError(Exception):
    """A workflow document that cannot be converted."""


class Kind:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "Kind(%r)" % self.name


CONVERTED = Kind("converted")
UNCHANGED = Kind("unchanged")


def convert_document(document):
    if not isinstance(document, dict) or not isinstance(document.get("records"), list):
        raise ConversionError("a workflow document is a mapping with a list of records")
    converted = copy.deepcopy(document)
    collected = []
    for record in converted["records"]:
        current = LEGACY_KINDS.get(record["kind"])
        if current is not None:
            record["kind"] = current
            collected.append(record["id"])
    return converted, collected, CONVERTED if collected else UNCHANGED
