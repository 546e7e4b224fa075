"""step_routine_844 and step_routine_981 against the same routines written in
plain Python, per step, on the compute path and on the reuse path. Both run
over one stand-in host whose every operation is as cheap as a call can be,
so that the ratio is that of the routines' own work. Prints ratios (lower is
better)."""
import types

import timing

timing.use_built_modules()

import keepstep1  # noqa: E402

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
    first_code = encode_value(step_value.flattened().duplicate(), 6).converted(main.kind, main.placement)
    second_code = encode_value(step_value.flattened().duplicate(), 4).converted(main.kind, main.placement)
    reference_code = encode_value(multitensor.filled_like(step_value, 344, kind=main.kind), 4).converted(
        main.kind, main.placement)
    guide_code = multitensor.join([reference_code, second_code]).converted(main.kind, main.placement)
    step_features = multitensor.join([first_code, guide_code]).converted(main.kind, main.placement)
    prepared_steps = self.prepare_steps(multitensor.join((first_code, second_code)))
    replacements = replacement_groups.get("block_replacements", {})
    if not hasattr(self, "accumulated_change"):
        self.accumulated_change = [0.0, 0.0]
        self.step_scale = [1.0, 1.0]
        self.step_counter = [0, 0]
        self.cached_residual = [None, None]
    reuse = False
    if cache_enabled and self.call_index != 0:
        ratio = step_factors[self.call_index]
        self.step_scale[self.call_index % 2] *= ratio
        self.step_counter[self.call_index % 2] += 1
        deviation = arrays.magnitude(1 - self.step_scale[self.call_index % 2])
        self.accumulated_change[self.call_index % 2] += deviation
        if (self.accumulated_change[self.call_index % 2] < change_threshold
                and self.step_counter[self.call_index % 2] <= max_consecutive_skips):
            reuse = self.cached_residual[self.call_index % 2] is not None
        if not reuse:
            self.accumulated_change[self.call_index % 2] = 0
            self.step_counter[self.call_index % 2] = 0
            self.step_scale[self.call_index % 2] = 1.0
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
        self.cached_residual[self.call_index % 2] = (main - residual_base).converted(step_storage.working_kind())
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
        state["accumulated_change"] += arrays.magnitude(1 - state["step_scale"])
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
        state["cached_residual"] = (tokens - tokens_before).converted(step_storage.working_kind())
    finished = self.final_stage(tokens, stage_a)
    patch_size = self.pair_size
    return -lay_out_tokens(finished[:, -token_count:], "tokens to patches", grid_rows=p_height // patch_size,
                           grid_cols=p_width // patch_size, patch_rows=patch_size,
                           patch_cols=patch_size)[:, :, :height, :width]


def new_variant_state():
    return {"skip_step": False, "step_scale": 1, "accumulated_change": multitensor.scalar(0.0), "step_counter": 0,
            "cached_residual": None}


class Value:
    """A stand-in value: every operation gives it back at once."""
    __slots__ = ()
    rank = 3
    kind = "float32"
    placement = "host"
    dims = (1, 1, 2, 2)

    def converted(self, *targets):
        return self

    def duplicate(self):
        return self

    def flattened(self):
        return self

    def __add__(self, other):
        return self

    __sub__ = __iadd__ = __radd__ = __rsub__ = __add__

    def __neg__(self):
        return self

    def __getitem__(self, index):
        return self

    def __le__(self, other):
        return True


V = Value()


def _first(items, axis=-1):
    return items[0]


def _same(value, *args, **keywords):
    return value


# The host library that both sides read as their module globals.
HOST = {
    "multitensor": types.SimpleNamespace(join=_first, filled_like=_same, scalar=lambda v: 0.0),
    "arrays": types.SimpleNamespace(magnitude=abs),
    "step_storage": types.SimpleNamespace(working_kind=lambda: "float32"),
    "multiops": types.SimpleNamespace(layers=types.SimpleNamespace(padding=types.SimpleNamespace(pad_to_multiple=_same))),
    "encode_value": _same,
    "lay_out_tokens": _same,
}


class Blocks:
    """Counts the block calls of a model."""

    def __init__(self):
        self.calls = 0

    def stream(self, main_states=None, aux_states=None, **keywords):
        self.calls += 1
        return main_states, aux_states

    def single(self, hidden, *args, **keywords):
        self.calls += 1
        return hidden


