"""Shared helpers of the Python tests."""
import gc
import os
import subprocess
import sys
import tracemalloc
import unittest

BUILD_DIR = os.environ.get("STEPCACHE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
MODULES_DIR = os.path.join(BUILD_DIR, "modules")
HOST_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "host")
UNDER_MEMCHECK = os.environ.get("STEPCACHE_UNDER_MEMCHECK") == "1"


def module_file(name):
    """Path of a built extension module."""
    import sysconfig
    return os.path.join(MODULES_DIR, name + sysconfig.get_config_var("EXT_SUFFIX"))


def run_python(code, extra_path=(), env=None):
    """Runs `code` in a fresh interpreter with the modules and the host on
    the path (extra_path first); returns the completed process."""
    path = list(extra_path) + [MODULES_DIR, HOST_DIR, os.path.dirname(__file__)]
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(path)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env)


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
