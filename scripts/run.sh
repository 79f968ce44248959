#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server on the embedded
# SQLite catalogue in ./data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec ./build/src/cmd/tavmo/tavmo --version "$@"
