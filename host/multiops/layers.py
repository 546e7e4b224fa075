"""Stand-in host: the layer helpers of the model operations."""
import types

from steptensor import Tensor


def pad_to_multiple(x, pair):
    """(rows, channels, height, width) padded with zeros at the bottom and
    the right to whole multiples of pair = (rows, columns) of a patch."""
    rows, channels, height, width = x.dims
    ph = -(-height // pair[0]) * pair[0]
    pw = -(-width // pair[1]) * pair[1]
    data = []
    for plane in range(rows * channels):
        for i in range(ph):
            start = (plane * height + i) * width
            data += (x.data[start:start + width] if i < height else [0.0] * width) + [0.0] * (pw - width)
    return Tensor((rows, channels, ph, pw), data, x.kind, x.placement)


padding = types.SimpleNamespace(pad_to_multiple=pad_to_multiple)
