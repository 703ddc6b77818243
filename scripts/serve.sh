#!/usr/bin/env bash
# Installs everything and starts Jupyter Server with the extension enabled. Arguments are passed
# on to `jupyter server` (for example --port=8888 or --IdentityProvider.token=...).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install.sh
. scripts/env.sh
# Jupyter Server refuses to run as root unless told to; containers and CI machines run as root.
as_root=()
[ "$(id -u)" = 0 ] && as_root=(--allow-root)
exec "$PY" -m jupyter_server --no-browser "${as_root[@]}" \
  --ServerApp.jpserver_extensions="{'zeb_quillo': True}" "$@"
