"""Stand-in host: the step encoding of the routines that keep per-branch
state."""
import stepencoding


def embed_step(width, value):
    return stepencoding.encode_value(value, width)
