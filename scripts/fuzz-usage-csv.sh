#!/bin/sh
# Builds the usage report CSV reading fuzz target with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs its random-mutation driver for a
# bounded time. CI runs every target through scripts/fuzz-all.sh.
#   scripts/fuzz-usage-csv.sh [seconds] [seed]   (default 300 s, random seed)
#   scripts/fuzz-usage-csv.sh --replay FILE...   (each kept input once)
#   scripts/fuzz-usage-csv.sh --build   (only builds it)
set -eu
cd "$(dirname "$0")/.."
secs="${1:-300}"
out=build-fuzz
mkdir -p "$out"
# FUZZ_BUILT=1 (scripts/fuzz-all.sh, once it built every target) keeps the
# target that is there.
if [ -z "${FUZZ_BUILT:-}" ] || [ ! -x "$out/usage_csv_fuzz" ]; then
  g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -Isrc fuzz/usage_csv_fuzz.cpp src/content/usage/csv.cpp src/base/error.cpp -lfmt -o "$out/usage_csv_fuzz"
fi
[ "${1:-}" = --build ] && exit 0
[ "${1:-}" = --replay ] && exec "$out/usage_csv_fuzz" "$@"
exec "$out/usage_csv_fuzz" "$secs" ${2:-}
