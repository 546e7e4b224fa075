"""Stand-in host: a small tensor, a shape and a flat list of floats in
row-major order. It has the arithmetic (with broadcasting), the element-wise
comparisons and the index forms the step cache uses: integers, slices,
`None` for a new axis and `...`. Slow, but every value is real arithmetic."""
import math
import operator


def _count(dims):
    n = 1
    for d in dims:
        n *= d
    return n


def _strides(dims):
    strides, step = [], 1
    for d in reversed(dims):
        strides.append(step)
        step *= d
    return strides[::-1]


def _broadcast(a, b):
    n = max(len(a), len(b))
    a = (1,) * (n - len(a)) + tuple(a)
    b = (1,) * (n - len(b)) + tuple(b)
    out = []
    for x, y in zip(a, b):
        if x != y and x != 1 and y != 1:
            raise ValueError("shapes %s and %s do not broadcast" % (a, b))
        out.append(y if x == 1 else x)
    return tuple(out)


def _offsets(dims, positions):
    """Flat offsets of the cartesian product of per-axis positions."""
    offsets = [0]
    for axis_positions, stride in zip(positions, _strides(dims)):
        offsets = [o + p * stride for o in offsets for p in axis_positions]
    return offsets


# The placements a tensor can be held at; any other conversion target is an
# element kind.
PLACEMENTS = ("host", "device")


