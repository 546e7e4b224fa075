"""The seven cached step routines of keepstep1 written in plain Python: the
oracle of the tests and the baseline of the benchmarks. Each routine makes
the statements of its compiled twin in the same order, with the same nested
functions over the same closure variables, the same reads and the same
calls; its module globals carry the names of keepstep1's, so that a host
swapped into both serves both alike."""
import multiarray as arrays
import multiops
import multiops.layers
import multiops.storage as step_storage
import multitensor
from stepcapability import has_capability
from stepembed import embed_step
from stepencoding import encode_value
from steplayout import lay_out_tokens


def cached_forward_primary(self, main_states, main_positions, aux_states, aux_positions, step_value, vector_input,
                           extra_value=None, block_additions=None, options={}, block_options=None,
                           **extra_keywords):
    replacement_groups = options.get("replacement_groups", {})
    change_threshold = options.get("change_threshold")
    max_consecutive_skips = options.get("max_consecutive_skips")
    step_factors = options.get("step_factors")
    cache_enabled = options.get("cache_enabled", False)
    step_number = options.get("step_index")
    if main_states.rank != 3 or aux_states.rank != 3:
        raise ValueError("the streams must have three axes (batch, tokens, features)")
    main_states = self.main_projection(main_states)
    conditioning = self.step_projection(encode_value(step_value, 8).converted(main_states.kind))
    if self.settings.uses_extra_value:
        if extra_value is None:
            raise ValueError("this model needs extra_value, but none was given")
        conditioning = conditioning + self.extra_projection(encode_value(extra_value, 8).converted(main_states.kind))
    conditioning = conditioning + self.vector_projection(vector_input[:, :self.settings.vector_width])
    aux_states = self.aux_projection(aux_states)
    position_embedding = None
    if main_positions is not None:
        joined_positions = multitensor.join((aux_positions, main_positions), axis=1)
        position_embedding = self.position_embedder(joined_positions)
    replacements = replacement_groups.get("block_replacements", {})
    if not hasattr(self, "accumulated_change"):
        self.accumulated_change = 0
        self.step_scale = 1
        self.step_counter = 0
    reuse = False
    if cache_enabled and step_number != 0 and step_number != 11:
        step_factor = step_factors[step_number]
        self.step_scale = self.step_scale * step_factor
        self.step_counter += 1
        change = arrays.magnitude(1 - self.step_scale)
        self.accumulated_change += change
        if (self.accumulated_change < change_threshold and self.step_counter <= max_consecutive_skips
                and hasattr(self, "cached_residual")):
            reuse = True
        else:
            self.accumulated_change = 0
            self.step_counter = 0
            self.step_scale = 1.0
    if reuse:
        residual = self.cached_residual
        main_states += self.cached_residual.converted(main_states.placement)
    else:
        main_snapshot = main_states.duplicate()
        hooks_applied = 0
        for block_index, block in enumerate(self.paired_blocks):
            if ("double", block_index) in replacements:
                def block_adapter(inputs):
                    result = {}
                    result["main_states"], result["aux_states"] = block(
                        main_states=inputs["main_states"], aux_states=inputs["aux_states"],
                        conditioning=inputs["conditioning"], position_embedding=inputs["position_embedding"],
                        block_options=inputs.get("block_options"))
                    return result
                replacement_output = replacements[("double", block_index)](
                    {"main_states": main_states, "aux_states": aux_states, "conditioning": conditioning,
                     "position_embedding": position_embedding, "block_options": block_options},
                    {"run_block": block_adapter})
                aux_states = replacement_output["aux_states"]
                main_states = replacement_output["main_states"]
            else:
                main_states, aux_states = block(main_states=main_states, aux_states=aux_states,
                                                conditioning=conditioning, position_embedding=position_embedding,
                                                block_options=block_options)
            if block_additions is not None:
                additions = block_additions.get("paired_additions")
                if block_index < len(additions):
                    addition = additions[block_index]
                    if addition is not None:
                        main_states += addition
            if getattr(self, "block_hooks", {}):
                if block_index % self.paired_hook_interval == 0:
                    for hook_name, hook in self.block_hooks.items():
                        if multitensor.mask_test((hook["range_high"] >= step_value)
                                                 & (step_value >= hook["range_low"])):
                            main_states += self.hook_state[hooks_applied](hook["hook_payload"], main_states)
                            hooks_applied += 1
        main_states = multitensor.join((aux_states, main_states), 1)
        for block_index, block in enumerate(self.single_blocks):
            if ("single", block_index) in replacements:
                def block_adapter(inputs):
                    result = {}
                    result["main_states"] = block(inputs["main_states"], conditioning=inputs["conditioning"],
                                                  position_embedding=inputs["position_embedding"],
                                                  block_options=inputs.get("block_options"))
                    return result
                replacement_output = replacements[("single", block_index)](
                    {"main_states": main_states, "conditioning": conditioning,
                     "position_embedding": position_embedding, "block_options": block_options},
                    {"run_block": block_adapter})
                main_states = replacement_output["main_states"]
            else:
                main_states = block(main_states, conditioning=conditioning, position_embedding=position_embedding,
                                    block_options=block_options)
            if block_additions is not None:
                additions = block_additions.get("single_additions")
                if block_index < len(additions):
                    addition = additions[block_index]
                    if addition is not None:
                        main_states[:, aux_states.dims[1]:, ...] += addition
            if getattr(self, "block_hooks", {}):
                main_part, aux_states = (main_states[:, aux_states.dims[1]:, ...],
                                         main_states[:, :aux_states.dims[1], ...])
                if block_index % self.single_hook_interval == 0:
                    for hook_name, hook in self.block_hooks.items():
                        if multitensor.mask_test((hook["range_high"] >= step_value)
                                                 & (step_value >= hook["range_low"])):
                            main_part += self.hook_state[hooks_applied](hook["hook_payload"], main_part)
                            hooks_applied += 1
                main_states = multitensor.join((aux_states, main_part), 1)
        main_states = main_states[:, aux_states.dims[1]:, ...]
        self.cached_residual = (main_states - main_snapshot).converted(step_storage.working_kind())
    return self.output_projection(main_states, conditioning)


