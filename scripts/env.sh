# Sourced by the set-up scripts: installs the missing system packages, picks the Python
# interpreter and sets PY to it.
#
# PYTHON names an interpreter to use as it is (a virtual environment of your own, say). Without
# it the scripts use a virtual environment inside the checkout, .venv, made on first use from the
# machine's python3: a distribution's own Python refuses `pip install` outside one (PEP 668).
#
# QUILLO_TEST_PACKAGES=1 adds the system packages that only the tests use.

# The Debian packages that the build and the features need.
SYSTEM_PACKAGES=(
  g++ ccache               # the compiler and its cache
  zlib1g-dev libarchive-dev libisal-dev  # the cache archives: zlib, libarchive, ISA-L's inflate
  libsimdjson-dev          # the structural scan of pipeline events
  rsync                    # the dataset change lists run its dry run
  rclone fuse3             # the dataset mount: rclone over WebDAV, through FUSE
)
# Only the tests need these: GoogleTest for the C++ unit tests, bsdtar to read archives.
TEST_PACKAGES=(libgtest-dev libarchive-tools)

# apt_install PKG...: installs the Debian packages of the list that are missing, all in one go.
apt_install() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" != 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      # No way to install them from here: say what is missing and how to get it, then stop.
      {
        echo "missing system packages: ${missing[*]}"
        echo "this user is not root and sudo is not installed; as root, run:"
        echo "    apt-get update && apt-get install -y ${missing[*]}"
        echo "then run this command again"
      } >&2
      exit 3
    fi
    sudo=(sudo)
  fi
  echo "installing system packages: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
}

# python_version PYTHON: the interpreter's major.minor version, as Debian's package names use it.
python_version() {
  "$1" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")'
}

# has_headers PYTHON: whether the headers that compiled modules build against are there (Debian
# ships them apart from the interpreter; a virtual environment uses its base's).
has_headers() {
  "$1" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'
}

needed=("${SYSTEM_PACKAGES[@]}")
[ -n "${QUILLO_TEST_PACKAGES:-}" ] && needed+=("${TEST_PACKAGES[@]}")
if [ -n "${PYTHON:-}" ]; then
  has_headers "$PYTHON" || needed+=("python$(python_version "$PYTHON")-dev")
else
  base=$(command -v python3.11 || command -v python3)
  if [ ! -x .venv/bin/python ]; then
    # Debian's Python keeps venv's pip bootstrap in a package of its own.
    "$base" -c 'import ensurepip, venv' >/dev/null 2>&1 \
      || needed+=("python$(python_version "$base")-venv")
  fi
  has_headers "$base" || needed+=("python$(python_version "$base")-dev")
fi
apt_install "${needed[@]}"

if [ -n "${PYTHON:-}" ]; then
  PY=$PYTHON
else
  if [ ! -x .venv/bin/python ]; then
    echo "making the virtual environment .venv from $base"
    rm -rf .venv
    "$base" -m venv .venv
  fi
  PY=$PWD/.venv/bin/python
fi
export PY
