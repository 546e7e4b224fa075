"""The steps that the scripts share (scripts/common.sh): which interpreter
they run and how they bring the build up to date. The file runs from a copy
in a temporary tree, with stand-ins for cmake, pyenv and the tool check that
record their calls, so no build is made."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
STEPS = """
set -euo pipefail
source "$1"
find_python
update_build
echo "PY=$PY"
echo "STEPCACHE_PYTHON=$STEPCACHE_PYTHON"
echo "BUILD=$BUILD"
"""


def executable(path, text):
    with open(path, "w") as f:
        f.write(textwrap.dedent(text).lstrip())
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class SharedSteps(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = os.path.realpath(tmp.name)
        self.root = os.path.join(self.tmp, "root")
        os.makedirs(os.path.join(self.root, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "common.sh"), os.path.join(self.root, "scripts"))
        self.calls = os.path.join(self.tmp, "calls")
        executable(os.path.join(self.root, "scripts", "ensure-tools"), 'echo "ensure-tools" >> %s\n' % self.calls)
        self.stubs = os.path.join(self.tmp, "stubs")
        os.makedirs(self.stubs)
        executable(os.path.join(self.stubs, "cmake"), """
            #!/bin/sh
            echo "cmake $*" >> %s
            [ -z "$CMAKE_FAILS" ] || { echo "stand-in failure"; exit 3; }
        """ % self.calls)
        # pyenv's prefix of 3.10.13: a folder whose python3.10 is this interpreter
        self.prefix = os.path.join(self.tmp, "prefix")
        os.makedirs(os.path.join(self.prefix, "bin"))
        os.symlink(sys.executable, os.path.join(self.prefix, "bin", "python3.10"))
        self.pyenv(answer=self.prefix)

    def pyenv(self, answer=None):
        """A stand-in pyenv: prints `answer` for `prefix 3.10.13`, or fails."""
        executable(os.path.join(self.stubs, "pyenv"), """
            #!/bin/sh
            [ "$*" = "prefix 3.10.13" ] && [ -n "%s" ] && echo "%s" && exit 0
            exit 1
        """ % (answer or "", answer or ""))

    def run_steps(self, **env):
        full = {k: v for k, v in os.environ.items() if k not in ("STEPCACHE_PYTHON", "STEPCACHE_BUILD_DIR")}
        full.update(PATH=self.stubs + os.pathsep + "/usr/bin:/bin", HOME=self.tmp, **env)
        proc = subprocess.run(["bash", "-c", STEPS, "steps", os.path.join(self.root, "scripts", "common.sh")],
                              capture_output=True, text=True, env=full)
        values = dict(line.split("=", 1) for line in proc.stdout.splitlines() if "=" in line)
        calls = []
        if os.path.exists(self.calls):
            with open(self.calls) as f:
                calls = f.read().splitlines()
        return proc, values, calls

    def jobs(self):
        return subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout.strip()

    def test_the_interpreter(self):
        wrong = os.path.join(self.tmp, "python3.11")
        executable(wrong, "#!/bin/sh\necho False\n")  # what a 3.11 answers to the version check
        cases = [  # override, pyenv's answer, interpreter or None, message
            (None, self.prefix, os.path.join(self.prefix, "bin", "python3.10"), None),
            (sys.executable, None, sys.executable, None),
            (wrong, self.prefix, None, "%s is not a CPython 3.10 interpreter (STEPCACHE_PYTHON)" % wrong),
            (os.path.join(self.tmp, "missing"), self.prefix, None, "missing is not a CPython 3.10 interpreter"),
            (None, None, None, "no CPython 3.10: install it (pyenv install 3.10.13) or set STEPCACHE_PYTHON"),
        ]
        for override, answer, interpreter, message in cases:
            with self.subTest(override=override, pyenv=answer):
                self.pyenv(answer)
                proc, values, _ = self.run_steps(STEPCACHE_BUILD_DIR="given",
                                                 **({"STEPCACHE_PYTHON": override} if override else {}))
                if interpreter is None:
                    self.assertEqual(proc.returncode, 1)
                    self.assertIn(message, proc.stderr)
                    self.assertNotIn("PY", values)
                else:
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    # the configure steps run from the scripts get the same one
                    self.assertEqual((values["PY"], values["STEPCACHE_PYTHON"]), (interpreter, interpreter))

    def test_a_given_build_is_used_as_it_is(self):
        proc, values, calls = self.run_steps(STEPCACHE_BUILD_DIR="/some/build")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(values["BUILD"], "/some/build")
        self.assertEqual(calls, [])

    def test_the_scripts_build_is_configured_once_and_built_on_every_run(self):
        build = os.path.join(self.root, "build-scripts")
        configure = "cmake -S %s -B %s -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF" % (self.root, build)
        compile_ = "cmake --build %s -j %s" % (build, self.jobs())
        proc, values, calls = self.run_steps()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(values["BUILD"], build)
        self.assertEqual(calls, ["ensure-tools", configure, compile_])
        self.assertEqual(proc.stdout.count("\n"), 3, "the build says nothing when it succeeds")
        # a folder configured and built before: its modules may be older than their sources
        os.makedirs(os.path.join(build, "modules"))
        for name in ("CMakeCache.txt", os.path.join("modules", "keepslot.so")):
            open(os.path.join(build, name), "w").close()
        os.remove(self.calls)
        proc, _, calls = self.run_steps()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(calls, [compile_])  # the build itself rebuilds what is stale

    def test_a_failing_build_stops_with_its_output(self):
        proc, values, calls = self.run_steps(CMAKE_FAILS="1")
        self.assertEqual(proc.returncode, 3)
        self.assertIn("stand-in failure", proc.stderr)
        self.assertNotIn("BUILD", values)
        self.assertEqual(len(calls), 2)  # the tool check and the configure step


if __name__ == "__main__":
    unittest.main()
