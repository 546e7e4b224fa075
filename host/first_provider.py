"""Stand-in host: the primary handler provider.

`primary_kinds` is the container of kinds this provider serves;
`get_primary_handler()` returns the handler (replaceable by tests through
`handler`)."""
from host_recording import RecordingHandler

primary_kinds = {"image", "latent"}
handler = RecordingHandler("primary")


def get_primary_handler():
    return handler
