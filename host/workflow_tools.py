"""Stand-in of the host's workflow converter.

convert_document(document) takes a workflow document {"nodes": [...],
"links": [...]} and gives (converted copy, ids of the converted nodes,
kind): every node of a legacy type is given its current type. The input is
never changed, so a failure leaves nothing half-converted."""
import copy

LEGACY_TYPES = {"LegacyLoader": "Loader", "LegacySampler": "Sampler"}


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
    if not isinstance(document, dict) or not isinstance(document.get("nodes"), list):
        raise ConversionError("a workflow document is a mapping with a list of nodes")
    converted = copy.deepcopy(document)
    collected = []
    for node in converted["nodes"]:
        current = LEGACY_TYPES.get(node["type"])
        if current is not None:
            node["type"] = current
            collected.append(node["id"])
    return converted, collected, CONVERTED if collected else UNCHANGED
