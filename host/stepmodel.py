"""Stand-in host: a small diffusion-transformer model object, its holder
and a sampling loop, all real arithmetic on steptensor.Tensor.

The model takes a latent of shape (rows, channels, height, width), a
timestep per row, a pooled vector per row and three text parts (rows,
tokens, text width). Its step turns the latent into image tokens, joins
them with the text tokens, runs its blocks over the joined stream and maps
the image tokens back to a latent-shaped velocity."""
import math
import random
import types

import steparray
import stepops.tokens
from steptensor import Tensor

OPTIONS_KEY = "step_options"


def _weights(rng, rows, cols, scale):
    return [[rng.uniform(-scale, scale) for _ in range(cols)] for _ in range(rows)]


class StepSource:
    """The input scale of each noise level."""

    def input_scale(self, timestep):
        return Tensor(timestep.dims, [1.0 / math.sqrt(t * t + 1.0) for t in timestep.data],
                      timestep.kind, timestep.placement)


class Block:
    """One transformer block: returns the update it makes to the stream."""

    def __init__(self, rng, width):
        self.weights = _weights(rng, width, width, 0.6)
        self.gate = Tensor((width,), [rng.uniform(-0.5, 0.5) for _ in range(width)])
        self.position = Tensor((width,), [rng.uniform(-0.3, 0.3) for _ in range(width)])
        self.calls = 0

    def __call__(self, tokens, vector, positions):
        self.calls += 1
        rows, width = vector.dims
        u = tokens.project(self.weights) + vector.reshape(rows, 1, width) * self.gate + positions * self.position
        return (u + u.mean_axis(1) * 0.5).apply(math.tanh) * 0.25


class ContextParts:
    """The text conditioning: a list of parts, each (rows, tokens, width)."""

    def __init__(self, parts):
        self.parts = list(parts)

    def make_range(self, stride, offset):
        return self.parts[offset::stride]


