"""Stand-in host of the multi-variant step cache: two small model objects
(one for the primary routine, a two-stream model over token sequences; one
for the secondary routine, whose main stream is a grid of cells of a
five-axis input), the component and model handle the set-up works on, and a
sampling loop that calls the installed per-step function. All of it is real
arithmetic on steptensor.Tensor, so cached and uncached runs can be
compared value by value."""
import math
import random
import types

import multitensor
import stepencoding
from steptensor import Tensor

OPTIONS_KEY = "options"
ENCODING_SIZE = 8  # the width the cache module encodes step values with


def _weights(rng, rows, cols, scale):
    return [[rng.uniform(-scale, scale) for _ in range(cols)] for _ in range(rows)]


def _vector(rng, width, scale):
    return Tensor((width,), [rng.uniform(-scale, scale) for _ in range(width)])


class Projection:
    """The last axis mapped through a weight matrix."""

    def __init__(self, rng, width_out, width_in, scale=0.7):
        self.weights = _weights(rng, width_out, width_in, scale)
        self.calls = 0

    def __call__(self, x):
        self.calls += 1
        return x.project(self.weights)


class PositionEmbedder:
    """Positions (rows, tokens, 3) as features (rows, tokens, width)."""

    def __init__(self, rng, width):
        self.weights = _weights(rng, width, 3, 0.4)

    def __call__(self, positions):
        return positions.project(self.weights).apply(math.sin)


def _rows_vector(conditioning):
    """The conditioning as one vector per row: (rows, width), a stacked
    conditioning (rows, k, width) averaged over its k parts."""
    if conditioning.rank == 3:
        rows, _, width = conditioning.dims
        return conditioning.mean_axis(1).reshape(rows, width)
    return conditioning


class PairedBlock:
    """A block over two streams: each stream gets an update from itself, the
    conditioning, the other stream's mean and its positions."""

    def __init__(self, rng, width, main_first):
        self.main_weights = _weights(rng, width, width, 0.6)
        self.aux_weights = _weights(rng, width, width, 0.6)
        self.gate = _vector(rng, width, 0.5)
        self.position = _vector(rng, width, 0.3)
        self.main_first = main_first  # where the main stream's positions stand
        self.calls = 0

    def run(self, main_states, aux_states, conditioning, position_embedding):
        self.calls += 1
        vector = _rows_vector(conditioning)
        rows, width = vector.dims
        cond = vector.reshape(rows, 1, width) * self.gate
        main_in = main_states.project(self.main_weights) + cond + aux_states.mean_axis(1) * 0.3
        aux_in = aux_states.project(self.aux_weights) + cond + main_states.mean_axis(1) * 0.3
        if position_embedding is not None:
            split = main_states.dims[1] if self.main_first else aux_states.dims[1]
            first, second = position_embedding[:, :split], position_embedding[:, split:]
            main_pe, aux_pe = (first, second) if self.main_first else (second, first)
            main_in = main_in + main_pe * self.position
            aux_in = aux_in + aux_pe * self.position
        return main_states + main_in.apply(math.tanh) * 0.25, aux_states + aux_in.apply(math.tanh) * 0.25


class PrimaryPairedBlock(PairedBlock):
    def __call__(self, main_states, aux_states, conditioning, position_embedding, block_options):
        return self.run(main_states, aux_states, conditioning, position_embedding)


class SecondaryPairedBlock(PairedBlock):
    def __call__(self, main_states, aux_states, conditioning, position_embedding, block_options,
                 paired_extra_first, paired_extra_second):
        return self.run(main_states, aux_states, conditioning, position_embedding)


class SingleBlock:
    """A block over one (joined) stream."""

    def __init__(self, rng, width):
        self.weights = _weights(rng, width, width, 0.6)
        self.gate = _vector(rng, width, 0.5)
        self.position = _vector(rng, width, 0.3)
        self.calls = 0

    def run(self, x, conditioning, position_embedding):
        self.calls += 1
        vector = _rows_vector(conditioning)
        rows, width = vector.dims
        u = x.project(self.weights) + vector.reshape(rows, 1, width) * self.gate
        if position_embedding is not None:
            u = u + position_embedding * self.position
        return x + u.apply(math.tanh) * 0.25


