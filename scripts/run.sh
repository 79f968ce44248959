#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server on the embedded
# SQLite catalogue in ./data (override with TAVMO_DATA_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
export TAVMO_DATA_DIR="${TAVMO_DATA_DIR:-$PWD/data}"
exec ./build/src/cmd/tavmo/tavmo serve "$@"
