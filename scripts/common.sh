# Sourced by the scripts that run the modules: finds the interpreter and
# brings the modules up to date.
#   STEPCACHE_PYTHON     the CPython 3.10 interpreter to use; without it,
#                        pyenv's 3.10.13 (the configure step's rule too)
#   STEPCACHE_BUILD_DIR  a build folder whose modules are used as they are
#                        (the tests hand in the build they test); without
#                        it, build-scripts/, built on every run
STEPCACHE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Sets PY, and STEPCACHE_PYTHON for the configure steps run from here, or
# stops with what to do when neither rule gives a CPython 3.10.
find_python() {
  local py="${STEPCACHE_PYTHON:-}" pyenv prefix
  if [ -z "$py" ]; then
    pyenv="$(command -v pyenv || echo "$HOME/.pyenv/bin/pyenv")"
    if ! prefix="$("$pyenv" prefix 3.10.13 2>/dev/null)"; then
      echo "${0##*/}: no CPython 3.10: install it (pyenv install 3.10.13) or set STEPCACHE_PYTHON to a 3.10 interpreter" >&2
      exit 1
    fi
    py="$prefix/bin/python3.10"
  fi
  local check='import sys; print(sys.implementation.name == "cpython" and sys.version_info[:2] == (3, 10))'
  if [ "$("$py" -c "$check" 2>/dev/null)" != True ]; then
    echo "${0##*/}: $py is not a CPython 3.10 interpreter${STEPCACHE_PYTHON:+ (STEPCACHE_PYTHON)}" >&2
    exit 1
  fi
  PY="$py"
  export STEPCACHE_PYTHON="$py"
}

# Sets BUILD to the build folder. build-scripts/ holds the modules alone
# (no tests); it is configured when it has no cache yet (and keeps the
# interpreter it was configured for), and built incrementally on every run,
# so that no module is older than its sources. Runs after find_python: the
# configure step takes the interpreter that STEPCACHE_PYTHON names.
update_build() {
  if [ -n "${STEPCACHE_BUILD_DIR:-}" ]; then
    BUILD="$STEPCACHE_BUILD_DIR"
    return
  fi
  BUILD="$STEPCACHE_ROOT/build-scripts"
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    bash "$STEPCACHE_ROOT/scripts/ensure-tools"
    quietly cmake -S "$STEPCACHE_ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
  fi
  quietly cmake --build "$BUILD" -j "$(nproc)"
}

# Runs a command, showing its output only when it fails.
quietly() {
  local log status=0
  log="$(mktemp)"
  "$@" >"$log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || cat "$log" >&2
  rm -f "$log"
  return "$status"
}
