"""Stand-in host: the sinusoidal encoding of step values."""
import math

from steptensor import Tensor


def encode_value(value, size, encoder_factor=1.0):
    """Each value of a one-axis tensor (or a number) as `size` sines and
    cosines of growing frequency: shape (values, size)."""
    values = value.data if isinstance(value, Tensor) else [float(value)]
    half = size // 2
    data = []
    for v in values:
        t = v * encoder_factor
        for k in range(half):
            frequency = math.exp(-math.log(100.0) * k / max(half, 1))
            data += [math.sin(t * frequency * 10.0), math.cos(t * frequency * 10.0)]
    return Tensor((len(values), 2 * half), data, "float64")
