#!/usr/bin/env bash
# Installs everything, builds, and runs every test: the C++ unit tests (ctest) and the pytest
# suites against a real Jupyter Server.
set -euo pipefail
cd "$(dirname "$0")/.."

export QUILLO_TEST_PACKAGES=1
EXTRAS="[test]" bash scripts/install.sh
. scripts/env.sh

# The cmake, ctest and ninja that pip installed, also where their scripts are not on PATH (a
# virtual environment that is not activated, a pyenv without rehash).
tool_dirs=$("$PY" -c 'import cmake, ninja; print(cmake.CMAKE_BIN_DIR + ":" + ninja.BIN_DIR)')
export PATH="$tool_dirs:$PATH"

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUILLO_BUILD_MODULES=OFF -DQUILLO_BUILD_TESTS=ON >/dev/null
# CMAKE_BUILD_PARALLEL_LEVEL, where set, bounds this build as it bounds the package's: a plain
# -j of every core would override it.
cmake --build build/native -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}"
ctest --test-dir build/native --output-on-failure -j "$jobs"

# Arguments go to pytest in both passes.
"$PY" -m pytest "$@"

# The tests of the fixed system paths (/tarmo/secret.env, /etc/quillo/migration) once more, inside
# a private copy-on-write overlay of the root; the script says why where it cannot make one. In
# there the tests' own conftest keeps only the tests marked root_overlay among those that the
# arguments select, whatever -m, -k or paths they hold.
rc=0
bash scripts/root_overlay.sh "$PY" -m pytest "$@" || rc=$?
[ "$rc" = 0 ] || [ "$rc" = 5 ] || exit "$rc"  # 5: no such test among those selected
