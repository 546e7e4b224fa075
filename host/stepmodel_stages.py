"""Stand-in host: the staged image model that the step routine of line 981
serves, with real arithmetic on steptensor.Tensor.

A step takes an image (rows, channels, height, width), a step value, context
tokens (rows, tokens, context width) and a value repeated per row. The model
pads the image to whole patches, prepares the conditioning, the context
tokens and the image tokens through its stage methods, runs its combined
blocks over the joined tokens (context first), and its final stage gives
each image token the values of one patch. Which half of a guided pair a call
serves is the last of the options' `variant_keys`."""
import math
import random

import multiops.layers
import multitensor
import stepencoding
import steplayout
from steptensor import Tensor


def _weights(rng, rows, cols, scale):
    return [[rng.uniform(-scale, scale) for _ in range(cols)] for _ in range(rows)]


def _rows_of(vector):
    rows, width = vector.dims
    return vector.reshape(rows, 1, width)


def patches_of(x, size):
    """(rows, channels, h, w) as tokens (rows, h/size * w/size, size*size*channels)."""
    rows, channels, height, width = x.dims
    gh, gw = height // size, width // size
    return (x.reshape(rows, channels, gh, size, gw, size).permute(0, 2, 4, 3, 5, 1)
            .reshape(rows, gh * gw, size * size * channels))


class CombinedBlock:
    """A block over the joined tokens: a bounded update from the tokens, the
    block context and the conditioning."""

    def __init__(self, rng, width):
        self.weights = _weights(rng, width, width, 0.6)
        self.calls = 0

    def __call__(self, tokens, adapter_input, block_context, conditioning, options=None):
        self.calls += 1
        u = tokens.project(self.weights) + block_context + _rows_of(conditioning)
        return tokens + (u + u.mean_axis(1) * 0.5).apply(math.tanh) * 0.25


class ContextRefiner:
    """A stage callable: refines the context tokens before they are joined."""

    def __init__(self, rng, width):
        self.weights = _weights(rng, width, width, 0.5)
        self.calls = 0

    def __call__(self, context, adapter_input, context_scale, options=None):
        self.calls += 1
        return context + context.project(self.weights).apply(math.tanh) * context_scale


