#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on
# any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
rm -rf build/testtmp && mkdir -p build/testtmp
cd build
ctest --output-on-failure -j"$(nproc)" "$@"
