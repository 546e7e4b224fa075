"""keepstep0's cached forward step and its step score written in plain
Python: the oracle of the tests and the baseline of the benchmarks. The
statements, reads and calls are those of the compiled routines, in their
order; the module globals carry keepstep0's names."""
import steparray
import stepops
import stepops.tokens
from stepinterrupt import interrupts
from stepmask import prepare_mask


def compute_step_score(coefficients, x):
    result = steparray.make_accumulator(x)
    for i, c in enumerate(coefficients):
        result += c * x ** (len(coefficients) - 1 - i)
    return result


def cached_forward_step(self, latent, timestep, pooled=None, guidance=None, context=None, concat=None,
                        reserved=None, options={}):
    threshold = options.get("cache_threshold")
    coefficients = options.get("cache_coefficients")
    config = options.get("cache_config")
    block_list = options.get("cache_blocks")
    check_flags = options.get(*("cache_active", True))
    split_arg = options.get("measure_stride")
    rows, channels, height, width = latent.dims
    if concat is not None:
        latent = steparray.join([latent, concat], join_axis=1)
    h = stepops.tokens.precondition(self.step_source, (latent, timestep))
    batch = h.dims[0]
    kind = h.kind
    time_features = self.time_features(timestep, kind, h.placement)
    time_term = self.time_in(time_features, kind)
    vector_term = self.vector_in(pooled)
    modulation = time_term + vector_term
    h, side_input, grid_info = self.prepare_inputs(h, self.input_config, None)
    if side_input is None:
        grid_h, grid_w = grid_info[0]
        grid = steparray.create(grid_h, grid_w, 3, kind=h.kind)
        grid[..., 1] = grid[..., 1] + steparray.convert(grid_h, kind=h.kind)[:, None]
        grid[..., 2] = grid[..., 2] + steparray.convert(grid_w, kind=h.kind)[None, :]
        image_ids = prepare_mask(grid, 3, scale=batch)
    embedded = self.embed(h)
    context_parts = context.make_range(*(1, 0))
    entries = [context_parts[k] for k in self.entry_indices]
    parts = entries
    if self.entry_limit is not None:
        parts = []
        counter = 0
        for entry in entries:
            limit = self.entry_limit[counter]
            limited = limit(entry)
            part_width = limited.extent[-1]
            fitted = limited.expand(batch, -1, part_width)
            parts.append(fitted)
            counter = counter + 1
    text_tokens = parts[-1].extent[1] + parts[-2].extent[1] + parts[0].extent[1]
    text_ids = steparray.create(batch, text_tokens, 3, kind=image_ids.kind, placement=image_ids.placement)
    ids = steparray.combine((image_ids, text_ids), axis_flag=1)
    positions = self.finish_inputs(ids)
    pieces = (modulation if "measure_vector" in config else embedded).partition(split_arg)
    if not hasattr(self, "cache_state"):
        self.cache_state = {
            0: {"should_compute": True, "accumulated_change": 0, "previous_input": None, "stored_residual": None},
            1: {"should_compute": True, "accumulated_change": 0, "previous_input": None, "stored_residual": None},
        }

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
        update_cache_state(self.cache_state[block_key], pieces[block_index * piece_len:(block_index + 1) * piece_len])
    any_active = True
    if check_flags:
        any_active = False
        for block_key in block_list:
            any_active = any_active or self.cache_state[block_key]["should_compute"]
        if not any_active:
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
        counter = 0
        replacements = options.get("block_replacements")
        text_stream = self.context_in(steparray.join(parts, join_axis=1))
        h = steparray.join([h, text_stream], join_axis=1)
        stream_len = h.dims[1]
        steparray.expect_length(text_stream.dims[1] + image_ids.dims[1], stream_len)
        for block in self.blocks:
            interrupts.check_interrupted()
            key = ("block", counter)
            if replacements is not None and key in replacements:
                update = replacements[key]({"tokens": h, "modulation": modulation, "positions": positions,
                                            "text_tokens": text_stream.dims[1], "block_index": counter},
                                           {"original_block": block})
            else:
                update = block(h, modulation, positions)
            h[:, :] += update
            counter = counter + 1
        h = h[:, :stream_len - text_stream.dims[1]]
        residual = h - block_input
        if piece_len == 0:
            raise ValueError("%d rows cannot be shared by %d cache blocks" % (len(residual), len(block_list)))
        for block_index, block_key in enumerate(block_list):
            self.cache_state[block_key]["stored_residual"] = residual[
                block_index * piece_len:(block_index + 1) * piece_len]
    return self.to_latent(self.final_layer(h, modulation), height, width)
