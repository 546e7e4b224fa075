"""Stand-in host: the two-stream model that the step routine of line 844
serves, with real arithmetic on steptensor.Tensor.

A step takes a main stream (rows, tokens, channels), an auxiliary stream
(rows, tokens, width) and a step value per row. The model projects the main
stream to its width, runs its stream blocks over both streams, joins them
(auxiliary tokens first), runs its joint blocks over the joined stream and
maps the main tokens back to the channels. Each sampling step calls the
model twice (two interleaved series of calls, told apart by `call_index`):
the cache keeps one state per series."""
import math
import random

import multitensor
import stepencoding
from steptensor import Tensor

FIRST_CODE_WIDTH = 6   # the widths at which the step value is encoded
SECOND_CODE_WIDTH = 4
REFERENCE_STEP = 344   # the fixed step encoded beside the real one
ROLES = ("main", "aux", "joint", "output")


def _weights(rng, rows, cols, scale):
    return [[rng.uniform(-scale, scale) for _ in range(cols)] for _ in range(rows)]


def _rows_of(vector):
    """(rows, width) as (rows, 1, width), to broadcast over tokens."""
    rows, width = vector.dims
    return vector.reshape(rows, 1, width)


class StreamBlock:
    """A block of the first pass: both streams get a bounded update from
    themselves, their conditioning, the step context and the other stream."""

    def __init__(self, rng, width):
        self.main_weights = _weights(rng, width, width, 0.6)
        self.aux_weights = _weights(rng, width, width, 0.6)
        self.calls = 0

    def __call__(self, main_states=None, aux_states=None, conditioning=None, position_embedding=None,
                 block_options=None):
        self.calls += 1
        main_shift, aux_shift = conditioning
        m = main_states.project(self.main_weights) + _rows_of(main_shift + position_embedding)
        a = aux_states.project(self.aux_weights) + _rows_of(aux_shift)
        mixed = m.mean_axis(1) * 0.5 + a.mean_axis(1) * 0.5
        return (main_states + (m + mixed).apply(math.tanh) * 0.25,
                aux_states + (a + mixed).apply(math.tanh) * 0.25)


class JointBlock:
    """A block of the second pass over the joined stream."""

    def __init__(self, rng, width):
        self.weights = _weights(rng, width, width, 0.6)
        self.calls = 0

    def __call__(self, hidden, conditioning=None, position_embedding=None, block_options=None):
        self.calls += 1
        u = hidden.project(self.weights) + _rows_of(conditioning + position_embedding)
        return hidden + (u + u.mean_axis(1) * 0.5).apply(math.tanh) * 0.25


