# Sourced by the set-up scripts: picks the Python interpreter and offers the system-package
# installer.
#
# PYTHON names an interpreter to use as it is (a virtual environment of your own, say). Without
# it the scripts use a virtual environment inside the checkout, .venv, made on first use from the
# machine's python3: a distribution's own Python refuses `pip install` outside one (PEP 668).

# apt_install PKG...: installs the Debian packages of the list that are missing.
apt_install() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing system packages: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" != 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
}

# python_version PYTHON: the interpreter's major.minor version, as Debian's package names use it.
python_version() {
  "$1" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")'
}

if [ -n "${PYTHON:-}" ]; then
  PY=$PYTHON
else
  if [ ! -x .venv/bin/python ]; then
    base=$(command -v python3.11 || command -v python3)
    # Debian's Python keeps venv's pip bootstrap in a package of its own.
    if ! "$base" -c 'import ensurepip, venv' >/dev/null 2>&1; then
      apt_install "python$(python_version "$base")-venv"
    fi
    rm -rf .venv
    "$base" -m venv .venv
  fi
  PY=$PWD/.venv/bin/python
fi

# The headers that compiled modules build against (Debian ships them apart from the interpreter).
if ! "$PY" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  apt_install "python$(python_version "$PY")-dev"
fi
export PY
