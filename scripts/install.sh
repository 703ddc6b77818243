#!/usr/bin/env bash
# Installs what the build needs (system packages, Python build tools) and builds and installs the
# package with every compiled module. Re-running it rebuilds only what changed (build/skbuild is
# kept between runs, and ccache serves repeated compiles).
set -euo pipefail
cd "$(dirname "$0")/.."

SYSTEM_PACKAGES=(g++ ccache zlib1g-dev libgtest-dev)
missing=()
for pkg in "${SYSTEM_PACKAGES[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing system packages: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

PY=${PYTHON:-python3}
"$PY" -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" "pybind11>=2.12" ninja "cmake>=3.20"
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation ".${EXTRAS:-}"