class TwinStreamModel:
    """The model object step_routine_844 is bound to."""

    def __init__(self, seed=3, channels=3, width=4, stream_depth=3, joint_depth=2):
        rng = random.Random(seed)
        self.channels, self.width = channels, width
        features = FIRST_CODE_WIDTH + 2 * SECOND_CODE_WIDTH
        self.input_weights = _weights(rng, width, channels, 0.8)
        self.step_weights = _weights(rng, width, FIRST_CODE_WIDTH + SECOND_CODE_WIDTH, 0.7)
        self.role_weights = {role: _weights(rng, width, features, 0.7) for role in ROLES}
        self.head = _weights(rng, channels, width, 0.8)
        self.stream_blocks = [StreamBlock(rng, width) for _ in range(stream_depth)]
        self.joint_blocks = [JointBlock(rng, width) for _ in range(joint_depth)]
        self.skipped_blocks = set()
        self.skipped_joint_blocks = set()
        self.call_index = 0

    @property
    def block_calls(self):
        return sum(block.calls for block in self.stream_blocks + self.joint_blocks)

    # ----- the pieces of a step -----
    def prepare_input(self, main_states):
        return main_states.project(self.input_weights)

    def prepare_steps(self, step_codes):
        return step_codes.project(self.step_weights).apply(math.tanh)

    def conditioning_for(self, step_features, role, block_index=None):
        shift = 0.0 if block_index is None else 0.05 * block_index
        return (step_features.project(self.role_weights[role]) + shift).apply(math.tanh)

    def finish_output(self, hidden, conditioning=None):
        return (hidden * (_rows_of(conditioning) * 0.1 + 1.0)).project(self.head)

    def step_features(self, step_value, kind):
        """What the conditioning is made from, and the blocks' step context."""
        def encoded(value, width):
            return stepencoding.encode_value(value, width).converted(kind)
        first = encoded(step_value, FIRST_CODE_WIDTH)
        second = encoded(step_value, SECOND_CODE_WIDTH)
        reference = encoded(multitensor.filled_like(step_value, REFERENCE_STEP), SECOND_CODE_WIDTH)
        features = multitensor.join([first, multitensor.join([reference, second])])
        return features, self.prepare_steps(multitensor.join((first, second)))

    def plain_forward(self, main_states, main_positions, aux_states, aux_positions, step_value, extra_value=None,
                      block_additions=None, options=None, block_options=None, **ignored):
        """The step without any cache: the reference of the cached routine."""
        main = self.prepare_input(main_states)
        features, context = self.step_features(step_value, main.kind)
        aux = aux_states
        additions = {} if block_additions is None else block_additions
        for index, block in enumerate(self.stream_blocks):
            if index in self.skipped_blocks:
                continue
            pair = (self.conditioning_for(features, ROLES[0], block_index=index),
                    self.conditioning_for(features, ROLES[1], block_index=index))
            main, aux = block(main_states=main, aux_states=aux, conditioning=pair, position_embedding=context,
                              block_options=block_options)
            extra = additions.get("paired_additions", [])
            if index < len(extra) and extra[index] is not None:
                main = main + extra[index]
        joined = multitensor.join((aux, main), 1)
        for index, block in enumerate(self.joint_blocks):
            if index in self.skipped_joint_blocks:
                continue
            joined = block(joined, conditioning=self.conditioning_for(features, ROLES[2], block_index=index),
                           position_embedding=context, block_options=block_options)
            extra = additions.get("single_additions", [])
            if index < len(extra) and extra[index] is not None:
                joined[:, aux.dims[1]:, ...] = joined[:, aux.dims[1]:, ...] + extra[index]
        self.call_index += 1
        return self.finish_output(joined[:, aux.dims[1]:, ...], conditioning=self.conditioning_for(features, ROLES[3]))


GUIDANCE = 1.5  # how far a guided step goes past its unguided half


class TwinStreamInputs:
    """The inputs of a sampling run of the two-stream model: each step
    evaluates the model twice, with a guiding and a plain auxiliary stream,
    so that even and odd call indices are the two halves of a guided pair."""

    def __init__(self, model, rows=2, main_tokens=5, aux_tokens=3, seed=11):
        self.main, self.main_positions, self.guide, self.aux_positions = make_inputs(
            rows, model.channels, model.width, main_tokens, aux_tokens, seed)
        self.plain = make_inputs(rows, model.channels, model.width, main_tokens, aux_tokens, seed + 1)[2]

    def evaluate(self, handle):
        """The host's model call: the component's entry for the kind, twice.
        A run counts its calls from 0."""
        handle.model.call_index = 0

        def model_call(x, timestep, options=None, **ignored):
            entry = handle.component.entry("primary_entry")
            guided = entry(x, self.main_positions, self.guide, self.aux_positions, timestep, None, None, options)
            plain = entry(x, self.main_positions, self.plain, self.aux_positions, timestep, None, None, options)
            return plain + (guided - plain) * GUIDANCE
        return model_call


def make_inputs(rows=2, channels=3, width=4, main_tokens=5, aux_tokens=3, seed=11):
    """A main stream, an auxiliary stream and their (unused) positions."""
    rng = random.Random(seed)

    def values(*dims):
        return Tensor(dims, [rng.gauss(0.0, 1.0) for _ in range(math.prod(dims))])

    main = values(rows, main_tokens, channels)
    aux = values(rows, aux_tokens, width)
    return main, values(rows, main_tokens, 2), aux, values(rows, aux_tokens, 2)