class PrimarySingleBlock(SingleBlock):
    def __call__(self, x, conditioning, position_embedding, block_options):
        return self.run(x, conditioning, position_embedding)


class SecondarySingleBlock(SingleBlock):
    def __call__(self, x, conditioning, position_embedding, block_options, single_extra):
        return self.run(x, conditioning, position_embedding)


class _Model:
    def _common(self, rng, width, encoding, vector_width, context_width):
        self.width = width
        self.context_width = context_width
        self.step_projection = Projection(rng, width, encoding)
        self.extra_projection = Projection(rng, width, encoding)
        self.vector_projection = Projection(rng, width, vector_width)
        self.aux_projection_weights = Projection(rng, width, context_width)
        self.position_embedder = PositionEmbedder(rng, width)
        self.settings = types.SimpleNamespace(uses_extra_value=False, vector_width=vector_width)

    @property
    def block_calls(self):
        return sum(b.calls for b in self.paired_blocks) + sum(b.calls for b in self.single_blocks)


class PrimaryModel(_Model):
    """The model object of cached_forward_primary: a main stream of tokens
    (rows, tokens, channels) and a context stream, paired blocks over both,
    single blocks over their join (context first)."""

    def __init__(self, seed=1, channels=3, width=6, context_width=4, vector_width=3, encoding=8,
                 paired=2, single=2):
        rng = random.Random(seed)
        self._common(rng, width, encoding, vector_width, context_width)
        self.channels = channels
        self.main_projection = Projection(rng, width, channels)
        self.head = _weights(rng, channels, width, 0.8)
        self.paired_blocks = [PrimaryPairedBlock(rng, width, main_first=False) for _ in range(paired)]
        self.single_blocks = [PrimarySingleBlock(rng, width) for _ in range(single)]
        self.block_hooks = {}
        self.paired_hook_interval = 1
        self.single_hook_interval = 1
        self.hook_state = []

    def aux_projection(self, aux_states):
        return self.aux_projection_weights(aux_states)

    def output_projection(self, main_states, conditioning):
        rows, width = conditioning.dims
        return (main_states * (conditioning.reshape(rows, 1, width) * 0.1 + 1.0)).project(self.head)

    def plain_forward(self, main_states, main_positions, aux_states, aux_positions, step_value, vector_input,
                      extra_value=None, block_additions=None, options=None, block_options=None, **ignored):
        """The step without any cache: the reference of the cached routine."""
        main = self.main_projection(main_states)
        code = stepencoding.encode_value(step_value, ENCODING_SIZE).converted(main.kind)
        conditioning = self.step_projection(code)
        if self.settings.uses_extra_value:
            extra = stepencoding.encode_value(extra_value, ENCODING_SIZE).converted(main.kind)
            conditioning = conditioning + self.extra_projection(extra)
        conditioning = conditioning + self.vector_projection(vector_input[:, :self.settings.vector_width])
        aux = self.aux_projection(aux_states)
        pe = None
        if main_positions is not None:
            pe = self.position_embedder(multitensor.join((aux_positions, main_positions), axis=1))
        for block in self.paired_blocks:
            main, aux = block(main, aux, conditioning, pe, block_options)
        joined = multitensor.join((aux, main), 1)
        for block in self.single_blocks:
            joined = block(joined, conditioning, pe, block_options)
        main = joined[:, aux.dims[1]:, ...]
        return self.output_projection(main, conditioning)