def cached_forward_secondary(self, main_states, main_positions, aux_states, aux_positions, aux_mask, step_value,
                             vector_input, spare_input_9=None, spare_input_10=None, extra_value=None,
                             second_step_value=None, prefix_states=None, spare_input_14=None, block_additions=None,
                             options={}, **extra_keywords):
    replacement_groups = options.get("replacement_groups", {})
    change_threshold = options.get("change_threshold")
    max_consecutive_skips = options.get("max_consecutive_skips")
    step_factors = options.get("step_factors")
    cache_enabled = options.get("cache_enabled", False)
    step_number = options.get("step_index")
    main_extents = list(main_states.dims)
    main_states = self.main_projection(main_states)
    conditioning = self.step_projection(encode_value(step_value, 8, encoder_factor=1.0).converted(main_states.kind))
    if prefix_states is not None:
        prefix_positions = self.main_positions(prefix_states)
        prefix_states = self.main_projection(prefix_states)
        main_states = multitensor.join([prefix_states, main_states], axis=1)
        prefix_positions[..., 0] = -1
        prefix_positions[..., 2] += main_extents[-1] // self.tile_extents[-1]
        main_positions = multitensor.join([prefix_positions, main_positions], axis=1)
    if second_step_value is not None:
        second_step_embedding = self.step_projection(encode_value(second_step_value, 8, encoder_factor=1.0))
        vector_embedding = self.vector_projection(vector_input[:, :self.settings.vector_width])
        conditioning = multitensor.join([(vector_embedding + second_step_embedding).with_axis(1),
                                         (vector_embedding + conditioning).with_axis(1)], axis=1)
        tile_count = main_extents[-1] // self.tile_extents[-1] * (main_extents[-2] // self.tile_extents[-2])
        single_extra = [(0, tile_count, 0), (tile_count, None, 1)]
        paired_extra_second = [(0, None, 1)]
    else:
        conditioning = conditioning + self.vector_projection(vector_input[:, :self.settings.vector_width])
        single_extra = None
        paired_extra_second = None
    if self.settings.uses_extra_value and extra_value is not None:
        conditioning = conditioning + self.extra_projection(encode_value(extra_value, 8).converted(main_states.kind))
    if aux_mask is not None and not multitensor.is_prepared_mask(aux_mask):
        aux_mask = (aux_mask - 1).converted(main_states.kind) * multitensor.type_info(main_states.kind).type_bound
    aux_states = self.aux_projection(aux_states, step_value, aux_mask)
    joined_positions = multitensor.join((main_positions, aux_positions), axis=1)
    position_embedding = self.position_embedder(joined_positions)
    prefix_length = main_states.dims[1]
    block_options = None
    if aux_mask is not None:
        joined_length = prefix_length + aux_states.dims[1]
        block_options = multitensor.new_tensor((1, 1, joined_length), kind=main_states.kind,
                                               placement=main_states.placement)
        block_options[:, 0, prefix_length:] = aux_mask
    replacements = replacement_groups.get("block_replacements", {})
    if not hasattr(self, "accumulated_change"):
        self.accumulated_change = 0
        self.step_scale = 1
        self.step_counter = 0
    reuse = False
    if cache_enabled and step_number != 0:
        step_factor = step_factors[step_number]
        self.step_scale = self.step_scale * step_factor
        self.step_counter += 1
        change = arrays.magnitude(1 - self.step_scale)
        self.accumulated_change += change
        if (self.accumulated_change < change_threshold and self.step_counter <= max_consecutive_skips
                and hasattr(self, "cached_residual")):
            reuse = True
        else:
            self.accumulated_change = 0
            self.step_counter = 0
            self.step_scale = 1.0
    if reuse:
        residual = self.cached_residual
        main_states += self.cached_residual.converted(main_states.placement)
    else:
        main_snapshot = main_states.duplicate()
        for i, block in enumerate(self.paired_blocks):
            if ("double", i) in replacements:
                def block_adapter(inputs):
                    result = {}
                    result["main_states"], result["aux_states"] = block(
                        main_states=inputs["main_states"], aux_states=inputs["aux_states"],
                        conditioning=inputs["conditioning"], position_embedding=inputs["position_embedding"],
                        block_options=inputs["block_settings"], paired_extra_first=inputs["paired_extra_first"],
                        paired_extra_second=inputs["paired_extra_second"])
                    return result
                out = replacements[("double", i)](
                    {"main_states": main_states, "aux_states": aux_states, "conditioning": conditioning,
                     "position_embedding": position_embedding, "block_settings": block_options,
                     "paired_extra_first": single_extra, "paired_extra_second": paired_extra_second},
                    {"run_block": block_adapter})
                aux_states = out["aux_states"]
                main_states = out["main_states"]
            else:
                main_states, aux_states = block(main_states=main_states, aux_states=aux_states,
                                                conditioning=conditioning, position_embedding=position_embedding,
                                                block_options=block_options, paired_extra_first=single_extra,
                                                paired_extra_second=paired_extra_second)
            if block_additions is not None:
                additions = block_additions.get("paired_additions")
                if i < len(additions):
                    item = additions[i]
                    if item is not None:
                        main_states += item
        main_states = multitensor.join((main_states, aux_states), 1)
        for i, block in enumerate(self.single_blocks):
            if ("single", i) in replacements:
                def block_adapter(inputs):
                    result = {}
                    result["main_states"] = block(inputs["main_states"], conditioning=inputs["conditioning"],
                                                  position_embedding=inputs["position_embedding"],
                                                  block_options=inputs["block_settings"],
                                                  single_extra=inputs["single_extra"])
                    return result
                out = replacements[("single", i)](
                    {"main_states": main_states, "conditioning": conditioning,
                     "position_embedding": position_embedding, "block_settings": block_options,
                     "single_extra": single_extra},
                    {"run_block": block_adapter})
                main_states = out["main_states"]
            else:
                main_states = block(main_states, conditioning=conditioning, position_embedding=position_embedding,
                                    block_options=block_options, single_extra=single_extra)
            if block_additions is not None:
                additions = block_additions.get("single_additions")
                if i < len(additions):
                    item = additions[i]
                    if item is not None:
                        main_states[:, :prefix_length] += item
        main_states = main_states[:, :prefix_length]
        self.cached_residual = (main_states - main_snapshot).converted(step_storage.working_kind())
    if prefix_states is not None:
        main_states = main_states[:, prefix_states.dims[1]:]
    main_states = self.output_projection(main_states, conditioning, single_extra=single_extra)
    extents = main_extents[-3:]
    for i in range(len(extents)):
        extents[i] = extents[i] // self.tile_extents[i]
    main_states = main_states.reshape([main_states.dims[0]] + extents + [self.output_channels] + self.tile_extents)
    main_states = main_states.permute(0, 4, 1, 5, 2, 6, 3, 7)
    return main_states.reshape(main_extents[0], self.output_channels, main_extents[2], main_extents[3],
                               main_extents[4])


