#!/bin/sh
# Builds the office-document text fuzz target (zip archives, XML parts, the
# shared output rules) with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs its random-mutation driver for a bounded time. CI runs every
# target through scripts/fuzz-all.sh.
#   scripts/fuzz-extract-office.sh [seconds] [seed]   (default 300 s, random seed)
#   scripts/fuzz-extract-office.sh --replay FILE...   (each kept input once)
#   scripts/fuzz-extract-office.sh --build   (only builds it)
set -eu
cd "$(dirname "$0")/.."
secs="${1:-300}"
out=build-fuzz
mkdir -p "$out"
# FUZZ_BUILT=1 (scripts/fuzz-all.sh, once it built every target) keeps the
# target that is there.
if [ -z "${FUZZ_BUILT:-}" ] || [ ! -x "$out/extract_office_fuzz" ]; then
  g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -Isrc $(pkg-config --cflags libzip expat zlib) \
    fuzz/extract_office_fuzz.cpp src/content/extract/office.cpp src/content/extract/text.cpp \
    src/base/error.cpp src/base/strings.cpp src/base/utf8.cpp src/base/io.cpp src/base/context.cpp src/base/time.cpp \
    $(pkg-config --libs libzip expat zlib) -lfmt -o "$out/extract_office_fuzz"
fi
[ "${1:-}" = --build ] && exit 0
[ "${1:-}" = --replay ] && exec "$out/extract_office_fuzz" "$@"
exec "$out/extract_office_fuzz" "$secs" ${2:-}
