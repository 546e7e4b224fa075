"""Stand-in host: the branch models that the step routines of lines 637 and
736 serve, with real arithmetic on steptensor.Tensor.

A step takes a latent (rows, channels, height, width), a step value per row
and context tokens (rows, tokens, context width). The rows are the branches
of the batch, `rows / branches` rows each. The model turns the latent into
tokens (rows, height * width, width), runs its blocks over them and maps
them back to a latent-shaped output. The paired model (line 736) also takes
a second stream (parts, rows, channels, height, width) that its paired
blocks refine; each paired block adds a weighted contribution to the main
tokens."""
import math
import random

from steptensor import Tensor

MODULATION_PARTS = 6  # the modulation vectors per row (the first two are used)


def _weights(rng, rows, cols, scale):
    return [[rng.uniform(-scale, scale) for _ in range(cols)] for _ in range(rows)]


def per_pixel(x, weights):
    """(rows, channels, height, width) mapped channel-wise to (rows, out, height, width)."""
    return x.permute(0, 2, 3, 1).project(weights).permute(0, 3, 1, 2)


class BranchBlock:
    """One block: the tokens plus a bounded update from the tokens, the
    modulation shift, the mean context and the auxiliary input."""

    def __init__(self, rng, width):
        self.weights = _weights(rng, width, width, 0.6)
        self.gate = Tensor((width,), [rng.uniform(-0.5, 0.5) for _ in range(width)])
        self.calls = 0
        self.seen = None  # the keywords of the last call

    def __call__(self, hidden, modulation=None, aux=None, context=None, extra_length=None):
        self.calls += 1
        self.seen = {"modulation": modulation, "aux": aux, "context": context, "extra_length": extra_length}
        u = hidden.project(self.weights) + modulation[:, 0:1] + context.mean_axis(1) * self.gate
        if aux is not None:
            u = u + aux
        if extra_length is not None:
            u = u * (1.0 / (1 + extra_length))
        return hidden + u.apply(math.tanh) * 0.25


class PairedBlock:
    """A block of the second stream: refines a part against the main tokens
    and returns (new part, its contribution to the main tokens)."""

    def __init__(self, rng, width):
        self.weights = _weights(rng, width, width, 0.5)
        self.out = _weights(rng, width, width, 0.3)
        self.calls = 0

    def __call__(self, part, hidden=None, modulation=None, aux=None, context=None, extra_length=None):
        self.calls += 1
        new_part = part + (part.project(self.weights) + hidden.mean_axis(1) + modulation[:, 1:2]).apply(math.tanh) * 0.2
        return new_part, new_part.project(self.out)


class BranchModel:
    """The model object `step_routine_637` is bound to."""

    def __init__(self, seed=3, channels=2, width=4, context_width=3, extra_width=2, encoding_width=4,
                 depth=3, with_extra_layer=True):
        rng = random.Random(seed)
        self.channels, self.dimension, self.encoding_width = channels, width, encoding_width
        self.image_in = _weights(rng, width, channels, 0.8)
        self.step_weights = _weights(rng, width, encoding_width, 0.7)
        self.modulation_weights = _weights(rng, MODULATION_PARTS * width, width, 0.5)
        self.context_weights = _weights(rng, width, context_width, 0.7)
        self.extra_weights = _weights(rng, width, extra_width, 0.7)
        self.head = _weights(rng, channels, width, 0.8)
        self.blocks = [BranchBlock(rng, width) for _ in range(depth)]
        if not with_extra_layer:
            self.extra_layer = None

    @property
    def block_calls(self):
        return sum(block.calls for block in self.blocks)

    # ----- layers -----
    def input_layer(self, x):
        return per_pixel(x, self.image_in)

    def step_layer(self, encoded):
        return encoded.project(self.step_weights).apply(math.tanh)

    def modulation_layer(self, embedding):
        return embedding.project(self.modulation_weights)

    def context_layer(self, context):
        return context.project(self.context_weights)

    def extra_layer(self, extra):
        return extra.project(self.extra_weights)

    def output_layer(self, hidden, embedding):
        rows, width = embedding.dims
        return (hidden * (embedding.reshape(rows, 1, width) * 0.1 + 1.0)).project(self.head)

    def restore_layout(self, hidden, grid_shape):
        return hidden.exchange(1, 2).reshape(hidden.dims[0], self.channels, *grid_shape)


class PairedBranchModel(BranchModel):
    """The model object `step_routine_736` is bound to: a branch model with
    a second input stream and paired blocks after some of its blocks."""

    def __init__(self, seed=5, paired_slots=None, **kw):
        super().__init__(seed=seed, **kw)
        rng = random.Random(seed + 1)
        self.paired_in = _weights(rng, self.dimension, self.channels, 0.6)
        self.paired_blocks = [PairedBlock(rng, self.dimension) for _ in range(2)]
        self.paired_block_slots = {0: 0, 2: 1} if paired_slots is None else paired_slots

    @property
    def block_calls(self):
        return super().block_calls + sum(block.calls for block in self.paired_blocks)

    def paired_input_layer(self, x):
        return per_pixel(x, self.paired_in)


def make_inputs(rows=2, channels=2, height=2, width=2, tokens=2, context_width=3, extra_tokens=1,
                extra_width=2, parts=2, seed=11):
    """A latent, context tokens, extra tokens and a second stream."""
    rng = random.Random(seed)

    def values(*dims):
        return Tensor(dims, [rng.gauss(0.0, 1.0) for _ in range(math.prod(dims))])

    return {
        "latent": values(rows, channels, height, width),
        "context": values(rows, tokens, context_width),
        "extra": values(rows, extra_tokens, extra_width),
        "paired": values(parts, rows, channels, height, width),
    }


class BranchInputs:
    """The inputs of a sampling run of a branch model (a paired one takes
    the second stream and its weights as well)."""

    def __init__(self, paired=False, seed=11, weights=(0.5, 0.25)):
        values = make_inputs(seed=seed)
        self.main, self.context, self.paired = values["latent"], values["context"], values["paired"]
        self.with_paired = paired
        self.weights = list(weights)

    def evaluate(self, handle):
        """The host's model call: the component's entry for the branch kinds."""
        def model_call(x, timestep, options=None, **ignored):
            entry = handle.component.entry("primary_entry")
            if self.with_paired:
                return entry(x, timestep, self.context, self.paired, self.weights, options=options)
            return entry(x, timestep, self.context, options=options)
        return model_call