def step_routine_497(self, hidden, step_value, context, adapter_input=None, extra_value=None, item_list=None,
                     options={}, block_additions=None, **extra_keywords):
    replacement_root = options.get("replacement_groups", {})
    change_threshold = options.get("change_threshold")
    max_skip_steps = options.get("max_consecutive_skips")
    cache_enabled = options.get("cache_enabled", True)
    step_index = options.get("step_index")
    scale_table = options.get("step_factors")
    prepared_main, prepared_second, prepared_third = self.prepare_inputs(hidden)
    main_length = prepared_main.dims[1]
    if item_list is not None:
        tally_a = 0
        tally_b = 0
        tally_c = 0
        selector_is_default = extra_keywords.get("reference_layout", "indexed") == "indexed"
        for listed_input in item_list:
            if selector_is_default:
                tally_c += 1
                offset_a = 0
                offset_b = 0
            else:
                tally_c = 1
                offset_a = 0
                offset_b = 0
                if listed_input.dims[-2] + tally_a > listed_input.dims[-1] + tally_b:
                    offset_b = tally_b
                else:
                    offset_a = tally_a
                listed_height = listed_input.dims[-2] + offset_a
                if listed_height > tally_a:
                    tally_a = listed_height
                listed_width = listed_input.dims[-1] + offset_b
                if listed_width > tally_b:
                    tally_b = listed_width
            listed_main, listed_second, listed_third = self.prepare_inputs(
                listed_input, indexed=tally_c, row_offset=offset_a, column_offset=offset_b)
            prepared_main = multitensor.concatenate([prepared_main, listed_main], axis=1)
            prepared_second = multitensor.concatenate([prepared_second, listed_second], axis=1)
    h = (hidden.dims[-2] + self.cell_size // 2) // self.cell_size // 2
    w = (hidden.dims[-1] + self.cell_size // 2) // self.cell_size // 2
    grid_span = round(h if h > w else w)
    position_values = multitensor.index_factory(grid_span, grid_span + context.dims[1],
                                                placement=hidden.placement).reshape(1, -1, 1).stretch(
        hidden.dims[0], 1, 3)
    joined_positions = multitensor.concatenate((position_values, prepared_second), axis=1)
    if has_capability("packed_positions") is True:
        aux_value = self.position_layer(joined_positions).converted(
            multitensor.position_value_type).finish_positions()
    else:
        aux_value = self.position_layer(joined_positions).with_axis(1).widen(2).converted(hidden.kind)
    main_stream = self.main_layer(prepared_main)
    context = self.context_prepare(context)
    context_stream = self.context_projection(context)
    if extra_value is not None:
        extra_value = extra_value * 1000
    if extra_value is None:
        step_modulation = self.modulation_builder(step_value, main_stream)
    else:
        step_modulation = self.modulation_builder(step_value, extra_value, main_stream)
    replacement_root = options.get("replacement_groups", {})
    block_patches = options.get("block_patches", {})
    replacement_mapping = replacement_root.get("block_replacements", {})
    if not hasattr(self, "accumulated_change"):
        self.accumulated_change = 0
        self.step_scale = 1
        self.step_counter = 0
    reuse = False
    if cache_enabled and step_index != 0:
        step_factor = scale_table[step_index]
        self.step_scale = self.step_scale * step_factor
        self.step_counter += 1
        change = arrays.magnitude(1 - self.step_scale)
        self.accumulated_change += change
        if (self.accumulated_change < change_threshold and self.step_counter <= max_skip_steps
                and hasattr(self, "cached_residual")):
            reuse = True
        else:
            self.accumulated_change = 0
            self.step_counter = 0
            self.step_scale = 1.0
    if reuse:
        main_stream += self.cached_residual.converted(main_stream.placement)
    else:
        hidden_before_blocks = main_stream.duplicate()
        for block_index, block in enumerate(self.stream_blocks):
            if ("block", block_index) in replacement_mapping:
                def block_adapter(block_inputs):
                    result = {}
                    result["context_tokens"], result["main_tokens"] = block(
                        main_input=block_inputs["main_tokens"], context_input=block_inputs["context_tokens"],
                        adapter_payload=adapter_input, modulation_vector=block_inputs["modulation_input"],
                        position_input=block_inputs["aux_tokens"])
                    return result
                block_output = replacement_mapping[("block", block_index)](
                    {"main_tokens": main_stream, "context_tokens": context_stream, "modulation_input": step_modulation,
                     "aux_tokens": aux_value},
                    {"run_block": block_adapter})
                main_stream = block_output["main_tokens"]
                context_stream = block_output["context_tokens"]
            else:
                context_stream, main_stream = block(main_input=main_stream, context_input=context_stream,
                                                    adapter_payload=adapter_input, modulation_vector=step_modulation,
                                                    position_input=aux_value)
            if "block" in block_patches:
                for patch in block_patches["block"]:
                    patched = patch({"main_tokens": main_stream, "context_tokens": context_stream, "hidden": hidden,
                                     "block_index": block_index})
                    main_stream = patched["main_tokens"]
                    context_stream = patched["context_tokens"]
            if block_additions is not None:
                additions = block_additions.get("added_inputs")
                if block_index < len(additions):
                    addition = additions[block_index]
                    if addition is not None:
                        main_stream[:, :addition.dims[1]] += addition
        self.cached_residual = (main_stream - hidden_before_blocks).converted(step_storage.working_kind())
    output = self.output_stage(main_stream, step_modulation)
    output = self.finish_output(output)
    output = output[:, :main_length].regroup(prepared_third[0], prepared_third[-2] // 2, prepared_third[-1] // 2,
                                             prepared_third[1], 2, 2)
    output = output.permute(0, 3, 1, 4, 2, 5)
    output = output.reshape(prepared_third)
    return output[:, :, :, :hidden.dims[-2], :hidden.dims[-1]]


def step_routine_637(self, hidden, step_input, context, spare_input_10=None, aux_input=None, options={},
                     **extra_keywords):
    replacement_root = options.get("replacement_groups", {})
    change_threshold = options.get("change_threshold")
    max_skip_steps = options.get("max_consecutive_skips")
    branch_keys = options.get("branch_keys")
    cache_enabled = options.get("cache_enabled", True)
    step_index = options.get("step_index")
    scale_table = options.get("step_factors")
    hidden = self.input_layer(hidden.prepare()).converted(hidden.kind)
    grid_shape = hidden.dims[2:]
    hidden = hidden.collapse(2).exchange(1, 2)
    step_embedding = self.step_layer(embed_step(self.encoding_width, step_input).converted(kind=hidden[0].kind))
    step_modulation = self.modulation_layer(step_embedding).expand_axis(1, (6, self.dimension))
    context = self.context_layer(context)
    extra_length = None
    if spare_input_10 is not None:
        if self.extra_layer is not None:
            extra_context = self.extra_layer(spare_input_10)
            context = multitensor.join([extra_context, context], axis=1)
        extra_length = spare_input_10.dims[-2]
    replacement_mapping = replacement_root.get("block_replacements", {})
    if not hasattr(self, "branch_states"):
        self.branch_states = {
            0: {"skip_step": False, "step_scale": 1, "accumulated_change": 0, "step_counter": 0,
                "cached_residual": None},
            1: {"skip_step": False, "step_scale": 1, "accumulated_change": 0, "step_counter": 0,
                "cached_residual": None},
        }

    def update_cache_state(state, position):
        if not cache_enabled:
            return
        factor = scale_table[position]
        state["step_scale"] = state["step_scale"] * factor
        state["step_counter"] = state["step_counter"] + 1
        state["accumulated_change"] += arrays.magnitude(1 - state["step_scale"])
        if state["accumulated_change"] <= change_threshold and state["step_counter"] <= max_skip_steps:
            state["skip_step"] = True
        else:
            state["skip_step"] = False
            state["step_scale"] = 1.0
            state["step_counter"] = 0
            state["accumulated_change"] = 0

    batch_share = int(len(hidden) / len(branch_keys))
    for branch_position, branch_key in enumerate(branch_keys):
        update_cache_state(self.branch_states[branch_key], step_index * 2 + branch_position)
    if cache_enabled and step_index != 0:
        skip_compute = False
        for branch_key in branch_keys:
            skip_compute = skip_compute or self.branch_states[branch_key]["skip_step"]
    else:
        skip_compute = False
    if skip_compute:
        for branch_position, branch_key in enumerate(branch_keys):
            if self.branch_states[branch_key]["cached_residual"] is not None:
                hidden[branch_position * batch_share:(branch_position + 1) * batch_share] += \
                    self.branch_states[branch_key]["cached_residual"].converted(hidden.placement)
    else:
        hidden_before_blocks = hidden.duplicate()
        for block_index, block in enumerate(self.blocks):
            if ("block", block_index) in replacement_mapping:
                def block_adapter(block_inputs):
                    result = {}
                    result["main_tokens"] = block(block_inputs["main_tokens"], context=block_inputs["context_tokens"],
                                                  modulation=block_inputs["modulation_input"],
                                                  aux=block_inputs["aux_tokens"], extra_length=extra_length)
                    return result
                block_output = replacement_mapping[("block", block_index)](
                    {"main_tokens": hidden, "context_tokens": context, "modulation_input": step_modulation,
                     "aux_tokens": aux_input},
                    {"run_block": block_adapter, "options": options})
                hidden = block_output["main_tokens"]
            else:
                hidden = block(hidden, modulation=step_modulation, aux=aux_input, context=context,
                               extra_length=extra_length)
        for branch_position, branch_key in enumerate(branch_keys):
            self.branch_states[branch_key]["cached_residual"] = (hidden - hidden_before_blocks)[
                branch_position * batch_share:(branch_position + 1) * batch_share].converted(
                step_storage.working_kind())
    hidden = self.output_layer(hidden, step_embedding)
    return self.restore_layout(hidden, grid_shape)


def step_routine_736(self, hidden, step_input, context, paired_input, branch_weights, spare_input_10=None,
                     aux_input=None, options={}, **extra_keywords):
    replacement_root = options.get("replacement_groups", {})
    replacement_mapping = replacement_root.get("block_replacements", {})
    change_threshold = options.get("change_threshold")
    max_skip_steps = options.get("max_consecutive_skips")
    branch_keys = options.get("branch_keys")
    cache_enabled = options.get("cache_enabled", True)
    step_index = options.get("step_index")
    scale_table = options.get("step_factors")
    hidden = self.input_layer(hidden.prepare()).converted(hidden.kind)
    grid_shape = hidden.dims[2:]
    hidden = hidden.collapse(2).exchange(1, 2)
    step_embedding = self.step_layer(embed_step(self.encoding_width, step_input).converted(kind=hidden[0].kind))
    step_modulation = self.modulation_layer(step_embedding).expand_axis(1, (6, self.dimension))
    context = self.context_layer(context)
    extra_length = None
    if spare_input_10 is not None:
        if self.extra_layer is not None:
            extra_context = self.extra_layer(spare_input_10)
            context = multitensor.join([extra_context, context], axis=1)
        extra_length = spare_input_10.dims[-2]
    shape_list = list(paired_input.dims)
    paired_input = paired_input.fold_axes(0, 1).reshape([-1] + shape_list[2:])
    paired_parts = list(self.paired_input_layer(paired_input.prepare()).converted(paired_input.kind).collapse(
        2).exchange(1, 2).spread(shape_list[0], axis=0))
    if not hasattr(self, "branch_states"):
        self.branch_states = {
            0: {"skip_step": False, "step_scale": 1, "accumulated_change": 0, "step_counter": 0,
                "cached_residual": None},
            1: {"skip_step": False, "step_scale": 1, "accumulated_change": 0, "step_counter": 0,
                "cached_residual": None},
        }
    batch_share = int(len(hidden) / len(branch_keys))

    def update_cache_state(state, position):
        if not cache_enabled or not position != 0:
            return
        factor = scale_table[position]
        state["step_scale"] = state["step_scale"] * factor
        state["step_counter"] = state["step_counter"] + 1
        state["accumulated_change"] += arrays.magnitude(1 - state["step_scale"])
        if state["accumulated_change"] <= change_threshold and state["step_counter"] <= max_skip_steps:
            state["skip_step"] = True
        else:
            state["skip_step"] = False
            state["step_scale"] = 1.0
            state["step_counter"] = 0
            state["accumulated_change"] = 0

    for branch_position, branch_key in enumerate(branch_keys):
        update_cache_state(self.branch_states[branch_key], step_index * 2 + branch_position)
    skip_compute = False
    if cache_enabled:
        for branch_key in branch_keys:
            skip_compute = skip_compute or self.branch_states[branch_key]["skip_step"]
    if skip_compute:
        for branch_key in branch_keys:
            if self.branch_states[branch_key]["cached_residual"] is None:
                skip_compute = False
                break
    if skip_compute:
        for branch_position, branch_key in enumerate(branch_keys):
            if self.branch_states[branch_key]["cached_residual"] is not None:
                hidden[branch_position * batch_share:(branch_position + 1) * batch_share] += \
                    self.branch_states[branch_key]["cached_residual"].converted(hidden.placement)
    else:
        block_hidden = hidden
        for block_index, block in enumerate(self.blocks):
            if ("block", block_index) in replacement_mapping:
                def block_adapter(block_inputs):
                    result = {}
                    result["main_tokens"] = block(block_inputs["main_tokens"], context=block_inputs["context_tokens"],
                                                  modulation=block_inputs["modulation_input"],
                                                  aux=block_inputs["aux_tokens"], extra_length=extra_length)
                    return result
                block_output = replacement_mapping[("block", block_index)](
                    {"main_tokens": block_hidden, "context_tokens": context, "modulation_input": step_modulation,
                     "aux_tokens": aux_input},
                    {"run_block": block_adapter})
                block_hidden = block_output["main_tokens"]
            else:
                block_hidden = block(block_hidden, modulation=step_modulation, aux=aux_input, context=context,
                                     extra_length=extra_length)
            paired_block_index = self.paired_block_slots.get(block_index, None)
            if paired_block_index is not None:
                for paired_position in range(len(paired_parts)):
                    paired_parts[paired_position], paired_weight = self.paired_blocks[paired_block_index](
                        paired_parts[paired_position], hidden=hidden, modulation=step_modulation, aux=aux_input,
                        context=context, extra_length=extra_length)
                    block_hidden += paired_weight * branch_weights[paired_position]
                del paired_weight
        for branch_position, branch_key in enumerate(branch_keys):
            self.branch_states[branch_key]["cached_residual"] = (block_hidden - hidden)[
                branch_position * batch_share:(branch_position + 1) * batch_share].converted(
                step_storage.working_kind())
        hidden = block_hidden
    hidden = self.output_layer(hidden, step_embedding)
    return self.restore_layout(hidden, grid_shape)


def step_routine_844(self, main_states, main_positions, aux_states, aux_positions, step_value, extra_value=None,
                     block_additions=None, options={}, block_options=None, **extra_keywords):
    replacement_groups = options.get("replacement_groups", {})
    change_threshold = options.get("change_threshold")
    max_consecutive_skips = options.get("max_consecutive_skips")
    step_factors = options.get("step_factors")
    cache_enabled = options.get("cache_enabled", False)
    extra_option = options.get("extra_option")
    if main_states.rank != 3 or aux_states.rank != 3:
        raise ValueError("the streams must have three axes (batch, tokens, features)")
    main_states = self.prepare_input(main_states)
    first_code = encode_value(step_value.flattened().duplicate(), 6).converted(main_states.kind,
                                                                               main_states.placement)
    second_code = encode_value(step_value.flattened().duplicate(), 4).converted(main_states.kind,
                                                                                main_states.placement)
    reference_code = encode_value(multitensor.filled_like(step_value, 344, kind=main_states.kind), 4).converted(
        main_states.kind, main_states.placement)
    guide_code = multitensor.join([reference_code, second_code]).converted(main_states.kind, main_states.placement)
    step_features = multitensor.join([first_code, guide_code]).converted(main_states.kind, main_states.placement)
    step_codes = multitensor.join((first_code, second_code))
    prepared_steps = self.prepare_steps(step_codes)
    replacements = replacement_groups.get("block_replacements", {})
    if not hasattr(self, "accumulated_change"):
        self.accumulated_change = [0.0, 0.0]
        self.step_scale = [1.0, 1.0]
        self.step_counter = [0, 0]
        self.cached_residual = [None, None]
    reuse = False
    if cache_enabled and self.call_index != 0:
        ratio = step_factors[self.call_index]
        self.step_scale[self.call_index % 2] = self.step_scale[self.call_index % 2] * ratio
        self.step_counter[self.call_index % 2] = self.step_counter[self.call_index % 2] + 1
        deviation = arrays.magnitude(1 - self.step_scale[self.call_index % 2])
        self.accumulated_change[self.call_index % 2] += deviation
        if (self.accumulated_change[self.call_index % 2] < change_threshold
                and self.step_counter[self.call_index % 2] <= max_consecutive_skips
                and self.cached_residual[self.call_index % 2] is not None):
            reuse = True
        else:
            self.accumulated_change[self.call_index % 2] = 0
            self.step_counter[self.call_index % 2] = 0
            self.step_scale[self.call_index % 2] = 1.0
    if reuse:
        main_states += self.cached_residual[self.call_index % 2].converted(main_states.kind)
    else:
        residual_base = main_states.duplicate()
        for block_index, block in enumerate(self.stream_blocks):
            if block_index in self.skipped_blocks:
                continue
            pair_conditioning = (self.conditioning_for(step_features, "main", block_index=block_index),
                                 self.conditioning_for(step_features, "aux", block_index=block_index))
            if ("double", block_index) in replacements:
                def block_adapter(inputs):
                    result = {}
                    result["main_states"], result["aux_states"] = block(
                        main_states=inputs["main_states"], aux_states=inputs["aux_states"],
                        conditioning=inputs["conditioning"], position_embedding=inputs["position_embedding"],
                        block_options=inputs.get("block_options"))
                    return result
                replaced = replacements[("double", block_index)](
                    {"main_states": main_states, "aux_states": aux_states, "conditioning": pair_conditioning,
                     "position_embedding": prepared_steps, "block_options": block_options},
                    {"run_block": block_adapter})
                aux_states = replaced["aux_states"]
                main_states = replaced["main_states"]
            else:
                main_states, aux_states = block(main_states=main_states, aux_states=aux_states,
                                                conditioning=pair_conditioning, position_embedding=prepared_steps,
                                                block_options=block_options)
            if block_additions is not None:
                additions = block_additions.get("paired_additions")
                if block_index < len(additions):
                    addition = additions[block_index]
                    if addition is not None:
                        main_states += addition
        main_states = multitensor.join((aux_states, main_states), 1)
        for block_index, block in enumerate(self.joint_blocks):
            if block_index in self.skipped_joint_blocks:
                continue
            joint_conditioning = self.conditioning_for(step_features, "joint", block_index=block_index)
            if ("single", block_index) in replacements:
                def block_adapter(inputs):
                    result = {}
                    result["main_states"] = block(inputs["main_states"], conditioning=inputs["conditioning"],
                                                  position_embedding=inputs["position_embedding"],
                                                  block_options=inputs.get("block_options"))
                    return result
                replaced = replacements[("single", block_index)](
                    {"main_states": main_states, "conditioning": joint_conditioning,
                     "position_embedding": prepared_steps, "block_options": block_options},
                    {"run_block": block_adapter})
                main_states = replaced["main_states"]
            else:
                main_states = block(main_states, conditioning=joint_conditioning, position_embedding=prepared_steps,
                                    block_options=block_options)
            if block_additions is not None:
                additions = block_additions.get("single_additions")
                if block_index < len(additions):
                    addition = additions[block_index]
                    if addition is not None:
                        main_states[:, aux_states.dims[1]:, ...] += addition
        main_states = main_states[:, aux_states.dims[1]:, ...]
        self.cached_residual[self.call_index % 2] = (main_states - residual_base).converted(
            step_storage.working_kind())
    self.call_index = self.call_index + 1
    output_conditioning = self.conditioning_for(step_features, "output")
    return self.finish_output(main_states, conditioning=output_conditioning)


def step_routine_981(self, hidden, step_value, context, repeat_value, item_list=None, adapter_input=None, options={},
                     **extra_keywords):
    change_threshold = options.get("change_threshold")
    max_consecutive_skips = options.get("max_consecutive_skips")
    variant_keys = options.get("variant_keys")
    step_factors = options.get("step_factors")
    cache_enabled = options.get("cache_enabled", True)
    step_index = options.get("step_index")
    _, _, height, width = hidden.dims
    prepared = multiops.layers.padding.pad_to_multiple(hidden, (self.pair_size, self.pair_size))
    _, _, p_height, p_width = prepared.dims
    keep_weight = 1.0 - step_value
    prepared_aux = prepared.kind
    stage_a, stage_b = self.embed_context(keep_weight, context, prepared[0].placement)
    (patch_tokens, patch_positions, grid_height, grid_width, image_scale, context_scale, image_extra,
     context_extra) = self.embed_image(prepared, item_list)
    context_weight, image_gate, image_bias, block_context, block_extra_a, block_extra_b = self.prepare_blocks(
        patch_tokens.dims[0], stage_b.dims[1], [repeat_value] * stage_b.dims[0], image_scale, context_scale,
        image_extra, context_extra, prepared_aux)
    refined_context = stage_b
    for refiner in self.context_refiners:
        refined_context = refiner(refined_context, adapter_input, context_weight, options=options)
    token_count = patch_tokens.dims[1]
    image = self.image_tokens(patch_tokens, patch_positions, grid_height, grid_width, image_bias, image_gate,
                              image_scale, context_scale, stage_a, options=options)
    tokens = multitensor.join([refined_context, image], axis=1)
    if not hasattr(self, "branch_states"):
        self.branch_states = {
            0: {"skip_step": False, "step_scale": 1, "accumulated_change": multitensor.scalar(0.0),
                "step_counter": 0, "cached_residual": None},
            1: {"skip_step": False, "step_scale": 1, "accumulated_change": multitensor.scalar(0.0),
                "step_counter": 0, "cached_residual": None},
        }
    variant_key = variant_keys[-1]
    if variant_key not in self.branch_states:
        self.branch_states[variant_key] = {"skip_step": False, "step_scale": 1,
                                           "accumulated_change": multitensor.scalar(0.0), "step_counter": 0,
                                           "cached_residual": None}

    def update_cache_state(state, position):
        if not cache_enabled:
            return
        factor = step_factors[position]
        state["step_scale"] = state["step_scale"] * factor
        state["step_counter"] = state["step_counter"] + 1
        state["accumulated_change"] += arrays.magnitude(1 - state["step_scale"])
        if state["accumulated_change"] <= change_threshold and state["step_counter"] <= max_consecutive_skips:
            state["skip_step"] = True
        else:
            state["skip_step"] = False
            state["step_scale"] = 1.0
            state["step_counter"] = 0
            state["accumulated_change"] = multitensor.scalar(0.0)

    update_cache_state(self.branch_states[variant_key], step_index)
    use_cached = (cache_enabled and step_index != 0
                  and self.branch_states[variant_key]["cached_residual"] is not None
                  and self.branch_states[variant_key]["skip_step"])
    if use_cached:
        tokens += self.branch_states[variant_key]["cached_residual"].converted(tokens.kind)
    else:
        tokens_before = tokens.duplicate()
        for block in self.combined_blocks:
            tokens = block(tokens, adapter_input, block_context, stage_a, options=options)
        self.branch_states[variant_key]["cached_residual"] = (tokens - tokens_before).converted(
            step_storage.working_kind())
    finished = self.final_stage(tokens, stage_a)
    patch_size = self.pair_size
    cropped_output = lay_out_tokens(finished[:, -token_count:], "tokens to patches", grid_rows=p_height // patch_size,
                                    grid_cols=p_width // patch_size, patch_rows=patch_size,
                                    patch_cols=patch_size)[:, :, :height, :width]
    return -cropped_output
