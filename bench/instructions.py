"""Instructions per call under callgrind: each case's compiled routine and
the same routine in plain Python, as executed instructions (repeatable on a
busy machine; string hashing is fixed for the run). The calls of one case
run between two markers (calls of sys.getswitchinterval, before which
callgrind dumps its counts); the loop's own cost, measured the same way with
a call that does nothing, is taken out.
Instructions inside calls of functools.partial objects are taken out too:
the host objects of bench/quickhost.py are made of them, so that the cases
over them count the routine's own work; the stand-in host uses none.

    python3.10 bench/instructions.py        (runs itself under callgrind)
"""
import glob
import json
import os
import subprocess
import sys
import tempfile

import timing

MARKER = "sys_getswitchinterval"
# The own-work ratio each routine is to reach (cases over the stand-in host
# have none: there the host's arithmetic dominates both sides). A target not
# met is reported, not failed: it is what the next round works towards.
KEEPSTEP1_ROUTINES = ("cached_forward_primary", "cached_forward_secondary", "step_routine_497", "step_routine_637",
                      "step_routine_736", "step_routine_844", "step_routine_981")
TARGETS = dict({"dispatch": 0.42, "cached_forward_step": 0.42, "attention_forward": 0.45},
               **{name: 0.50 for name in KEEPSTEP1_ROUTINES})
SUITES = ("bench_keepslot", "bench_keepstep0", "bench_attention", "bench_chartrecast", "bench_keepstep1")


def loop(fn, calls):
    for _ in range(calls):
        fn()


def noop():
    return None


def measure():
    """Under callgrind: each case's three loops between markers; prints the
    cases as one JSON line."""
    timing.use_built_modules()
    sys.path.insert(0, timing.HERE)
    import importlib
    mark = sys.getswitchinterval
    done = []
    for suite in SUITES:
        for label, compiled, plain, calls, context in importlib.import_module(suite).instruction_cases():
            if context is not None:
                context.__enter__()
            try:
                for fn in (noop, compiled, plain):
                    fn()
                    loop(fn, 2)
                mark()
                loop(noop, calls)
                mark()
                loop(compiled, calls)
                mark()
                loop(plain, calls)
                mark()
            finally:
                if context is not None:
                    context.__exit__(None, None, None)
            done.append((label, calls))
    print(json.dumps(done))


HOST_CALLS = ("partial_vectorcall", "partial_call")


def dump_count(path):
    """The instructions of one dump, less those inside calls of partial
    objects (the inclusive cost of each such call made from outside one)."""
    total = host = 0
    caller = callee = ""
    pending = False
    with open(path) as f:
        for line in f:
            if line.startswith("summary:"):
                total = int(line.split()[1])
            elif line.startswith("fn="):
                caller = line[3:].strip()
            elif line.startswith("cfn="):
                callee = line[4:].strip()
            elif line.startswith("calls="):
                pending = callee.endswith(HOST_CALLS) and not caller.endswith(HOST_CALLS)
            elif pending and line[:1].isdigit() or pending and line[:1] in "+-*":
                host += int(line.split()[-1])
                pending = False
    return total - host


def phase_counts(out_file):
    """Instructions of each dump, in dump order."""
    parts = sorted(glob.glob(out_file + ".*"), key=lambda p: int(p.rsplit(".", 1)[1]))
    return [dump_count(path) for path in parts]


def main():
    with tempfile.TemporaryDirectory() as folder:
        out_file = os.path.join(folder, "callgrind.out")
        proc = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file, "--dump-before=" + MARKER,
             "--dump-instr=no", "--compress-strings=no", sys.executable, os.path.abspath(__file__), "--measure"],
            capture_output=True, text=True, env=dict(os.environ, PYTHONHASHSEED="0"))
        if proc.returncode != 0:
            sys.exit("callgrind run failed:\n" + proc.stderr[-4000:])
        cases = json.loads(proc.stdout.strip().splitlines()[-1])
        # Dump 1 is everything up to the first marker; then 4 markers a case.
        counts = phase_counts(out_file)[1:]
    ratios = []
    for i, (label, calls) in enumerate(cases):
        empty, compiled, plain = counts[4 * i:4 * i + 3]
        own_compiled = (compiled - empty) / calls
        own_plain = (plain - empty) / calls
        ratio = own_compiled / own_plain
        ratios.append((label, ratio))
        target = None if "stand-in" in label else TARGETS.get(label.split(",")[0])
        verdict = "" if target is None else "  target %.2f %s" % (target, "met" if ratio <= target else "NOT met")
        print("%-52s compiled %9.0f  plain %9.0f  instructions/call  ratio %.3f%s"
              % (label, own_compiled, own_plain, ratio, verdict))
    return ratios


if __name__ == "__main__":
    if "--measure" in sys.argv:
        measure()
    else:
        main()
