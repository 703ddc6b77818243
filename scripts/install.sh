#!/usr/bin/env bash
# Installs what the build needs (system packages, Python build tools) and builds and installs the
# package with every compiled module. Re-running it rebuilds only what changed (build/skbuild is
# kept between runs, and ccache serves repeated compiles).
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/env.sh
# The archive engine of the cache export and import: libarchive, zlib, ISA-L's inflate.
apt_install g++ ccache zlib1g-dev libgtest-dev libarchive-dev libisal-dev
# simdjson: the structural scan of pipeline events.
apt_install libsimdjson-dev
# rsync: the dataset change lists run its dry run.
apt_install rsync
# The dataset mount: rclone over WebDAV, through FUSE.
apt_install rclone fuse3

"$PY" -m pip install -q --disable-pip-version-check --upgrade pip
"$PY" -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" "pybind11>=2.12" ninja "cmake>=3.20"
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation ".${EXTRAS:-}"
