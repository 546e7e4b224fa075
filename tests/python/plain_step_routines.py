"""The routines of lines 497, 637 and 736 of keepstep1 written in plain
Python over the same stand-in host: the reference of the sampling tests and
the baseline of the benchmark. Same calls in the same order, so the results
agree to the last bit."""
import multiarray as arrays
import multiops.storage as step_storage
import multitensor
from stepcapability import has_capability
from stepembed import embed_step

LEADING_EXTENT = -1
MODULATION_PARTS = 6
RESET_SCALE = 1.0


def _new_state():
    return {"skip_step": False, "step_scale": 1, "accumulated_change": 0, "step_counter": 0, "cached_residual": None}


def _update(state, position, cache_enabled, scale_table, change_threshold, max_skip_steps, skip_zero):
    if not cache_enabled or (skip_zero and not position != 0):
        return
    factor = scale_table[position]
    state["step_scale"] = state["step_scale"] * factor
    state["step_counter"] = state["step_counter"] + 1
    state["accumulated_change"] += arrays.magnitude(1 - state["step_scale"])
    if state["accumulated_change"] <= change_threshold and state["step_counter"] <= max_skip_steps:
        state["skip_step"] = True
    else:
        state["skip_step"] = False
        state["step_scale"] = RESET_SCALE
        state["step_counter"] = 0
        state["accumulated_change"] = 0


def _streams(self, hidden, step_input, context, extra_input):
    prepared = self.input_layer(hidden.prepare()).converted(hidden.kind)
    grid_shape = prepared.dims[2:]
    hidden = prepared.collapse(2).exchange(1, 2)
    step_embedding = self.step_layer(embed_step(self.encoding_width, step_input).converted(kind=hidden[0].kind))
    step_modulation = self.modulation_layer(step_embedding).expand_axis(1, (MODULATION_PARTS, self.dimension))
    context = self.context_layer(context)
    extra_length = None
    if extra_input is not None:
        if self.extra_layer is not None:
            context = multitensor.join([self.extra_layer(extra_input), context], axis=1)
        extra_length = extra_input.dims[-2]
    return hidden, grid_shape, step_embedding, step_modulation, context, extra_length


def _states(self):
    if not hasattr(self, "branch_states"):
        self.branch_states = {0: _new_state(), 1: _new_state()}


def _reuse(self, hidden, branch_keys, share):
    for position, key in enumerate(branch_keys):
        if self.branch_states[key]["cached_residual"] is not None:
            rows = slice(position * share, (position + 1) * share)
            hidden[rows] += self.branch_states[key]["cached_residual"].converted(hidden.placement)


def _store(self, after, before, branch_keys, share):
    for position, key in enumerate(branch_keys):
        rows = slice(position * share, (position + 1) * share)
        self.branch_states[key]["cached_residual"] = (after - before)[rows].converted(step_storage.working_kind())


def _branch_options(options):
    """The replacements and the option values of a branch routine."""
    replacement_mapping = options.get("replacement_groups", {}).get("block_replacements", {})
    return (replacement_mapping, options.get("change_threshold"), options.get("max_consecutive_skips"),
            options.get("branch_keys"), options.get("cache_enabled", True), options.get("step_index"),
            options.get("step_factors"))


def _advance(self, hidden, branch_keys, step_index, skip_zero, *limits):
    """The branch states made and advanced; the rows of a branch."""
    _states(self)
    share = int(len(hidden) / len(branch_keys))
    for position, key in enumerate(branch_keys):
        _update(self.branch_states[key], step_index * 2 + position, *limits, skip_zero)
    return share


def routine_637(self, hidden, step_input, context, spare_input_10=None, aux_input=None, options={}, **ignored):
    (replacement_mapping, change_threshold, max_skip_steps, branch_keys, cache_enabled, step_index,
     scale_table) = _branch_options(options)
    hidden, grid_shape, step_embedding, step_modulation, context, extra_length = _streams(
        self, hidden, step_input, context, spare_input_10)
    share = _advance(self, hidden, branch_keys, step_index, False, cache_enabled, scale_table, change_threshold,
                     max_skip_steps)
    skip = False
    if cache_enabled and step_index != 0:
        for key in branch_keys:
            skip = skip or self.branch_states[key]["skip_step"]
    if skip:
        _reuse(self, hidden, branch_keys, share)
    else:
        before = hidden.duplicate()
        for index, block in enumerate(self.blocks):
            if ("block", index) in replacement_mapping:
                raise NotImplementedError("the plain routines run blocks directly")
            hidden = block(hidden, modulation=step_modulation, aux=aux_input, context=context,
                           extra_length=extra_length)
        _store(self, hidden, before, branch_keys, share)
    hidden = self.output_layer(hidden, step_embedding)
    return self.restore_layout(hidden, grid_shape)


