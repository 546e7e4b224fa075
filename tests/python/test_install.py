"""`cmake --install` puts every built module where a host that has the
prefix on its module path imports it."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

import support

MODULES = [name for name in os.environ.get("STEPCACHE_MODULES", "").split(",") if name]
CMAKE = os.environ.get("STEPCACHE_CMAKE", "cmake")


class Install(unittest.TestCase):
    def test_every_module_imports_from_the_prefix(self):
        self.assertTrue(MODULES, "the test command names the built modules")
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run([CMAKE, "--install", support.BUILD_DIR, "--prefix", prefix],
                           check=True, capture_output=True, text=True)
            code = textwrap.dedent("""
                import importlib, os, sys
                for name in sys.argv[1:]:
                    module = importlib.import_module(name)
                    print(name, os.path.dirname(os.path.realpath(module.__file__)))
            """)
            env = dict(os.environ, PYTHONPATH=os.pathsep.join([prefix, support.HOST_DIR]))
            proc = subprocess.run([sys.executable, "-c", code] + MODULES, capture_output=True, text=True, env=env)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            where = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
            self.assertEqual(where, {name: os.path.realpath(prefix) for name in MODULES})


if __name__ == "__main__":
    unittest.main()
