#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server on the embedded
# SQLite catalogue in ./data (override with TAVMO_DATA_DIR). The browser
# application is at http://localhost:5212/; the first start writes the
# administrator's credentials to data/.first-run.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
export TAVMO_DATA_DIR="${TAVMO_DATA_DIR:-$PWD/data}"
# A first start offers a local storage in the data folder, unless another
# one is configured.
if [ -z "${TAVMO_DEFAULT_STORAGE_DRIVER:-}" ]; then
  export TAVMO_DEFAULT_STORAGE_DRIVER=local TAVMO_DEFAULT_STORAGE_PATH="$TAVMO_DATA_DIR/files"
  mkdir -p "$TAVMO_DEFAULT_STORAGE_PATH"
fi
exec ./build/src/cmd/tavmo/tavmo serve "$@"
