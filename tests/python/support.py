"""Shared helpers of the Python tests."""
import gc
import importlib
import json
import os
import subprocess
import sys
import traceback
import tracemalloc
import unittest

BUILD_DIR = os.environ.get("STEPCACHE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
MODULES_DIR = os.path.join(BUILD_DIR, "modules")
HOST_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "host")
UNDER_MEMCHECK = os.environ.get("STEPCACHE_UNDER_MEMCHECK") == "1"
# The sanitizer variant's shared objects carry the names of their globals and
# source files for the sanitizer's reports: plain-text checks skip it.
SANITIZED = os.environ.get("STEPCACHE_SANITIZED") == "1"


def module_file(name):
    """Path of a built extension module."""
    import sysconfig
    return os.path.join(MODULES_DIR, name + sysconfig.get_config_var("EXT_SUFFIX"))


def close(a, b, tolerance=1e-12):
    """Whether two tensors have the same extents and items that differ by
    at most `tolerance`."""
    return a.dims == b.dims and all(abs(x - y) <= tolerance for x, y in zip(a.data, b.data))


# ----- traceback entries -----
def _frames(exc, source):
    """(frame, line) of the traceback entries that the module with the
    source file name `source` added to exc, outermost first."""
    return [(frame, line) for frame, line in traceback.walk_tb(exc.__traceback__)
            if frame.f_code.co_filename == source]


def entries(exc, source):
    """(function name, line) of _frames(exc, source). The name is the one
    the module gives its code (a method's or a nested function's qualified
    by its class or the enclosing function)."""
    return [(frame.f_code.co_name, line) for frame, line in _frames(exc, source)]


def last_entry(exc, source):
    """The innermost of entries(exc, source)."""
    found = entries(exc, source)
    if not found:
        raise AssertionError("no traceback entry of %s" % source)
    return found[-1]


def entry_lines(exc, source):
    """The lines of entries(exc, source)."""
    return [line for _, line in entries(exc, source)]


# ----- fresh interpreters -----
def run_python(code, extra_path=(), env=None):
    """Runs `code` in a fresh interpreter with the modules, the host and
    these helpers on the path (extra_path first); returns the completed
    process."""
    path = list(extra_path) + [MODULES_DIR, HOST_DIR, os.path.dirname(__file__)]
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(path)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env)


# What code run by fresh_run has at hand.
PRELUDE = "import sys\nfrom support import entries, import_failure, report\n"
REPORT_MARK = "report: "


def fresh_run(code, extra_path=(), env=None):
    """Runs `code` as run_python does, after PRELUDE; returns the values of
    the one report(...) it made. An interpreter that fails, or reports
    other than once, fails the calling test with its standard error."""
    proc = run_python(PRELUDE + code, extra_path, env)
    reports = [json.loads(line[len(REPORT_MARK):]) for line in proc.stdout.splitlines()
               if line.startswith(REPORT_MARK)]
    if proc.returncode != 0 or len(reports) != 1:
        raise AssertionError("exit status %d, %d reports\n%s" % (proc.returncode, len(reports), proc.stderr))
    return reports[0]


def report(**values):
    """In code run by fresh_run: hands the values (as JSON) to the test."""
    # Not print: a test may have taken it out of the builtins.
    sys.stdout.write(REPORT_MARK + json.dumps(values, default=str) + "\n")
    sys.stdout.flush()


def import_failure(name):
    """Imports module `name`: None when that succeeds, else what the failure
    left: the exception's type name and message, the module's traceback
    entries, the names its namespace held at the innermost of them (None
    without one) and whether sys.modules holds the module."""
    try:
        importlib.import_module(name)
    except Exception as e:
        source = name + ".py"
        frames = _frames(e, source)
        bound = sorted(k for k in frames[-1][0].f_globals if not k.startswith("__")) if frames else None
        return {"error": type(e).__name__, "message": str(e), "entries": entries(e, source), "bound": bound,
                "in_modules": name in sys.modules}
    return None


def fresh_import(name, setup="", extra_path=(), env=None):
    """import_failure(name) in a fresh interpreter (fresh_run), after the
    code `setup`; its entries as (function name, line) tuples."""
    failure = fresh_run(setup + "\nreport(failure=import_failure(%r))\n" % name, extra_path, env)["failure"]
    if failure is not None:
        failure["entries"] = [tuple(e) for e in failure["entries"]]
    return failure


# ----- calls, loops and leak checks -----
def raised(call, exc_type):
    """The exception of type exc_type that call() raises, with its traceback
    (assertRaises drops the traceback, which many tests check)."""
    try:
        call()
    except exc_type as e:
        return e
    raise AssertionError("%s not raised" % exc_type.__name__)


class LastFirst(list):
    """A list whose own iterator gives its items last first, as a host's
    list subclass may: a loop that reads it by index sees the other order."""

    def __iter__(self):
        return reversed(self)


def iterations(n):
    """Loop count of a leak check: shorter under memcheck, still > 1."""
    return max(20, n // 50) if UNDER_MEMCHECK else n


class LeakCheck(unittest.TestCase):
    """assertNoLeak(fn, *args): after warming up, many calls of fn leave the
    traced memory and the reference counts of its arguments unchanged."""

    def assertNoLeak(self, fn, *args, calls=2000, slack=4096):
        for _ in range(20):
            fn(*args)
        gc.collect()
        counts = [sys.getrefcount(a) for a in args]
        tracemalloc.start()
        try:
            gc.collect()
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(iterations(calls)):
                fn(*args)
            gc.collect()
            after = tracemalloc.get_traced_memory()[0]
        finally:
            tracemalloc.stop()
        self.assertEqual([sys.getrefcount(a) for a in args], counts, "argument reference counts changed")
        self.assertLess(after - before, slack, "traced memory grew by %d bytes" % (after - before))


def alloc_section_bytes(path):
    """The contents of an ELF file's loaded (SHF_ALLOC) sections: what the
    shared object puts in memory, without symbol tables or debug data. Skips
    the calling test in the sanitizer variant."""
    import struct
    if SANITIZED:
        raise unittest.SkipTest("the sanitizer variant keeps names in its loaded sections")
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise ValueError("not a 64-bit ELF file: %s" % path)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    chunks = []
    for i in range(shnum):
        off = shoff + i * shentsize
        sh_type, sh_flags = struct.unpack_from("<IQ", data, off + 4)
        sh_offset, sh_size = struct.unpack_from("<QQ", data, off + 0x18)
        SHT_NOBITS, SHF_ALLOC = 8, 2
        if sh_flags & SHF_ALLOC and sh_type != SHT_NOBITS:
            chunks.append(data[sh_offset:sh_offset + sh_size])
    return b"\0".join(chunks)


def exported_symbols(path):
    """Names of the defined dynamic symbols of a shared object."""
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    return sorted(line.split()[-1] for line in out.splitlines() if line.strip())
