"""Demonstration: a sampling loop over a stand-in model, once with the
model's own forward step and once with a step cache. The single-variant
cache (keepstep0, the default) is set up by configure_step_cache and driven
through its step_wrapper; the multi-variant cache (keepstep1, --cache multi)
by setup_step_cache and the per-step function it installs, with the cached
forward routine of the model kind. Prints the progress of the cached run and
a short comparison of the two runs."""
import argparse
import time
import types

# The model kinds of the multi-variant cache, each with the routine whose
# stand-in model the demonstration runs.
MULTI_KINDS = {
    "lumen-base": "primary", "lumen-swift": "primary", "duo-arc": "line 844", "tessel": "secondary",
    "duo-vale-16": "line 637", "duo-vale-24": "line 637", "duo-vale-lite": "line 637", "duo-vale-mini": "line 637",
    "duo-vale-edit": "line 736", "duo-vale-edit-24": "line 736", "twin-fern-lite": "line 637",
    "twin-fern": "line 637", "twin-fern-hd": "line 637", "twin-fern-xl": "line 637", "twin-fern-mini": "line 637",
    "duo-orbit": "line 497", "duo-orbit-fast": "line 497", "mosaic": "line 981", "mosaic-fast": "line 981",
}
# The kind whose factors hold two values for each of exactly 26 steps.
FIXED_STEPS = {"duo-arc": 26}


def multi_family(family, seed):
    """A new model handle of a routine's stand-in model, a function that
    makes the inputs of its runs (from the model and a seed) and a
    description of its blocks."""
    import multimodel
    import stepmodel_branches
    import stepmodel_canvas
    import stepmodel_stages
    import stepmodel_twinstream
    if family in ("primary", "secondary"):
        model_type, inputs_type = ((multimodel.PrimaryModel, multimodel.PrimaryInputs) if family == "primary"
                                   else (multimodel.SecondaryModel, multimodel.SecondaryInputs))
        model = model_type(seed=seed, width=8, paired=3, single=3)
        blocks = "%d paired and %d single blocks" % (len(model.paired_blocks), len(model.single_blocks))
        inputs_of = inputs_type
    elif family == "line 844":
        model = stepmodel_twinstream.TwinStreamModel(seed=seed, width=6)
        blocks = "%d stream and %d joint blocks, two calls a step" % (len(model.stream_blocks), len(model.joint_blocks))
        inputs_of = stepmodel_twinstream.TwinStreamInputs
    elif family == "line 981":
        model = stepmodel_stages.StagedModel(seed=seed, width=6)
        blocks = "%d combined blocks, two variants a step" % len(model.combined_blocks)
        inputs_of = stepmodel_stages.StagedInputs
    elif family == "line 497":
        model = stepmodel_canvas.CanvasModel(seed=seed)
        blocks = "%d blocks" % len(model.stream_blocks)
        inputs_of = lambda model, seed: stepmodel_canvas.CanvasInputs(seed=seed)  # noqa: E731
    else:
        paired = family == "line 736"
        model = (stepmodel_branches.PairedBranchModel if paired else stepmodel_branches.BranchModel)(seed=seed)
        blocks = "%d blocks, a branch per half of the rows" % len(model.blocks)
        inputs_of = lambda model, seed: stepmodel_branches.BranchInputs(paired=paired, seed=seed)  # noqa: E731
    handle = multimodel.ModelHandle(model)
    handle.options["branch_keys"] = [0, 1]  # which rows are which branch, for the routines that ask
    return handle, inputs_of, blocks


def arguments(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cache", default="single", choices=["single", "multi"],
                        help="which step cache runs (default: %(default)s)")
    parser.add_argument("--preset", default="flow", choices=["flow", "flow-turbo", "flow-lite"],
                        help="single: step-cache preset (default: %(default)s)")
    parser.add_argument("--level", type=float, default=20.0,
                        help="single: cache level from 0 (off) to 100 (most reuse) (default: %(default)s)")
    parser.add_argument("--kind", default="lumen-base", choices=sorted(MULTI_KINDS),
                        help="multi: model kind (default: %(default)s)")
    parser.add_argument("--percent", type=float, default=50.0,
                        help="multi: cache percentage from 0 (off) to 100 (most reuse) (default: %(default)s)")
    parser.add_argument("--steps", type=int, default=None,
                        help="sampling steps (default: 24; 26, the only count, for duo-arc)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the model and its inputs (default: %(default)s)")
    args = parser.parse_args(argv)
    fixed = FIXED_STEPS.get(args.kind) if args.cache == "multi" else None
    if fixed is not None and args.steps not in (None, fixed):
        parser.error("model kind %s runs %d steps (two factors for each of them)" % (args.kind, fixed))
    args.steps = args.steps or fixed or 24
    if args.steps < 1:
        parser.error("--steps must be at least 1")
    return args