class StepModel:
    """The model object the cached forward step is bound to."""

    def __init__(self, seed=1, channels=2, width=6, text_width=4, vector_width=3, time_width=4, depth=4):
        rng = random.Random(seed)
        self.channels, self.width = channels, width
        self.step_source = StepSource()
        self.input_config = {"patch": 1}
        self.entry_indices = (0, 1, 2)
        self.entry_limit = None
        self.frequencies = [0.5 * (k + 1) for k in range(time_width // 2)]
        self.image_in = _weights(rng, width, channels, 0.8)
        self.time_weights = _weights(rng, width, time_width, 0.7)
        self.vector_weights = _weights(rng, width, vector_width, 0.7)
        self.text_in = _weights(rng, width, text_width, 0.7)
        self.position_weights = _weights(rng, width, 3, 0.4)
        self.head = _weights(rng, channels, width, 0.8)
        self.blocks = [Block(rng, width) for _ in range(depth)]
        self.step_weight = 1  # model calls per sampling step
        self.forward_step = self.forward  # replaced when a step cache is set up

    @property
    def block_calls(self):
        return sum(block.calls for block in self.blocks)

    # ----- the pieces of a step -----
    def time_features(self, timestep, kind, placement):
        data = []
        for t in timestep.data:
            for f in self.frequencies:
                data += [math.sin(t * f), math.cos(t * f)]
        return Tensor((len(timestep), 2 * len(self.frequencies)), data, kind, placement)

    def time_in(self, features, kind):
        return features.project(self.time_weights).apply(math.tanh)

    def vector_in(self, vector):
        return 0.0 if vector is None else vector.project(self.vector_weights)

    def prepare_inputs(self, latent, config, side):
        rows, channels, height, width = latent.dims
        tokens = latent.permute(0, 2, 3, 1).reshape(rows, height * width, channels)
        return tokens.project(self.image_in), side, [(height, width)]

    def embed(self, tokens):
        return tokens.apply(math.tanh)

    def finish_inputs(self, ids):
        return ids.project(self.position_weights).apply(math.sin)

    def context_in(self, text):
        return text.project(self.text_in)

    def final_layer(self, tokens, vector):
        rows, width = vector.dims
        return (tokens * (vector.reshape(rows, 1, width) * 0.1 + 1.0)).project(self.head)

    def to_latent(self, tokens, height, width):
        rows = tokens.dims[0]
        return tokens.reshape(rows, height, width, self.channels).permute(0, 3, 1, 2)

    # ----- the whole step without a cache -----
    def forward(self, latent, timestep, vector=None, guidance=None, context=None, concat=None,
                reserved=None, options=None):
        rows, _, height, width = latent.dims
        h = stepops.tokens.precondition(self.step_source, (latent, timestep))
        vec = self.time_in(self.time_features(timestep, h.kind, h.placement), h.kind) + self.vector_in(vector)
        h, _, _ = self.prepare_inputs(h, self.input_config, None)
        parts = [context.make_range(1, 0)[k] for k in self.entry_indices]
        text_tokens = sum(p.dims[1] for p in parts)
        image_ids = [[0.0, float(i), float(j)] for i in range(height) for j in range(width)]
        ids = [image_ids + [[0.0, 0.0, 0.0]] * text_tokens for _ in range(rows)]
        positions = self.finish_inputs(Tensor((rows, height * width + text_tokens, 3),
                                              [v for row in ids for triple in row for v in triple]))
        stream = steparray.join([h, self.context_in(steparray.join(parts, join_axis=1))], join_axis=1)
        for block in self.blocks:
            stream = stream + block(stream, vec, positions)
        h = stream[:, :height * width]
        return self.to_latent(self.final_layer(h, vec), height, width)


class ModelHolder:
    """What the host hands to the step-cache set-up: the model object, its
    settings (one option mapping per name) and the patches applied."""

    def __init__(self, model, cache_blocks=(0, 1)):
        self.model = model
        self.patches = []
        self.cache_settings = {OPTIONS_KEY: {"cache_config": {}, "cache_blocks": list(cache_blocks),
                                             "measure_stride": 1}}

    @property
    def options(self):
        return self.cache_settings[OPTIONS_KEY]

    def prepare(self, tag):
        self.patches.append(tag)
        return self

    def set_forward(self, function):
        self.model.forward_step = types.MethodType(function, self.model)

    def apply_model(self, latent, timestep, vector=None, context=None, step_options=None):
        return self.model.forward_step(latent, timestep, vector, None, context, None, None, step_options)


def make_inputs(rows=2, channels=2, height=3, width=3, text_width=4, vector_width=3, tokens=(2, 1, 3), seed=7):
    """A latent, a pooled vector and text parts for a sampling run."""
    rng = random.Random(seed)

    def values(*dims):
        return Tensor(dims, [rng.gauss(0.0, 1.0) for _ in range(math.prod(dims))])

    latent = values(rows, channels, height, width)
    vector = values(rows, vector_width)
    parts = ContextParts([values(rows, n, text_width) for n in tokens])
    return latent, vector, parts


def schedule_of(steps):
    """Noise levels from 1 to 0 in `steps` steps (steps + 1 entries)."""
    return Tensor((steps + 1,), [1.0 - i / steps for i in range(steps + 1)])


def sample(holder, latent, vector, context, schedule, wrapper=None, on_step=None):
    """Euler steps of the model's velocity over the schedule. With a
    wrapper, each model call goes through it. on_step(index, block_calls)
    is told after each step how many block calls it made."""
    holder.options["sample_schedule"] = schedule
    x = latent
    rows = len(latent)
    for i in range(len(schedule) - 1):
        level, following = schedule[i], schedule[i + 1]
        timestep = Tensor((rows,), [level] * rows)
        cond = {"vector": vector, "context": context, OPTIONS_KEY: holder.options}
        calls = holder.model.block_calls
        if wrapper is None:
            velocity = holder.apply_model(x, timestep, **cond)
        else:
            velocity = wrapper(holder.apply_model, {"input": x, "timestep": timestep, "c": cond})
        x = x + velocity * (following - level)
        if on_step is not None:
            on_step(i, holder.model.block_calls - calls)
    return x
