#!/usr/bin/env bash
# Installs what the build needs (system packages, Python build tools) and builds and installs the
# package with every compiled module. Re-running it rebuilds only what changed (build/skbuild is
# kept between runs, and ccache serves repeated compiles).
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/env.sh

echo "installing the Python build tools"
"$PY" -m pip install -q --disable-pip-version-check --upgrade pip
"$PY" -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" "pybind11>=2.13" ninja "cmake>=3.20"
echo "building and installing the extension into $("$PY" -c 'import sys; print(sys.prefix)')" \
  "(a few minutes the first time, seconds when little changed)"
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation ".${EXTRAS:-}"