class SecondaryModel(_Model):
    """The model object of cached_forward_secondary: a five-axis input
    (rows, channels, frames, height, width) cut into cells of tile_extents,
    a context stream with an optional mask, paired blocks over both streams
    and single blocks over their join (main first)."""

    def __init__(self, seed=2, channels=2, width=6, context_width=4, vector_width=3, encoding=8,
                 tiles=(1, 2, 2), paired=2, single=2):
        rng = random.Random(seed)
        self._common(rng, width, encoding, vector_width, context_width)
        self.tile_extents = list(tiles)
        self.output_channels = channels
        cell = channels * math.prod(tiles)
        self.cell_projection = Projection(rng, width, cell)
        self.head = _weights(rng, cell, width, 0.8)
        self.paired_blocks = [SecondaryPairedBlock(rng, width, main_first=True) for _ in range(paired)]
        self.single_blocks = [SecondarySingleBlock(rng, width) for _ in range(single)]
        self.masks_seen = []
        self.extras_seen = []

    def cells(self, x):
        """(rows, C, T, H, W) as (rows, cells, C * tile volume)."""
        rows, c, t, h, w = x.dims
        pt, ph, pw = self.tile_extents
        grid = x.reshape(rows, c, t // pt, pt, h // ph, ph, w // pw, pw).permute(0, 2, 4, 6, 1, 3, 5, 7)
        return grid.reshape(rows, (t // pt) * (h // ph) * (w // pw), c * pt * ph * pw)

    def main_projection(self, x):
        return self.cell_projection(self.cells(x))

    def main_positions(self, x):
        """The (frame, row, column) of every cell of an input, as floats."""
        rows, _, t, h, w = x.dims
        pt, ph, pw = self.tile_extents
        ids = [[float(i), float(j), float(k)] for i in range(t // pt) for j in range(h // ph) for k in range(w // pw)]
        return Tensor((rows, len(ids), 3), [v for _ in range(rows) for triple in ids for v in triple])

    def aux_projection(self, aux_states, step_value, aux_mask):
        self.masks_seen.append(aux_mask)
        return self.aux_projection_weights(aux_states)

    def output_projection(self, main_states, conditioning, single_extra=None):
        self.extras_seen.append(single_extra)
        vector = _rows_vector(conditioning)
        rows, width = vector.dims
        return (main_states * (vector.reshape(rows, 1, width) * 0.1 + 1.0)).project(self.head)

    def uncells(self, cells, extents):
        """The inverse of cells(): (rows, cells, C * tile volume) laid out as
        (rows, C, T, H, W) of the input's extents."""
        rows, c, t, h, w = extents
        pt, ph, pw = self.tile_extents
        grid = cells.reshape(rows, t // pt, h // ph, w // pw, c, pt, ph, pw).permute(0, 4, 1, 5, 2, 6, 3, 7)
        return grid.reshape(rows, c, t, h, w)

    def plain_forward(self, main_states, main_positions, aux_states, aux_positions, aux_mask, step_value,
                      vector_input, spare_input_9=None, spare_input_10=None, extra_value=None, *unused,
                      options=None, **ignored):
        """The step without any cache, for an input without a prefix or a
        second step value: the reference of the cached routine."""
        main = self.main_projection(main_states)
        conditioning = self.step_projection(stepencoding.encode_value(step_value, ENCODING_SIZE).converted(main.kind))
        conditioning = conditioning + self.vector_projection(vector_input[:, :self.settings.vector_width])
        if self.settings.uses_extra_value and extra_value is not None:
            extra = stepencoding.encode_value(extra_value, ENCODING_SIZE).converted(main.kind)
            conditioning = conditioning + self.extra_projection(extra)
        aux = self.aux_projection(aux_states, step_value, aux_mask)
        pe = self.position_embedder(multitensor.join((main_positions, aux_positions), axis=1))
        tokens = main.dims[1]
        for block in self.paired_blocks:
            main, aux = block(main, aux, conditioning, pe, None, None, None)
        joined = multitensor.join((main, aux), 1)
        for block in self.single_blocks:
            joined = block(joined, conditioning, pe, None, None)
        out = self.output_projection(joined[:, :tokens], conditioning)
        return self.uncells(out, main_states.dims)


# ----- what the set-up works on -----
class Component:
    """The part of the model that the set-up overrides: the model object the
    routines are bound to, and the entries that active overrides put in
    place of its own forward step."""

    def __init__(self, model):
        self.bind_target = model
        self.active_entries = []

    def entry(self, keyword):
        for entries in reversed(self.active_entries):
            if keyword in entries:
                return entries[keyword]
        return self.bind_target.plain_forward


class ModelHandle:
    """The host's handle of a model: its settings (the options the cache
    reads under "options"), its component and its per-step function."""

    def __init__(self, model):
        self.component = Component(model)
        self.handle_settings = {}
        self.step_function = None
        self.fetched = []

    @property
    def model(self):
        return self.component.bind_target

    @property
    def options(self):
        return self.handle_settings.setdefault(OPTIONS_KEY, {})

    def fetch_component(self, key):
        self.fetched.append(key)
        return self.component

    def install_step_function(self, function):
        self.step_function = function


def cache_config(model_kind, cache_percent):
    return types.SimpleNamespace(model_kind=model_kind, cache_percent=cache_percent)


def schedule_of(steps):
    """Noise levels from 1 to 0 in `steps` steps (steps + 1 entries)."""
    return Tensor((steps + 1,), [1.0 - i / steps for i in range(steps + 1)])


def _values(rng, *dims):
    return Tensor(dims, [rng.gauss(0.0, 1.0) for _ in range(math.prod(dims))])


def _grid_positions(rows, tokens):
    ids = [[0.0, float(i // 4), float(i % 4)] for i in range(tokens)]
    return Tensor((rows, tokens, 3), [v for _ in range(rows) for triple in ids for v in triple])


class PrimaryInputs:
    """The inputs of a sampling run of the primary model."""

    def __init__(self, model, rows=2, tokens=6, context_tokens=3, seed=7):
        rng = random.Random(seed)
        self.main = _values(rng, rows, tokens, model.channels)
        self.main_positions = _grid_positions(rows, tokens)
        self.context = _values(rng, rows, context_tokens, model.context_width)
        self.context_positions = Tensor((rows, context_tokens, 3), [0.0] * (rows * context_tokens * 3))
        self.vector = _values(rng, rows, model.settings.vector_width + 2)

    def evaluate(self, handle):
        """The host's model call: the component's entry for the primary kinds."""
        def model_call(x, timestep, options=None, **ignored):
            entry = handle.component.entry("primary_entry")
            return entry(x, self.main_positions, self.context, self.context_positions, timestep, self.vector,
                         None, None, options)
        return model_call


class SecondaryInputs:
    """The inputs of a sampling run of the secondary model."""

    def __init__(self, model, rows=1, frames=1, height=4, width=4, context_tokens=3, seed=9):
        rng = random.Random(seed)
        self.main = _values(rng, rows, model.output_channels, frames, height, width)
        self.main_positions = model.main_positions(self.main)
        self.context = _values(rng, rows, context_tokens, model.context_width)
        self.context_positions = Tensor((rows, context_tokens, 3), [0.0] * (rows * context_tokens * 3))
        self.vector = _values(rng, rows, model.settings.vector_width + 2)

    def evaluate(self, handle):
        def model_call(x, timestep, options=None, **ignored):
            entry = handle.component.entry("primary_entry")
            return entry(x, self.main_positions, self.context, self.context_positions, None, timestep,
                         self.vector, options=options)
        return model_call


def sample(handle, inputs, schedule, on_step=None):
    """Euler steps over the schedule. Each model call goes through the
    installed per-step function when there is one, else straight to the
    model. on_step(index, block_calls) is told after each step how many
    block calls it made."""
    options = handle.options
    options["step_schedule"] = schedule
    model_call = inputs.evaluate(handle)
    x = inputs.main
    rows = x.dims[0]
    for i in range(len(schedule) - 1):
        level, following = schedule[i], schedule[i + 1]
        timestep = Tensor((rows,), [level] * rows)
        keywords = {"options": options}
        calls = handle.model.block_calls
        if handle.step_function is None:
            velocity = model_call(x, timestep, **keywords)
        else:
            velocity = handle.step_function(model_call, {"paired_additions": x, "schedule_value": timestep,
                                                         "model_keywords": keywords, "pass_kinds": [0, 1]})
        x = x + velocity * (following - level)
        if on_step is not None:
            on_step(i, handle.model.block_calls - calls)
    return x
