"""Demonstration: a sampling loop over the stand-in model, once with the
model's own forward step and once with the step cache of keepstep0 set up by
configure_step_cache and driven through its step_wrapper. Prints the
progress of the cached run and a short comparison of the two runs."""
import argparse
import time
import types

import keepstep0
import stepmodel


def arguments(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--preset", default="flow", choices=["flow", "flow-turbo", "flow-lite"],
                        help="step-cache preset (default: %(default)s)")
    parser.add_argument("--level", type=float, default=20.0,
                        help="cache level from 0 (off) to 100 (most reuse) (default: %(default)s)")
    parser.add_argument("--steps", type=int, default=24, help="sampling steps (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the model and its inputs (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.steps < 1:
        parser.error("--steps must be at least 1")
    return args


def new_model(seed):
    return stepmodel.StepModel(seed=seed, channels=3, width=8, text_width=6, vector_width=4, depth=6)


def main(argv=None):
    args = arguments(argv)
    inputs = stepmodel.make_inputs(rows=2, channels=3, height=4, width=4, text_width=6, vector_width=4,
                                   tokens=(3, 2, 4), seed=args.seed + 100)
    schedule = stepmodel.schedule_of(args.steps)

    plain = stepmodel.ModelHolder(new_model(args.seed))
    start = time.perf_counter()
    plain_out = stepmodel.sample(plain, *inputs, schedule)
    plain_time = time.perf_counter() - start

    cached = stepmodel.ModelHolder(new_model(args.seed))
    wrapper = keepstep0.step_cache_setup().configure_step_cache(
        cached, types.SimpleNamespace(preset=args.preset, level=args.level))
    if wrapper is None:
        print("level %g of preset %s sets no cache up: every step is computed" % (args.level, args.preset))
    depth = len(cached.model.blocks)
    reused = []

    def progress(index, calls):
        state = "reused" if calls == 0 else "computed (%d block calls)" % calls
        if calls == 0:
            reused.append(index)
        print("step %3d/%d  noise level %.3f  %s" % (index + 1, args.steps, schedule[index], state))

    print("cached run: preset %s, level %g, %d steps, %d blocks" % (args.preset, args.level, args.steps, depth))
    start = time.perf_counter()
    cached_out = stepmodel.sample(cached, *inputs, schedule, wrapper=wrapper, on_step=progress)
    cached_time = time.perf_counter() - start

    difference = max(abs(a - b) for a, b in zip(cached_out.data, plain_out.data))
    scale = max(abs(v) for v in plain_out.data)
    print()
    print("steps reused       %d of %d" % (len(reused), args.steps))
    print("block calls        %d cached, %d with the cache off" % (cached.model.block_calls, plain.model.block_calls))
    print("wall time          %.3f s cached, %.3f s with the cache off, ratio %.2f"
          % (cached_time, plain_time, cached_time / plain_time))
    print("largest difference %.4g between the final outputs (largest value %.4g)" % (difference, scale))


if __name__ == "__main__":
    main()
