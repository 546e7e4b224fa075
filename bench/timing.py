"""Per-call timing for the benchmarks: the best of several rounds, so that
both sides of a ratio are measured the same way in the same run."""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def use_built_modules():
    """Puts the built modules, the stand-in host and the plain routines on
    the module path."""
    build = os.environ.get("STEPCACHE_BUILD_DIR", os.path.join(ROOT, "build"))
    for path in (os.path.join(ROOT, "tests", "reference"), os.path.join(ROOT, "host"), os.path.join(build, "modules")):
        if path not in sys.path:
            sys.path.insert(0, path)


def _round(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return time.perf_counter() - start


def compare(compiled, baseline, calls=20000, rounds=9):
    """Seconds per call of each, best round. Rounds alternate between the
    two so that a busy machine slows both alike."""
    for _ in range(calls // 10):
        compiled()
        baseline()
    best = [float("inf"), float("inf")]
    for _ in range(rounds):
        best[0] = min(best[0], _round(compiled, calls))
        best[1] = min(best[1], _round(baseline, calls))
    return best[0] / calls, best[1] / calls


def report(label, times):
    """Prints one ratio line (lower is better) and returns the ratio."""
    compiled, baseline = times
    ratio = compiled / baseline
    print("%-44s compiled %8.1f ns  plain %8.1f ns  ratio %.3f" % (label, compiled * 1e9, baseline * 1e9, ratio))
    return ratio
