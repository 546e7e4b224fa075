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
# The sanitizer variant's shared objects carry the names of their globals and
# source files for the sanitizer's reports: plain-text checks skip it.
SANITIZED = os.environ.get("STEPCACHE_SANITIZED") == "1"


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