class Progress:
    """The per-step line of the cached run; remembers the reused steps."""

    def __init__(self, steps, schedule):
        self.steps, self.schedule, self.reused = steps, schedule, []

    def __call__(self, index, calls):
        state = "reused" if calls == 0 else "computed (%d block calls)" % calls
        if calls == 0:
            self.reused.append(index)
        print("step %3d/%d  noise level %.3f  %s" % (index + 1, self.steps, self.schedule[index], state))


def report(progress, cached_calls, plain_calls, cached_time, plain_time, cached_out, plain_out):
    difference = max(abs(a - b) for a, b in zip(cached_out.data, plain_out.data))
    scale = max(abs(v) for v in plain_out.data)
    print()
    print("steps reused       %d of %d" % (len(progress.reused), progress.steps))
    print("block calls        %d cached, %d with the cache off" % (cached_calls, plain_calls))
    print("wall time          %.3f s cached, %.3f s with the cache off, ratio %.2f"
          % (cached_time, plain_time, cached_time / plain_time))
    print("largest difference %.4g between the final outputs (largest value %.4g)" % (difference, scale))


def timed(run):
    start = time.perf_counter()
    result = run()
    return result, time.perf_counter() - start


def new_model(seed):
    """The stand-in model of the single-variant run."""
    import stepmodel
    return stepmodel.StepModel(seed=seed, channels=3, width=8, text_width=6, vector_width=4, depth=6)


def run_single(args):
    import keepstep0
    import stepmodel

    inputs = stepmodel.make_inputs(rows=2, channels=3, height=4, width=4, text_width=6, vector_width=4,
                                   tokens=(3, 2, 4), seed=args.seed + 100)
    schedule = stepmodel.schedule_of(args.steps)
    plain = stepmodel.ModelHolder(new_model(args.seed))
    plain_out, plain_time = timed(lambda: stepmodel.sample(plain, *inputs, schedule))

    cached = stepmodel.ModelHolder(new_model(args.seed))
    wrapper = keepstep0.step_cache_setup().configure_step_cache(
        cached, types.SimpleNamespace(preset=args.preset, level=args.level))
    if wrapper is None:
        print("level %g of preset %s sets no cache up: every step is computed" % (args.level, args.preset))
    progress = Progress(args.steps, schedule)
    print("cached run: preset %s, level %g, %d steps, %d blocks"
          % (args.preset, args.level, args.steps, len(cached.model.blocks)))
    cached_out, cached_time = timed(
        lambda: stepmodel.sample(cached, *inputs, schedule, wrapper=wrapper, on_step=progress))
    report(progress, cached.model.block_calls, plain.model.block_calls, cached_time, plain_time, cached_out,
           plain_out)


def run_multi(args):
    import keepstep1
    import multimodel

    family = MULTI_KINDS[args.kind]
    schedule = multimodel.schedule_of(args.steps)
    plain, inputs_type, blocks = multi_family(family, args.seed)
    inputs = inputs_type(plain.model, seed=args.seed + 100)
    if not hasattr(plain.model, "plain_forward"):
        # A model without an uncached step of its own runs the routine with
        # the cache set up but enabled at no step.
        keepstep1.multi_step_cache().setup_step_cache(plain, multimodel.cache_config(args.kind, args.percent))
        plain.options["first_cached_step"] = len(schedule)
    plain_out, plain_time = timed(lambda: multimodel.sample(plain, inputs, schedule))

    cached = multi_family(family, args.seed)[0]
    keepstep1.multi_step_cache().setup_step_cache(cached, multimodel.cache_config(args.kind, args.percent))
    if cached.step_function is None:
        print("%g percent of model kind %s sets no cache up: every step is computed" % (args.percent, args.kind))
    progress = Progress(args.steps, schedule)
    print("cached run: model kind %s (%s routine), %g percent, %d steps, %s"
          % (args.kind, family, args.percent, args.steps, blocks))
    cached_out, cached_time = timed(lambda: multimodel.sample(cached, inputs, schedule, on_step=progress))
    report(progress, cached.model.block_calls, plain.model.block_calls, cached_time, plain_time, cached_out,
           plain_out)


def main(argv=None):
    args = arguments(argv)
    (run_multi if args.cache == "multi" else run_single)(args)


if __name__ == "__main__":
    main()
