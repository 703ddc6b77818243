#!/usr/bin/env bash
# Installs everything and starts Jupyter Server with the extension enabled. Arguments are passed
# on to `jupyter server` (for example --port=8888 or --ServerApp.token=...).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install.sh
PY=${PYTHON:-python3}
exec "$PY" -m jupyter server --ServerApp.jpserver_extensions="{'zeb_quillo': True}" "$@"
