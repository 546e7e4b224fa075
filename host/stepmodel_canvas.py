"""Stand-in host: the canvas model that the step routine of line 497 serves,
with real arithmetic on steptensor.Tensor.

A step takes a latent (rows, channels, 1, height, width), a step value per
row and context tokens (rows, tokens, context width), and optionally listed
inputs (latents of the same form) that are laid out on a canvas beside the
main one. Each latent becomes 2 x 2 patch tokens (rows, patches, channels *
4) with a position triple per token (index, row, column). The blocks
transform a main stream and a context stream together; the output stage
maps the main tokens back to patches, which the routine reassembles into
the latent's shape."""
import math
import random

from steptensor import Tensor

POSITION_CHANNELS = 3  # a position triple: index, row, column


def _weights(rng, rows, cols, scale):
    return [[rng.uniform(-scale, scale) for _ in range(cols)] for _ in range(rows)]


def patch_tokens(latent):
    """(rows, channels, 1, height, width), padded to even extents, as 2 x 2
    patches (rows, patches, channels * 4); also the padded shape."""
    rows, channels, frames, height, width = latent.dims
    pad_h, pad_w = height % 2, width % 2
    if pad_h or pad_w:
        data = []
        for r in range(rows * channels * frames):
            plane = latent.data[r * height * width:(r + 1) * height * width]
            for i in range(height + pad_h):
                row = plane[i * width:(i + 1) * width] if i < height else [0.0] * width
                data += row + [0.0] * pad_w
        height, width = height + pad_h, width + pad_w
        latent = Tensor((rows, channels, frames, height, width), data, latent.kind, latent.placement)
    h, w = height // 2, width // 2
    tokens = latent.reshape(rows, channels, h, 2, w, 2).permute(0, 2, 4, 1, 3, 5).reshape(rows, h * w, channels * 4)
    return tokens, (rows, channels, frames, height, width)


class JointBlock:
    """One block over both streams; returns (context stream, main stream)."""

    def __init__(self, rng, width):
        self.main_weights = _weights(rng, width, width, 0.6)
        self.context_weights = _weights(rng, width, width, 0.6)
        self.calls = 0
        self.seen = None

    def __call__(self, main_input=None, context_input=None, adapter_payload=None, modulation_vector=None,
                 position_input=None):
        self.calls += 1
        self.seen = {"adapter_payload": adapter_payload, "position_input": position_input}
        rows, width = modulation_vector.dims
        u = (main_input.project(self.main_weights) + modulation_vector.reshape(rows, 1, width)
             + context_input.mean_axis(1) + position_input.mean() * 0.1)
        if adapter_payload is not None:
            u = u + adapter_payload
        main = main_input + u.apply(math.tanh) * 0.25
        mixed = context_input.project(self.context_weights) + main_input.mean_axis(1)
        context = context_input + mixed.apply(math.tanh) * 0.25
        return context, main


class CanvasModel:
    """The model object `step_routine_497` is bound to."""

    cell_size = 2

    def __init__(self, seed=7, channels=1, width=4, context_width=3, depth=3):
        rng = random.Random(seed)
        self.channels, self.width = channels, width
        self.main_in = _weights(rng, width, channels * 4, 0.7)
        self.context_in = _weights(rng, width, context_width, 0.7)
        self.position_weights = _weights(rng, width, POSITION_CHANNELS, 0.3)
        self.step_weights = _weights(rng, width, 2, 0.7)
        self.head = _weights(rng, channels * 4, width, 0.7)
        self.stream_blocks = [JointBlock(rng, width) for _ in range(depth)]
        self.prepared = []  # the keywords of each prepare_inputs call
        self.modulation_factors = []  # the factor given to each modulation_builder call, or ()

    @property
    def block_calls(self):
        return sum(block.calls for block in self.stream_blocks)

    def prepare_inputs(self, latent, indexed=0, row_offset=0, column_offset=0):
        self.prepared.append((indexed, row_offset, column_offset))
        tokens, shape = patch_tokens(latent)
        rows, _, _, height, width = shape
        ids = [[float(indexed), float(i + row_offset // 2), float(j + column_offset // 2)]
               for i in range(height // 2) for j in range(width // 2)]
        flat = [v for _ in range(rows) for triple in ids for v in triple]
        positions = Tensor((rows, len(ids), POSITION_CHANNELS), flat)
        return tokens, positions, shape

    def main_layer(self, tokens):
        return tokens.project(self.main_in)

    def context_prepare(self, context):
        return context * 1.0

    def context_projection(self, context):
        return context.project(self.context_in)

    def position_layer(self, positions):
        return positions.project(self.position_weights).apply(math.sin)

    def modulation_builder(self, step_value, *rest):
        """(rows, width) from the step values, an optional factor and the main stream."""
        main = rest[-1]
        self.modulation_factors.append(rest[:-1])
        factor = rest[0] if len(rest) == 2 else 0.0
        features = Tensor((len(step_value.data), 2),
                          [v for t in step_value.data for v in (math.sin(t + factor * 1e-4), math.cos(t))])
        rows = main.dims[0]
        return features.project(self.step_weights) + main.mean_axis(1).reshape(rows, self.width) * 0.1

    def output_stage(self, main, modulation):
        rows, width = modulation.dims
        return (main * (modulation.reshape(rows, 1, width) * 0.1 + 1.0)).project(self.head)

    def finish_output(self, output):
        return output * 1.0


def make_inputs(rows=1, channels=1, height=4, width=4, tokens=2, context_width=3, seed=13):
    rng = random.Random(seed)

    def values(*dims):
        return Tensor(dims, [rng.gauss(0.0, 1.0) for _ in range(math.prod(dims))])

    return {"latent": values(rows, channels, 1, height, width), "context": values(rows, tokens, context_width),
            "steps": Tensor((rows,), [0.5] * rows)}


class CanvasInputs:
    """The inputs of a sampling run of the canvas model."""

    def __init__(self, seed=13):
        values = make_inputs(seed=seed)
        self.main, self.context = values["latent"], values["context"]

    def evaluate(self, handle):
        """The host's model call: the component's entry for the canvas kinds."""
        def model_call(x, timestep, options=None, **ignored):
            return handle.component.entry("alternate_entry")(x, timestep, self.context, options=options)
        return model_call