class Tensor:
    __slots__ = ("dims", "data", "kind", "placement")
    __hash__ = None

    def __init__(self, dims, data, kind="float32", placement="host"):
        self.dims = tuple(dims)
        self.data = data if type(data) is list else list(data)
        self.kind = kind
        self.placement = placement
        if len(self.data) != _count(self.dims):
            raise ValueError("%d values do not fill a tensor of shape %s" % (len(self.data), self.dims))

    # ----- shape -----
    @property
    def extent(self):
        """The shape, under the name the context code reads."""
        return self.dims

    def __len__(self):
        if not self.dims:
            raise TypeError("len() of a 0-d tensor")
        return self.dims[0]

    def _like(self, dims, data, kind=None):
        return Tensor(dims, data, kind or self.kind, self.placement)

    @property
    def rank(self):
        """The number of axes."""
        return len(self.dims)

    def reshape(self, *dims):
        """The same values in a new shape: sizes given one by one or as one
        list; one size may be -1."""
        if len(dims) == 1 and isinstance(dims[0], (list, tuple)):
            dims = dims[0]
        dims = list(dims)
        if -1 in dims:
            known = _count(d for d in dims if d != -1)
            dims[dims.index(-1)] = len(self.data) // known if known else 0
        return self._like(dims, list(self.data))

    def expand(self, *sizes):
        """The tensor broadcast to `sizes`; -1 keeps that axis."""
        lead = len(sizes) - len(self.dims)
        dims = tuple(self.dims[i - lead] if s == -1 else s for i, s in enumerate(sizes))
        return self._like(dims, list(self._broadcast_to(dims)))

    def with_axis(self, axis):
        """The tensor with a new axis of size 1 before `axis`."""
        dims = list(self.dims)
        dims.insert(axis if axis >= 0 else len(dims) + 1 + axis, 1)
        return self._like(dims, list(self.data))

    def duplicate(self):
        """An independent copy."""
        return self._like(self.dims, list(self.data))

    def converted(self, *targets, kind=None):
        """A copy held as another element kind, or at another placement
        (a target naming a placement), or both; the values stay as they are.
        The kind may be given by keyword."""
        result = Tensor(self.dims, list(self.data), self.kind, self.placement)
        for target in targets:
            if target in PLACEMENTS:
                result.placement = target
            else:
                result.kind = target
        if kind is not None:
            result.kind = kind
        return result

    def permute(self, *order):
        dims = tuple(self.dims[a] for a in order)
        strides = _strides(self.dims)
        new_strides = _strides(dims)
        result = []
        for flat in range(len(self.data)):
            old, rest = 0, flat
            for axis, stride in zip(order, new_strides):
                i, rest = divmod(rest, stride)
                old += i * strides[axis]
            result.append(self.data[old])
        return self._like(dims, result)

    def partition(self, step=None):
        """Rows of the first axis with the rest of each row flattened, every
        `step`-th value kept (all of them for None): a cheap sample of the
        tensor that can be sliced by rows."""
        rows = self.dims[0]
        width = _count(self.dims[1:])
        step = 1 if step is None else int(step)
        kept = list(range(0, width, step))
        data = [self.data[r * width + c] for r in range(rows) for c in kept]
        return self._like((rows, len(kept)), data)

    def tolist(self):
        def build(offset, axis):
            if axis == len(self.dims):
                return self.data[offset]
            stride = _count(self.dims[axis + 1:])
            return [build(offset + i * stride, axis + 1) for i in range(self.dims[axis])]
        return build(0, 0)

    def __repr__(self):
        return "Tensor(%s, %r)" % (self.dims, self.tolist())

    # ----- arithmetic -----
    def _broadcast_to(self, dims):
        if self.dims == dims:
            return self.data
        lead = len(dims) - len(self.dims)
        own = (1,) * lead + self.dims
        positions = [range(d) if o == d else [0] * d for o, d in zip(own, dims)]
        return [self.data[o] for o in _offsets(own, positions)]

    def _binary(self, other, op):
        if isinstance(other, Tensor):
            # as on real hardware: a value held elsewhere must be moved first
            if other.placement != self.placement:
                raise ValueError("a tensor at %s cannot be combined with one at %s"
                                 % (self.placement, other.placement))
            if other.dims == self.dims:
                return self._like(self.dims, list(map(op, self.data, other.data)))
            dims = _broadcast(self.dims, other.dims)
            return self._like(dims, list(map(op, self._broadcast_to(dims), other._broadcast_to(dims))))
        if isinstance(other, (int, float)):
            return self._like(self.dims, [op(x, other) for x in self.data])
        return NotImplemented

    def _reflected(self, other, op):
        if isinstance(other, (int, float)):
            return self._like(self.dims, [op(other, x) for x in self.data])
        return NotImplemented

    def __add__(self, other):
        return self._binary(other, operator.add)

    def __radd__(self, other):
        return self._reflected(other, operator.add)

    def __sub__(self, other):
        return self._binary(other, operator.sub)

    def __rsub__(self, other):
        return self._reflected(other, operator.sub)

    def __mul__(self, other):
        return self._binary(other, operator.mul)

    def __rmul__(self, other):
        return self._reflected(other, operator.mul)

    def __truediv__(self, other):
        return self._binary(other, operator.truediv)

    def __rtruediv__(self, other):
        return self._reflected(other, operator.truediv)

    def __pow__(self, other):
        return self._binary(other, operator.pow)

    def __neg__(self):
        return self._like(self.dims, [-x for x in self.data])

    def __iadd__(self, other):
        result = self + other
        if result is NotImplemented:
            return NotImplemented
        if result.dims != self.dims:
            raise ValueError("cannot add a %s tensor in place to a %s tensor" % (result.dims, self.dims))
        self.data[:] = result.data
        return self

    # ----- comparisons: element-wise, 1.0 where true -----
    def _compare(self, other, op):
        result = self._binary(other, lambda a, b: 1.0 if op(a, b) else 0.0)
        if result is not NotImplemented:
            result.kind = "bool"
        return result

    def __eq__(self, other):
        return self._compare(other, operator.eq)

    def __ne__(self, other):
        return self._compare(other, operator.ne)

    def __lt__(self, other):
        return self._compare(other, operator.lt)

    def __le__(self, other):
        return self._compare(other, operator.le)

    def __gt__(self, other):
        return self._compare(other, operator.gt)

    def __ge__(self, other):
        return self._compare(other, operator.ge)

    def __and__(self, other):
        """Element-wise logical and of two masks."""
        result = self._binary(other, lambda a, b: 1.0 if a and b else 0.0)
        if result is not NotImplemented:
            result.kind = "bool"
        return result

    def __bool__(self):
        if len(self.data) != 1:
            raise ValueError("the truth value of a tensor of %d values is ambiguous" % len(self.data))
        return bool(self.data[0])

    def __float__(self):
        return float(self.scalar_value())

    # ----- element-wise and reductions -----
    def apply(self, fn):
        return self._like(self.dims, [fn(x) for x in self.data])

    def absolute(self):
        return self.apply(abs)

    def mean(self):
        if not self.data:
            raise ValueError("mean of an empty tensor")
        return math.fsum(self.data) / len(self.data)

    def mean_axis(self, axis):
        """The mean over one axis, kept as an axis of size 1."""
        outer = _count(self.dims[:axis])
        size = self.dims[axis]
        inner = _count(self.dims[axis + 1:])
        data = []
        for o in range(outer):
            base = o * size * inner
            for i in range(inner):
                data.append(sum(self.data[base + k * inner + i] for k in range(size)) / size)
        return self._like(self.dims[:axis] + (1,) + self.dims[axis + 1:], data)

    def project(self, weights):
        """The last axis mapped through a weight matrix given as rows (out x in)."""
        width = self.dims[-1]
        data = self.data
        out = []
        for start in range(0, len(data), width):
            row = data[start:start + width]
            out.extend(sum(w * x for w, x in zip(weights_row, row)) for weights_row in weights)
        return self._like(self.dims[:-1] + (len(weights),), out)

    def nonzero_indices(self):
        """Positions (flat) of the values that are not zero."""
        found = [i for i, x in enumerate(self.data) if x]
        return Tensor((len(found),), found, "int64", self.placement)

    def scalar_value(self):
        if len(self.data) != 1:
            raise ValueError("a tensor of %d values has no single value" % len(self.data))
        value = self.data[0]
        return int(value) if self.kind in ("int64", "bool") else value

    # ----- indexing -----
    def _plan(self, index):
        if not isinstance(index, tuple):
            index = (index,)
        real = sum(1 for i in index if i is not None and i is not Ellipsis)
        if real > len(self.dims):
            raise IndexError("too many indices for a tensor of %d axes" % len(self.dims))
        for pos, item in enumerate(index):
            if item is Ellipsis:
                index = index[:pos] + (slice(None),) * (len(self.dims) - real) + index[pos + 1:]
                break
        index = index + (slice(None),) * (len(self.dims) - sum(1 for i in index if i is not None))
        positions, out_dims, axis = [], [], 0
        for item in index:
            if item is None:
                out_dims.append(1)
                continue
            size = self.dims[axis]
            if isinstance(item, slice):
                r = range(*item.indices(size))
                positions.append(r)
                out_dims.append(len(r))
            elif isinstance(item, int) and not isinstance(item, bool):
                i = item + size if item < 0 else item
                if not 0 <= i < size:
                    raise IndexError("index %d is out of range for an axis of %d" % (item, size))
                positions.append([i])
            else:
                raise TypeError("a tensor cannot be indexed by %s" % type(item).__name__)
            axis += 1
        return _offsets(self.dims, positions), tuple(out_dims)

    def __getitem__(self, index):
        if type(index) is slice and self.dims:
            # rows of the first axis: one contiguous run of values
            width = len(self.data) // self.dims[0] if self.dims[0] else 0
            r = range(*index.indices(self.dims[0]))
            if r.step == 1:
                return self._like((len(r),) + self.dims[1:], self.data[r.start * width:r.stop * width]
                                  if len(r) else [])
        offsets, dims = self._plan(index)
        if not dims:
            value = self.data[offsets[0]]
            return int(value) if self.kind == "int64" else value
        return self._like(dims, [self.data[o] for o in offsets])

    def __setitem__(self, index, value):
        offsets, dims = self._plan(index)
        if isinstance(value, Tensor):
            if _broadcast(value.dims, dims) != dims:
                raise ValueError("a %s tensor cannot be stored into a %s selection" % (value.dims, dims))
            values = value._broadcast_to(dims)
        else:
            values = [value] * len(offsets)
        for o, v in zip(offsets, values):
            self.data[o] = v

    # ----- layout methods of the branch and canvas models -----
    # The reshapes and reorders that the input and output stages of the
    # routines of lines 497, 637 and 736 call. Each returns a new tensor.
    def prepare(self):
        """The tensor in the layout the input layers read: a copy here."""
        return self.duplicate()

    # tokens regrouped into their patches: the same values in a new shape
    regroup = reshape

    def exchange(self, first, second):
        order = list(range(len(self.dims)))
        order[first], order[second] = order[second], order[first]
        return self.permute(*order)

    def collapse(self, start):
        """The axes from `start` on merged into one."""
        return self.reshape(*self.dims[:start], _count(self.dims[start:]))

    def fold_axes(self, first, last):
        """The axes first..last merged into one."""
        return self.reshape(*self.dims[:first], _count(self.dims[first:last + 1]), *self.dims[last + 1:])

    def expand_axis(self, axis, sizes):
        """One axis split into `sizes`."""
        sizes = tuple(sizes)
        if -1 in sizes:
            known = _count(s for s in sizes if s != -1)
            sizes = tuple(self.dims[axis] // known if s == -1 else s for s in sizes)
        if _count(sizes) != self.dims[axis]:
            raise ValueError("an axis of %d cannot be split into %s" % (self.dims[axis], sizes))
        return self.reshape(*self.dims[:axis], *sizes, *self.dims[axis + 1:])

    def finish_positions(self):
        """Positions in the layout the blocks read: one axis at 1."""
        return self.with_axis(1)

    def widen(self, times):
        """The last axis repeated `times` times."""
        return self.stretch(*([1] * (len(self.dims) - 1)), times)

    def stretch(self, *times):
        """Tiled: axis k repeated times[k] times (leading new axes allowed)."""
        dims = (1,) * (len(times) - len(self.dims)) + self.dims
        source = self._like(dims, self.data)
        out_dims = tuple(d * t for d, t in zip(dims, times))
        positions = [[i % d for i in range(n)] for d, n in zip(dims, out_dims)]
        return self._like(out_dims, [source.data[o] for o in _offsets(dims, positions)])

    def spread(self, parts, axis=0):
        """Split into `parts` equal pieces along one axis (a tuple)."""
        size = self.dims[axis]
        if size == 0 and parts == 0:
            return ()
        if parts <= 0 or size % parts:
            raise ValueError("an axis of %d cannot be spread into %d parts" % (size, parts))
        step = size // parts
        lead = (slice(None),) * axis
        return tuple(self[lead + (slice(k * step, (k + 1) * step),)] for k in range(parts))

    # ----- views of the two-stream and staged models (step routines of
    # lines 844 and 981) -----
    def flattened(self):
        """The values as one axis (the same list: a view)."""
        return Tensor((len(self.data),), self.data, self.kind, self.placement)
