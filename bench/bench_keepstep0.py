"""cached_forward_step against the same routine written in plain Python over
the same stand-in model, per step, on the compute path and on the reuse
path; then the demonstration's cached against uncached wall time. Prints
ratios (lower is better)."""
import time
import types

import timing

timing.use_built_modules()

import keepstep0  # noqa: E402
import steparray  # noqa: E402
import stepmodel  # noqa: E402
import stepops.tokens  # noqa: E402
from stepinterrupt import interrupts  # noqa: E402
from stepmask import prepare_mask  # noqa: E402


def compute_step_score(coefficients, x):
    result = steparray.make_accumulator(x)
    for i, c in enumerate(coefficients):
        result += c * x ** (len(coefficients) - 1 - i)
    return result


def new_cache_table():
    return {k: {"should_compute": True, "accumulated_change": 0, "previous_input": None,
                "stored_residual": None} for k in (0, 1)}


def plain_forward_step(self, latent, timestep, pooled=None, guidance=None, context=None, concat=None,
                       reserved=None, options={}):
    threshold = options.get("cache_threshold")
    coefficients = options.get("cache_coefficients")
    config = options.get("cache_config")
    block_list = options.get("cache_blocks")
    check_flags = options.get("cache_active", True)
    split_arg = options.get("measure_stride")
    rows, channels, height, width = latent.dims
    if concat is not None:
        latent = steparray.join([latent, concat], join_axis=1)
    h = stepops.tokens.precondition(self.step_source, (latent, timestep))
    batch = h.dims[0]
    kind = h.kind
    features = self.time_features(timestep, kind, h.placement)
    modulation = self.time_in(features, kind) + self.vector_in(pooled)
    h, side_input, grid_info = self.prepare_inputs(h, self.input_config, None)
    if side_input is None:
        grid_h, grid_w = grid_info[0]
        grid = steparray.create(grid_h, grid_w, 3, kind=h.kind)
        grid[..., 1] = grid[..., 1] + steparray.convert(grid_h, kind=h.kind)[:, None]
        grid[..., 2] = grid[..., 2] + steparray.convert(grid_w, kind=h.kind)[None, :]
        image_ids = prepare_mask(grid, 3, scale=batch)
    embedded = self.embed(h)
    context_parts = context.make_range(*(1, 0))
    parts = [context_parts[k] for k in self.entry_indices]
    if self.entry_limit is not None:
        limited_parts = []
        for counter, entry in enumerate(parts):
            limited = self.entry_limit[counter](entry)
            limited_parts.append(limited.expand(batch, -1, limited.extent[-1]))
        parts = limited_parts
    text_tokens = parts[-1].extent[1] + parts[-2].extent[1] + parts[0].extent[1]
    text_ids = steparray.create(batch, text_tokens, 3, kind=image_ids.kind, placement=image_ids.placement)
    positions = self.finish_inputs(steparray.combine((image_ids, text_ids), axis_flag=1))
    pieces = (modulation if "measure_vector" in config else embedded).partition(split_arg)
    if not hasattr(self, "cache_state"):
        self.cache_state = new_cache_table()

    def update_cache_state(state, value):
        if state["previous_input"] is not None:
            try:
                state["accumulated_change"] += compute_step_score(
                    coefficients, (value - state["previous_input"]).absolute().mean()
                    / state["previous_input"].absolute().mean())
                if state["accumulated_change"] < threshold:
                    state["should_compute"] = False
                else:
                    state["should_compute"] = True
                    state["accumulated_change"] = 0
            except Exception:
                state["should_compute"] = True
                state["accumulated_change"] = 0
        state["previous_input"] = value

    piece_len = int(len(embedded) / len(block_list))
    for block_index, block_key in enumerate(block_list):
        update_cache_state(self.cache_state[block_key],
                           pieces[block_index * piece_len:(block_index + 1) * piece_len])
    any_active = True
    if check_flags:
        any_active = False
        for block_key in block_list:
            any_active = any_active or self.cache_state[block_key]["should_compute"]
    if not any_active:
        # Reuse only when every record holds a residual.
        for block_key in block_list:
            if self.cache_state[block_key]["stored_residual"] is None:
                any_active = True
                break
    if not any_active:
        for block_index, block_key in enumerate(block_list):
            rows = slice(block_index * piece_len, (block_index + 1) * piece_len)
            h[rows] += self.cache_state[block_key]["stored_residual"]
    else:
        block_input = steparray.copy(h)
        replacements = options.get("block_replacements")
        text_stream = self.context_in(steparray.join(parts, join_axis=1))
        h = steparray.join([h, text_stream], join_axis=1)
        stream_len = h.dims[1]
        steparray.expect_length(text_stream.dims[1] + image_ids.dims[1], stream_len)
        for counter, block in enumerate(self.blocks):
            interrupts.check_interrupted()
            key = ("block", counter)
            if replacements is not None and key in replacements:
                update = replacements[key]({"tokens": h, "modulation": modulation, "positions": positions,
                                            "text_tokens": text_stream.dims[1], "block_index": counter},
                                           {"original_block": block})
            else:
                update = block(h, modulation, positions)
            h[:, :] += update
        h = h[:, :stream_len - text_stream.dims[1]]
        residual = h - block_input
        if piece_len == 0:
            raise ValueError("%d rows cannot be shared by %d cache blocks" % (len(residual), len(block_list)))
        for block_index, block_key in enumerate(block_list):
            rows = slice(block_index * piece_len, (block_index + 1) * piece_len)
            self.cache_state[block_key]["stored_residual"] = residual[rows]
    return self.to_latent(self.final_layer(h, modulation), height, width)


