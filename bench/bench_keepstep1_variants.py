"""step_routine_844 and step_routine_981 against the same routines written in
plain Python over the same stand-in models, per step, on the compute path
and on the reuse path. Prints ratios (lower is better)."""
import types

import timing

timing.use_built_modules()

import keepstep1  # noqa: E402
import multiarray  # noqa: E402
import multiops.layers  # noqa: E402
import multiops.storage  # noqa: E402
import multitensor  # noqa: E402
import stepmodel_stages  # noqa: E402
import stepmodel_twinstream  # noqa: E402
from stepencoding import encode_value  # noqa: E402
from steplayout import lay_out_tokens  # noqa: E402


def plain_routine_844(self, main_states, main_positions, aux_states, aux_positions, step_value, extra_value=None,
                      block_additions=None, options={}, block_options=None, **extra_keywords):
    replacement_groups = options.get("replacement_groups", {})
    change_threshold = options.get("change_threshold")
    max_consecutive_skips = options.get("max_consecutive_skips")
    step_factors = options.get("step_factors")
    cache_enabled = options.get("cache_enabled", False)
    options.get("extra_option")
    if main_states.rank != 3 or aux_states.rank != 3:
        raise ValueError("the streams must have three axes (batch, tokens, features)")
    main = self.prepare_input(main_states)
    kind, place = main.kind, main.placement
    first_code = encode_value(step_value.flattened().duplicate(), 6).converted(kind, place)
    second_code = encode_value(step_value.flattened().duplicate(), 4).converted(kind, place)
    reference_code = encode_value(multitensor.filled_like(step_value, 344, kind=kind), 4).converted(kind, place)
    guide_code = multitensor.join([reference_code, second_code]).converted(kind, place)
    step_features = multitensor.join([first_code, guide_code]).converted(kind, place)
    prepared_steps = self.prepare_steps(multitensor.join((first_code, second_code)))
    replacements = replacement_groups.get("block_replacements", {})
    if not hasattr(self, "accumulated_change"):
        self.accumulated_change = [0.0, 0.0]
        self.step_scale = [1.0, 1.0]
        self.step_counter = [0, 0]
        self.cached_residual = [None, None]
    reuse = False
    if cache_enabled and self.call_index != 0:
        variant = self.call_index % 2
        self.step_scale[variant] *= step_factors[self.call_index]
        self.step_counter[variant] += 1
        self.accumulated_change[variant] += multiarray.magnitude(1 - self.step_scale[variant])
        if (self.accumulated_change[variant] < change_threshold
                and self.step_counter[variant] <= max_consecutive_skips):
            reuse = self.cached_residual[variant] is not None
        else:
            self.accumulated_change[variant] = 0
            self.step_counter[variant] = 0
            self.step_scale[variant] = 1.0
    if reuse:
        main += self.cached_residual[self.call_index % 2].converted(main.kind)
    else:
        residual_base = main.duplicate()
        aux = aux_states
        for block_index, block in enumerate(self.stream_blocks):
            if block_index in self.skipped_blocks:
                continue
            conditioning = (self.conditioning_for(step_features, "main", block_index=block_index),
                            self.conditioning_for(step_features, "aux", block_index=block_index))
            if ("double", block_index) in replacements:
                raise NotImplementedError("the benchmark replaces no block")
            main, aux = block(main_states=main, aux_states=aux, conditioning=conditioning,
                              position_embedding=prepared_steps, block_options=block_options)
        main = multitensor.join((aux, main), 1)
        for block_index, block in enumerate(self.joint_blocks):
            if block_index in self.skipped_joint_blocks:
                continue
            conditioning = self.conditioning_for(step_features, "joint", block_index=block_index)
            main = block(main, conditioning=conditioning, position_embedding=prepared_steps,
                         block_options=block_options)
        main = main[:, aux.dims[1]:, ...]
        self.cached_residual[self.call_index % 2] = (main - residual_base).converted(multiops.storage.working_kind())
    self.call_index = self.call_index + 1
    return self.finish_output(main, conditioning=self.conditioning_for(step_features, "output"))


