"""Stand-in host: the array library of the multi-variant step cache."""
from steptensor import Tensor

# Every call of make_array, for the tests of the module body.
made = []


def make_array(values):
    """A one-axis array of the values of a list."""
    array = Tensor((len(values),), list(values), "float64")
    made.append(values)
    return array


def magnitude(x):
    """The absolute value, of a number or element-wise of a tensor."""
    return x.absolute() if isinstance(x, Tensor) else abs(x)