def step_case(reuse):
    """A tiny model (the routine's own work dominates) and a step call."""
    model = stepmodel.StepModel(channels=1, width=1, text_width=1, vector_width=1, time_width=2, depth=2)
    holder = stepmodel.ModelHolder(model)
    latent, vector, context = stepmodel.make_inputs(rows=2, channels=1, height=1, width=1, text_width=1,
                                                    vector_width=1, tokens=(1, 1, 1))
    timestep = stepmodel.Tensor((2,), [0.5, 0.5])
    options = dict(holder.options, cache_threshold=1e9 if reuse else 0.5, cache_coefficients=[1.0, 0.0],
                   cache_active=reuse)
    compiled = keepstep0.cached_forward_step.__get__(model)
    plain = types.MethodType(plain_forward_step, model)
    for fn in (compiled, plain):
        fn(latent, timestep, vector, None, context, None, None, options)
        if reuse:
            del model.cache_state
            fn(latent, timestep, vector, None, context, None, None, options)
    # Each side keeps its own cache table: the reuse path stays the reuse path.
    assert compiled(latent, timestep, vector, None, context, None, None, options).data == \
        plain(latent, timestep, vector, None, context, None, None, options).data
    return (lambda: compiled(latent, timestep, vector, None, context, None, None, options),
            lambda: plain(latent, timestep, vector, None, context, None, None, options))


def quick_step_case(reuse):
    """The step over host objects that return at once (bench/quickhost.py)."""
    import quickhost
    model = quickhost.QuickModel()
    q = model.q
    modules = quickhost.quick_modules()
    plain_globals = dict(globals(), **modules)
    plain_fn = types.FunctionType(plain_forward_step.__code__, plain_globals, None, plain_forward_step.__defaults__)
    plain_globals["compute_step_score"] = types.FunctionType(compute_step_score.__code__, plain_globals)
    # The change measure is 1.0 at every step: a threshold above it reuses.
    options = {"cache_threshold": 1e9 if reuse else -1.0, "cache_coefficients": [1.0, 0.0],
               "cache_config": {}, "cache_blocks": [0, 1],
               "cache_active": True, "measure_stride": 1}
    latent, context = quickhost.Quick(), quickhost.QuickContext(q)
    compiled = keepstep0.cached_forward_step.__get__(model)
    plain = types.MethodType(plain_fn, model)
    swapped = quickhost.Swapped(keepstep0, modules)
    with swapped:
        for fn in (compiled, plain):
            if hasattr(model, "cache_state"):
                del model.cache_state
            fn(latent, q, q, None, context, None, None, options)
            fn(latent, q, q, None, context, None, None, options)
    return (lambda: compiled(latent, q, q, None, context, None, None, options),
            lambda: plain(latent, q, q, None, context, None, None, options), swapped)


def instruction_cases():
    """(label, compiled call, plain call, calls, context) for bench/instructions.py:
    over objects that return at once, then over the stand-in host."""
    cases = []
    for path, reuse in (("compute path", False), ("reuse path", True)):
        compiled, plain, swapped = quick_step_case(reuse)
        cases.append(("cached_forward_step, " + path, compiled, plain, 1000, swapped))
    for path, reuse in (("compute path", False), ("reuse path", True)):
        compiled, plain = step_case(reuse)
        cases.append(("cached_forward_step, %s, stand-in host" % path, compiled, plain, 40, None))
    return cases


def demo_ratio(steps=24):
    import demo_sampling
    inputs = stepmodel.make_inputs(rows=2, channels=3, height=4, width=4, text_width=6, vector_width=4,
                                   tokens=(3, 2, 4), seed=101)
    schedule = stepmodel.schedule_of(steps)
    best = [float("inf"), float("inf")]
    for _ in range(5):
        plain = stepmodel.ModelHolder(demo_sampling.new_model(1))
        start = time.perf_counter()
        stepmodel.sample(plain, *inputs, schedule)
        best[1] = min(best[1], time.perf_counter() - start)
        cached = stepmodel.ModelHolder(demo_sampling.new_model(1))
        wrapper = keepstep0.step_cache_setup().configure_step_cache(
            cached, types.SimpleNamespace(preset="flow", level=20))
        start = time.perf_counter()
        stepmodel.sample(cached, *inputs, schedule, wrapper=wrapper)
        best[0] = min(best[0], time.perf_counter() - start)
    ratio = best[0] / best[1]
    print("%-44s cached %8.1f ms  uncached %6.1f ms  ratio %.3f" % ("demonstration run (flow, level 20)",
                                                                   best[0] * 1e3, best[1] * 1e3, ratio))
    return ratio


def main():
    ratios = [
        timing.report("cached_forward_step, compute path", timing.compare(*step_case(False), calls=300)),
        timing.report("cached_forward_step, reuse path", timing.compare(*step_case(True), calls=300)),
    ]
    ratios.append(demo_ratio())
    return ratios


if __name__ == "__main__":
    main()
