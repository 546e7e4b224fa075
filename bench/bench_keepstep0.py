"""cached_forward_step against the same routine written in plain Python over
the same stand-in model, per step, on the compute path and on the reuse
path; then the demonstration's cached against uncached wall time. Prints
ratios (lower is better)."""
import time
import types

import timing

timing.use_built_modules()

import keepstep0  # noqa: E402
import plain_keepstep0  # noqa: E402
import stepmodel  # noqa: E402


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
    plain = types.MethodType(plain_keepstep0.cached_forward_step, model)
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
    """The step over host objects that return at once (bench/quickhost.py):
    the compiled step and its plain twin, each on its own model, and the
    globals swapped into both modules while the case runs."""
    import quickhost
    models = quickhost.QuickModel(), quickhost.QuickModel()
    q = models[0].q
    # The change measure is 1.0 at every step: a threshold above it reuses.
    options = {"cache_threshold": 1e9 if reuse else -1.0, "cache_coefficients": [1.0, 0.0],
               "cache_config": {}, "cache_blocks": [0, 1],
               "cache_active": True, "measure_stride": 1}
    latent, context = quickhost.Quick(), quickhost.QuickContext(q)
    compiled = keepstep0.cached_forward_step.__get__(models[0])
    plain = types.MethodType(plain_keepstep0.cached_forward_step, models[1])
    swapped = quickhost.Swapped(quickhost.quick_modules(), keepstep0, plain_keepstep0)
    with swapped:
        for fn in (compiled, plain):
            fn(latent, q, q, None, context, None, None, options)
            fn(latent, q, q, None, context, None, None, options)
    return (lambda: compiled(latent, q, q, None, context, None, None, options),
            lambda: plain(latent, q, q, None, context, None, None, options), swapped, models)


def quick_cases():
    """(label, compiled call, plain call, context, (compiled model, plain
    model)) over the quick host."""
    cases = []
    for path, reuse in (("compute path", False), ("reuse path", True)):
        compiled, plain, swapped, models = quick_step_case(reuse)
        cases.append(("cached_forward_step, " + path, compiled, plain, swapped, models))
    return cases


def instruction_cases():
    """(label, compiled call, plain call, calls, context) for bench/instructions.py:
    over objects that return at once, then over the stand-in host."""
    cases = [(label, compiled, plain, 1000, swapped) for label, compiled, plain, swapped, _ in quick_cases()]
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