class StagedModel:
    """The model object step_routine_981 is bound to."""

    def __init__(self, seed=5, channels=2, width=4, context_width=3, pair_size=2, depth=3, refiners=1):
        rng = random.Random(seed)
        self.channels, self.width = channels, width
        self.pair_size = pair_size
        patch_values = pair_size * pair_size * channels
        self.step_weights = _weights(rng, width, width, 0.7)
        self.context_weights = _weights(rng, width, context_width, 0.7)
        self.patch_weights = _weights(rng, width, patch_values, 0.7)
        self.position_weights = _weights(rng, width, 2, 0.5)
        self.head = _weights(rng, patch_values, width, 0.8)
        self.combined_blocks = [CombinedBlock(rng, width) for _ in range(depth)]
        self.context_refiners = [ContextRefiner(rng, width) for _ in range(refiners)]

    @property
    def block_calls(self):
        return sum(block.calls for block in self.combined_blocks)

    # ----- the stages of a step -----
    def embed_context(self, keep_weight, context, placement):
        """The conditioning (rows, width) from the step's keep weight, and
        the context tokens at the model's width."""
        rows = context.dims[0]
        weight = keep_weight if isinstance(keep_weight, Tensor) else Tensor((rows,), [keep_weight] * rows)
        conditioning = stepencoding.encode_value(weight, self.width).project(self.step_weights).apply(math.tanh)
        conditioning.placement = placement
        return conditioning, context.project(self.context_weights)

    def embed_image(self, image, item_list):
        """Eight values: the image tokens, their positions, the grid size,
        the two position scales and two values this model does not use."""
        rows, _, height, width = image.dims
        grid_rows, grid_cols = height // self.pair_size, width // self.pair_size
        tokens = patches_of(image, self.pair_size).project(self.patch_weights)
        grid = [float(v) for i in range(grid_rows) for j in range(grid_cols) for v in (i, j)]
        positions = Tensor((1, grid_rows * grid_cols, 2), grid).project(self.position_weights).apply(math.sin)
        scale = 1.0 if item_list is None else float(len(item_list))
        return tokens, positions, grid_rows, grid_cols, 0.5 * scale, 0.25, None, None

    def prepare_blocks(self, rows, context_tokens, repeated, image_scale, context_scale, unused_a, unused_b, kind):
        """Six values: the context scale, the image gate and bias, the
        blocks' context and two values this model does not use."""
        values = Tensor((rows, 1, 1), [float(v) * context_scale for v in repeated], kind)
        gate = Tensor((rows, 1, self.width), [0.1 * (k % self.width + 1) for k in range(rows * self.width)], kind)
        bias = Tensor((1, 1, self.width), [0.05 * k for k in range(self.width)], kind)
        block_context = values * bias * 4.0 + image_scale * 0.01 + 0.01 * context_tokens
        return values, gate, bias, block_context, None, None

    def image_tokens(self, tokens, positions, grid_rows, grid_cols, bias, gate, image_scale, context_scale,
                     conditioning, options=None):
        return tokens + positions * image_scale + bias + gate * _rows_of(conditioning)

    def final_stage(self, tokens, conditioning):
        return (tokens * (_rows_of(conditioning) * 0.1 + 1.0)).project(self.head)

    def plain_forward(self, image, step_value, context, repeat_value, item_list=None, adapter_input=None,
                      options=None, **ignored):
        """The step without any cache: the reference of the cached routine."""
        _, _, height, width = image.dims
        size = self.pair_size
        padded = multiops.layers.padding.pad_to_multiple(image, (size, size))
        conditioning, context_tokens = self.embed_context(1.0 - step_value, context, padded[0].placement)
        v = self.embed_image(padded, item_list)
        b = self.prepare_blocks(v[0].dims[0], context_tokens.dims[1], [repeat_value] * context_tokens.dims[0],
                                v[4], v[5], v[6], v[7], padded.kind)
        for refiner in self.context_refiners:
            context_tokens = refiner(context_tokens, adapter_input, b[0], options=options)
        image_part = self.image_tokens(v[0], v[1], v[2], v[3], b[2], b[1], v[4], v[5], conditioning, options=options)
        tokens = multitensor.join([context_tokens, image_part], axis=1)
        for block in self.combined_blocks:
            tokens = block(tokens, adapter_input, b[3], conditioning, options=options)
        finished = self.final_stage(tokens, conditioning)[:, -v[0].dims[1]:]
        laid_out = steplayout.lay_out_tokens(finished, steplayout.TOKEN_LAYOUT, grid_rows=v[2], grid_cols=v[3],
                                             patch_rows=size, patch_cols=size)
        return -laid_out[:, :, :height, :width]


GUIDANCE = 1.5  # how far a guided step goes past its unguided half


class StagedInputs:
    """The inputs of a sampling run of the staged model: each step evaluates
    the model for the two variants of a guided pair (variant keys 0 and 1),
    with a guiding and a plain context."""

    def __init__(self, model, rows=2, height=3, width=5, context_tokens=2, seed=13):
        self.main, self.guide, self.repeat_value = make_inputs(rows, model.channels, height, width,
                                                               len(model.context_weights[0]), context_tokens, seed)
        self.plain = make_inputs(rows, model.channels, height, width, len(model.context_weights[0]), context_tokens,
                                 seed + 1)[1]

    def evaluate(self, handle):
        def model_call(x, timestep, options=None, **ignored):
            entry = handle.component.entry("alternate_entry")
            guided = entry(x, timestep, self.guide, self.repeat_value, None, None, dict(options, variant_keys=[0]))
            plain = entry(x, timestep, self.plain, self.repeat_value, None, None, dict(options, variant_keys=[1]))
            return plain + (guided - plain) * GUIDANCE
        return model_call


def make_inputs(rows=2, channels=2, height=3, width=5, context_width=3, context_tokens=2, seed=13):
    """An image, context tokens and the value repeated per row."""
    rng = random.Random(seed)

    def values(*dims):
        return Tensor(dims, [rng.gauss(0.0, 1.0) for _ in range(math.prod(dims))])

    return values(rows, channels, height, width), values(rows, context_tokens, context_width), 0.5
