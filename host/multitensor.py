"""Stand-in host: the tensor library of the multi-variant step cache
(module functions over steptensor.Tensor)."""
from steptensor import Tensor, _count
import steparray

tensor_type = Tensor

# The largest magnitude of each element kind: what a masked-out position is
# pushed towards when a plain mask is made additive.
_BOUNDS = {"float32": 3.0e38, "float16": 65504.0, "bfloat16": 3.0e38, "float64": 1.0e308}


def join(tensors, axis=-1):
    """The tensors of a list or tuple joined along one axis (the last one
    unless told); a negative axis counts from the end."""
    tensors = list(tensors)
    return steparray.join(tensors, join_axis=axis % tensors[0].rank)


def concatenate(tensors, axis=0):
    """The tensors of a list or tuple joined along one axis."""
    return steparray.join(tensors, join_axis=axis)


def index_factory(start, stop, placement="host"):
    """A one-axis tensor of the numbers start, start + 1, ... stop - 1."""
    return Tensor((max(stop - start, 0),), [float(v) for v in range(start, stop)], "float32", placement)


# The element kind of position values that the blocks read directly.
position_value_type = "float64"


def from_values(array):
    """A tensor of the values of an array of the array library."""
    return Tensor(array.dims, list(array.data), "float64")


def mask_test(mask):
    """Whether a comparison mask holds anywhere."""
    return any(mask.data) if isinstance(mask, Tensor) else bool(mask)


def is_prepared_mask(mask):
    """A prepared mask is additive already (a float kind); a plain one holds
    truth values."""
    return mask.kind != "bool"


class TypeInfo:
    def __init__(self, kind):
        self.kind = kind
        self.type_bound = _BOUNDS.get(kind, 3.0e38)


def type_info(kind):
    return TypeInfo(kind)


def new_tensor(shape, kind="float32", placement="host"):
    """A tensor of zeros."""
    return Tensor(shape, [0.0] * _count(shape), kind, placement)


def filled_like(template, value, kind="float32"):
    """A tensor of the template's shape holding `value` everywhere."""
    return Tensor(template.dims, [float(value)] * len(template.data), kind, template.placement)


def scalar(value):
    """A tensor of no axes holding one value."""
    return Tensor((), [float(value)], "float32")
