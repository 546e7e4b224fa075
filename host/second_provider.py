"""Stand-in host: the secondary handler provider (asked after the primary)."""
from host_recording import RecordingHandler

secondary_kinds = ["latent", "audio"]
handler = RecordingHandler("secondary")


def get_secondary_handler():
    return handler