class TwinModel:
    def __init__(self):
        self.blocks = Blocks()
        self.stream_blocks = [self.blocks.stream] * 2
        self.joint_blocks = [self.blocks.single] * 2
        self.skipped_blocks = self.skipped_joint_blocks = ()
        self.call_index = 0

    def prepare_input(self, value):
        return value

    prepare_steps = prepare_input

    def conditioning_for(self, features, role, block_index=None):
        return features

    def finish_output(self, value, conditioning=None):
        return value


class StagedModel:
    pair_size = 1

    def __init__(self):
        self.blocks = Blocks()
        self.combined_blocks = [self.blocks.single] * 2
        self.context_refiners = [lambda value, adapter_input, weight, options=None: value]

    def embed_context(self, keep_weight, context, placement):
        return V, V

    def embed_image(self, image, item_list):
        return V, V, 2, 2, 1.0, 1.0, None, None

    def prepare_blocks(self, *values):
        return V, V, V, V, None, None

    def image_tokens(self, *values, options=None):
        return V

    def final_stage(self, tokens, conditioning):
        return tokens


def new_variant_state():
    return {"skip_step": False, "step_scale": 1, "accumulated_change": multitensor.scalar(0.0), "step_counter": 0,
            "cached_residual": None}



def quick_case(routine, plain_routine, model_type, args, first_args):
    """The compiled routine and its plain twin, each bound to its own model
    and run once with `first_args` (a computed step); the plain twin reads
    the quick host as its globals, the module does while `swapped` is active."""
    import quickhost
    swapped = quickhost.Swapped(keepstep1, HOST)
    plain_globals = dict(globals(), **HOST)
    plain_globals["new_variant_state"] = types.FunctionType(new_variant_state.__code__, plain_globals)
    plain = types.FunctionType(plain_routine.__code__, plain_globals, None, plain_routine.__defaults__)
    sides = []
    with swapped:
        for fn in (routine, plain):
            model = model_type()
            bound = types.MethodType(fn, model)
            bound(*first_args)
            sides.append((model, bound))
    return sides, swapped


def case_844(reuse):
    """On the reuse path every call after the first adds the stored residual."""
    options = {"change_threshold": 1e9 if reuse else -1.0, "max_consecutive_skips": 10 ** 9,
               "step_factors": [1.0] * 4, "cache_enabled": True}
    args = (V, None, V, None, V, None, None, options)
    sides, swapped = quick_case(keepstep1.step_routine_844, plain_routine_844, TwinModel, args, args)

    def call(model, bound):
        model.call_index = 2  # an even call that is not the first
        return bound(*args)

    with swapped:
        for model, bound in sides:
            call(model, bound)
            assert model.blocks.calls == (4 if reuse else 8)
    (cm, cb), (pm, pb) = sides
    return (lambda: call(cm, cb)), (lambda: call(pm, pb)), swapped


def case_981(reuse):
    options = {"change_threshold": 1e9 if reuse else -1.0, "max_consecutive_skips": 10 ** 9,
               "step_factors": [1.0] * 4, "cache_enabled": True, "variant_keys": [0], "step_index": 1}
    args = (V, 0.25, V, 0.5, None, None, options)
    first = args[:-1] + (dict(options, step_index=0),)
    sides, swapped = quick_case(keepstep1.step_routine_981, plain_routine_981, StagedModel, args, first)
    with swapped:
        for model, bound in sides:
            bound(*args)
            assert model.blocks.calls == (2 if reuse else 4)
    (_, cb), (_, pb) = sides
    return (lambda: cb(*args)), (lambda: pb(*args)), swapped


CASES = [("step_routine_844, compute path", case_844, False), ("step_routine_844, reuse path", case_844, True),
         ("step_routine_981, compute path", case_981, False), ("step_routine_981, reuse path", case_981, True)]


def instruction_cases():
    """(label, compiled call, plain call, calls, context) for bench/instructions.py."""
    cases = []
    for label, case, reuse in CASES:
        compiled, plain, swapped = case(reuse)
        cases.append((label, compiled, plain, 1000, swapped))
    return cases


def main():
    ratios = []
    for label, case, reuse in CASES:
        compiled, plain, swapped = case(reuse)
        with swapped:
            ratios.append(timing.report(label, timing.compare(compiled, plain, calls=3000)))
    return ratios


if __name__ == "__main__":
    main()
