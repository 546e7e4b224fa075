"""Stand-in host: the array library the step cache calls (module functions
over steptensor.Tensor)."""
from steptensor import Tensor, _count


def _concatenate(tensors, axis):
    tensors = list(tensors)
    first = tensors[0]
    for t in tensors[1:]:
        if len(t.dims) != len(first.dims) or t.dims[:axis] + t.dims[axis + 1:] != first.dims[:axis] + first.dims[axis + 1:]:
            raise ValueError("cannot join a %s tensor to a %s tensor along axis %d" % (t.dims, first.dims, axis))
    outer = _count(first.dims[:axis])
    chunks = [_count(t.dims[axis:]) for t in tensors]
    data = []
    for o in range(outer):
        for t, chunk in zip(tensors, chunks):
            data.extend(t.data[o * chunk:(o + 1) * chunk])
    dims = first.dims[:axis] + (sum(t.dims[axis] for t in tensors),) + first.dims[axis + 1:]
    return Tensor(dims, data, first.kind, first.placement)


def join(tensors, join_axis=0):
    """The tensors of a list joined along one axis."""
    return _concatenate(tensors, join_axis)


def combine(tensors, axis_flag=0):
    """The tensors of a tuple joined along one axis."""
    return _concatenate(tensors, axis_flag)


def create(*sizes, kind="float32", placement="host"):
    """A tensor of zeros."""
    return Tensor(sizes, [0.0] * _count(sizes), kind, placement)


def convert(value, kind="float32"):
    """A one-axis tensor: 0, 1, ... n-1 for an integer n, else the values."""
    values = range(value) if isinstance(value, int) else value
    return Tensor((len(values),), [float(v) for v in values], kind)


def copy(tensor):
    return Tensor(tensor.dims, list(tensor.data), tensor.kind, tensor.placement)


def make_accumulator(x):
    """The zero that a sum of terms like `x` starts from."""
    if isinstance(x, Tensor):
        return Tensor(x.dims, [0.0] * len(x.data), x.kind, x.placement)
    return 0.0 * x


def expect_length(count, width):
    """Checks that a joined token stream is as long as its positions."""
    if count != width:
        raise ValueError("the positions cover %d tokens but the stream has %d" % (count, width))


class inference_mode:
    """The context of a model call; `depth` tells whether one is open."""
    depth = 0

    def __enter__(self):
        inference_mode.depth += 1
        return self

    def __exit__(self, *exc):
        inference_mode.depth -= 1
        return False