def plain_routine_981(self, hidden, step_value, context, repeat_value, item_list=None, adapter_input=None,
                      options={}, **extra_keywords):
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
    v = self.embed_image(prepared, item_list)
    b = self.prepare_blocks(v[0].dims[0], stage_b.dims[1], [repeat_value] * stage_b.dims[0], v[4], v[5], v[6], v[7],
                            prepared_aux)
    refined_context = stage_b
    for refiner in self.context_refiners:
        refined_context = refiner(refined_context, adapter_input, b[0], options=options)
    token_count = v[0].dims[1]
    image = self.image_tokens(v[0], v[1], v[2], v[3], b[2], b[1], v[4], v[5], stage_a, options=options)
    tokens = multitensor.join([refined_context, image], axis=1)
    if not hasattr(self, "branch_states"):
        self.branch_states = {0: new_variant_state(), 1: new_variant_state()}
    variant_key = variant_keys[-1]
    if variant_key not in self.branch_states:
        self.branch_states[variant_key] = new_variant_state()

    def update_cache_state(state, position):
        if not cache_enabled:
            return
        factor = step_factors[position]
        state["step_scale"] = state["step_scale"] * factor
        state["step_counter"] = state["step_counter"] + 1
        state["accumulated_change"] += multiarray.magnitude(1 - state["step_scale"])
        if state["accumulated_change"] <= change_threshold and state["step_counter"] <= max_consecutive_skips:
            state["skip_step"] = True
            return
        state["skip_step"] = False
        state["step_scale"] = 1.0
        state["step_counter"] = 0
        state["accumulated_change"] = multitensor.scalar(0.0)

    update_cache_state(self.branch_states[variant_key], step_index)
    state = self.branch_states[variant_key]
    if cache_enabled and step_index != 0 and state["cached_residual"] is not None and state["skip_step"]:
        tokens += state["cached_residual"].converted(tokens.kind)
    else:
        tokens_before = tokens.duplicate()
        for block in self.combined_blocks:
            tokens = block(tokens, adapter_input, b[3], stage_a, options=options)
        state["cached_residual"] = (tokens - tokens_before).converted(multiops.storage.working_kind())
    finished = self.final_stage(tokens, stage_a)
    patch_size = self.pair_size
    return -lay_out_tokens(finished[:, -token_count:], "tokens to patches", grid_rows=p_height // patch_size,
                           grid_cols=p_width // patch_size, patch_rows=patch_size,
                           patch_cols=patch_size)[:, :, :height, :width]


def new_variant_state():
    return {"skip_step": False, "step_scale": 1, "accumulated_change": multitensor.scalar(0.0), "step_counter": 0,
            "cached_residual": None}


def case_844(reuse):
    """Tiny stand-in shapes, so that the routine's own work dominates. On
    the reuse path every call after the first adds the stored residual."""
    main, main_positions, aux, aux_positions = stepmodel_twinstream.make_inputs(rows=1, channels=1, width=1,
                                                                                main_tokens=1, aux_tokens=1)
    step = stepmodel_twinstream.Tensor((1,), [0.5])
    options = {"change_threshold": 1e9 if reuse else -1.0, "max_consecutive_skips": 10 ** 9,
               "step_factors": [1.0] * 4, "cache_enabled": True}
    sides = []
    for routine in (keepstep1.step_routine_844, plain_routine_844):
        model = stepmodel_twinstream.TwinStreamModel(channels=1, width=1, stream_depth=2, joint_depth=2)
        bound = types.MethodType(routine, model)

        def call(bound=bound, model=model):
            model.call_index = 2  # an even call that is not the first
            return bound(main, main_positions, aux, aux_positions, step, None, None, options)

        model.call_index = 0
        bound(main, main_positions, aux, aux_positions, step, None, None, options)
        sides.append((call, model))
    (compiled, compiled_model), (plain, plain_model) = sides
    assert compiled().data == plain().data
    assert compiled_model.block_calls == plain_model.block_calls == (4 if reuse else 12)
    return compiled, plain


def case_981(reuse):
    image, context, repeat_value = stepmodel_stages.make_inputs(rows=1, channels=1, height=2, width=2,
                                                                context_width=1, context_tokens=1)
    options = {"change_threshold": 1e9 if reuse else -1.0, "max_consecutive_skips": 10 ** 9,
               "step_factors": [1.0] * 4, "cache_enabled": True, "variant_keys": [0], "step_index": 1}
    sides = []
    for routine in (keepstep1.step_routine_981, plain_routine_981):
        model = stepmodel_stages.StagedModel(channels=1, width=2, context_width=1, depth=2)
        bound = types.MethodType(routine, model)
        bound(image, 0.25, context, repeat_value, None, None, dict(options, step_index=0))
        sides.append((lambda bound=bound: bound(image, 0.25, context, repeat_value, None, None, options), model))
    (compiled, compiled_model), (plain, plain_model) = sides
    assert compiled().data == plain().data
    assert compiled_model.block_calls == plain_model.block_calls == (2 if reuse else 4)
    return compiled, plain


def main():
    return [
        timing.report("step_routine_844, compute path", timing.compare(*case_844(False), calls=300)),
        timing.report("step_routine_844, reuse path", timing.compare(*case_844(True), calls=300)),
        timing.report("step_routine_981, compute path", timing.compare(*case_981(False), calls=300)),
        timing.report("step_routine_981, reuse path", timing.compare(*case_981(True), calls=300)),
    ]


if __name__ == "__main__":
    main()