def routine_736(self, hidden, step_input, context, paired_input, branch_weights, spare_input_10=None, aux_input=None,
                options={}, **ignored):
    (replacement_mapping, change_threshold, max_skip_steps, branch_keys, cache_enabled, step_index,
     scale_table) = _branch_options(options)
    hidden, grid_shape, step_embedding, step_modulation, context, extra_length = _streams(
        self, hidden, step_input, context, spare_input_10)
    shape_list = list(paired_input.dims)
    paired_input = paired_input.fold_axes(0, 1).reshape([LEADING_EXTENT] + shape_list[2:])
    paired = self.paired_input_layer(paired_input.prepare()).converted(paired_input.kind)
    paired_parts = list(paired.collapse(2).exchange(1, 2).spread(shape_list[0], axis=0))
    share = _advance(self, hidden, branch_keys, step_index, True, cache_enabled, scale_table, change_threshold,
                     max_skip_steps)
    skip = False
    if cache_enabled:
        for key in branch_keys:
            skip = skip or self.branch_states[key]["skip_step"]
    if skip and all(self.branch_states[key]["cached_residual"] is not None for key in branch_keys):
        _reuse(self, hidden, branch_keys, share)
        out = hidden
    else:
        block_hidden = hidden
        for index, block in enumerate(self.blocks):
            if ("block", index) in replacement_mapping:
                raise NotImplementedError("the plain routines run blocks directly")
            block_hidden = block(block_hidden, modulation=step_modulation, aux=aux_input, context=context,
                                 extra_length=extra_length)
            slot = self.paired_block_slots.get(index, None)
            if slot is not None:
                for position in range(len(paired_parts)):
                    paired_parts[position], weight = self.paired_blocks[slot](
                        paired_parts[position], hidden=hidden, modulation=step_modulation, aux=aux_input,
                        context=context, extra_length=extra_length)
                    block_hidden += weight * branch_weights[position]
                del weight
        _store(self, block_hidden, hidden, branch_keys, share)
        out = block_hidden
    out = self.output_layer(out, step_embedding)
    return self.restore_layout(out, grid_shape)


def routine_497(self, hidden, step_value, context, adapter_input=None, extra_value=None, item_list=None, options={},
                block_additions=None, **extra_keywords):
    replacement_root = options.get("replacement_groups", {})
    change_threshold = options.get("change_threshold")
    max_skip_steps = options.get("max_consecutive_skips")
    cache_enabled = options.get("cache_enabled", True)
    step_index = options.get("step_index")
    scale_table = options.get("step_factors")
    prepared_main, prepared_second, prepared_third = self.prepare_inputs(hidden)
    main_length = prepared_main.dims[1]
    if item_list is not None:
        raise NotImplementedError("the plain routines take no listed inputs")
    h = (hidden.dims[-2] + self.cell_size // 2) // self.cell_size // 2
    w = (hidden.dims[-1] + self.cell_size // 2) // self.cell_size // 2
    grid_span = round(h if h > w else w)
    positions = multitensor.index_factory(grid_span, grid_span + context.dims[1], placement=hidden.placement)
    positions = positions.reshape(1, LEADING_EXTENT, 1).stretch(hidden.dims[0], 1, 3)
    joined = multitensor.concatenate((positions, prepared_second), axis=1)
    if has_capability("packed_positions") is True:
        aux = self.position_layer(joined).converted(multitensor.position_value_type).finish_positions()
    else:
        aux = self.position_layer(joined).with_axis(1).widen(2).converted(hidden.kind)
    main_stream = self.main_layer(prepared_main)
    context_stream = self.context_projection(self.context_prepare(context))
    if extra_value is not None:
        step_modulation = self.modulation_builder(step_value, extra_value * 1000, main_stream)
    else:
        step_modulation = self.modulation_builder(step_value, main_stream)
    replacement_root = options.get("replacement_groups", {})
    block_patches = options.get("block_patches", {})
    replacement_mapping = replacement_root.get("block_replacements", {})
    if not hasattr(self, "accumulated_change"):
        self.accumulated_change, self.step_scale, self.step_counter = 0, 1, 0
    reuse = False
    if cache_enabled and step_index != 0:
        self.step_scale = self.step_scale * scale_table[step_index]
        self.step_counter += 1
        self.accumulated_change += arrays.magnitude(1 - self.step_scale)
        reuse = (self.accumulated_change < change_threshold and self.step_counter <= max_skip_steps
                 and hasattr(self, "cached_residual"))
        if not reuse:
            self.accumulated_change, self.step_counter, self.step_scale = 0, 0, RESET_SCALE
    if reuse:
        main_stream += self.cached_residual.converted(main_stream.placement)
    else:
        before = main_stream.duplicate()
        for index, block in enumerate(self.stream_blocks):
            if ("block", index) in replacement_mapping or "block" in block_patches or block_additions is not None:
                raise NotImplementedError("the plain routines run blocks directly")
            context_stream, main_stream = block(main_input=main_stream, context_input=context_stream,
                                                adapter_payload=adapter_input, modulation_vector=step_modulation,
                                                position_input=aux)
        self.cached_residual = (main_stream - before).converted(step_storage.working_kind())
    output = self.finish_output(self.output_stage(main_stream, step_modulation))
    third = prepared_third
    output = output[:, :main_length].regroup(third[0], third[-2] // 2, third[-1] // 2, third[1], 2, 2)
    output = output.permute(0, 3, 1, 4, 2, 5).reshape(third)
    return output[:, :, :, :hidden.dims[-2], :hidden.dims[-1]]
