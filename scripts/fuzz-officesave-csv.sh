#!/bin/sh
# Builds the CSV reading fuzz target (sniffing, the reader, rewrites, code
# pages and UTF-16, cell forms, the form-keeping save) with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs its random-mutation driver for a
# bounded time. CI runs every target through scripts/fuzz-all.sh.
#   scripts/fuzz-officesave-csv.sh [seconds] [seed]   (default 300 s, random seed)
#   scripts/fuzz-officesave-csv.sh --replay FILE...   (each kept input once)
#   scripts/fuzz-officesave-csv.sh --build   (only builds it)
set -eu
cd "$(dirname "$0")/.."
secs="${1:-300}"
out=build-fuzz
mkdir -p "$out/officesave"
# FUZZ_BUILT=1 (scripts/fuzz-all.sh, once it built every target) keeps the
# target that is there.
if [ -z "${FUZZ_BUILT:-}" ] || [ ! -x "$out/officesave_csv_fuzz" ]; then
  python3 src/content/officesave/gen_pages.py "$out/officesave/pages.inc"
  g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -Isrc -I"$out/officesave" fuzz/officesave_csv_fuzz.cpp src/content/officesave/csv.cpp \
    src/content/officesave/encodings.cpp src/content/officesave/canon.cpp \
    src/content/officesave/dialect.cpp src/content/officesave/lineup.cpp src/content/officesave/save.cpp src/base/strings.cpp src/base/utf8.cpp \
    src/base/error.cpp -lfmt -o "$out/officesave_csv_fuzz"
fi
[ "${1:-}" = --build ] && exit 0
[ "${1:-}" = --replay ] && exec "$out/officesave_csv_fuzz" "$@"
exec "$out/officesave_csv_fuzz" "$secs" ${2:-}
