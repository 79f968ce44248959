#!/bin/sh
# Builds the HTTP request parser's fuzz target with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs its random-mutation driver for a
# bounded time (Debian's clang lacks the C++23 library parts the code
# needs for a libFuzzer build). CI runs every target through scripts/fuzz-all.sh.
#   scripts/fuzz-http-parser.sh [seconds] [seed]   (default 300 s, random seed)
#   scripts/fuzz-http-parser.sh --replay FILE...   (each kept input once)
#   scripts/fuzz-http-parser.sh --build   (only builds it)
set -eu
cd "$(dirname "$0")/.."
secs="${1:-300}"
out=build-fuzz
mkdir -p "$out"
# FUZZ_BUILT=1 (scripts/fuzz-all.sh, once it built every target) keeps the
# target that is there.
if [ -z "${FUZZ_BUILT:-}" ] || [ ! -x "$out/http_parser_fuzz" ]; then
  g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -Isrc fuzz/http_parser_fuzz.cpp src/lib/http/parser.cpp src/lib/http/headers.cpp src/base/strings.cpp \
    src/base/utf8.cpp src/base/error.cpp -lfmt -o "$out/http_parser_fuzz"
fi
[ "${1:-}" = --build ] && exit 0
[ "${1:-}" = --replay ] && exec "$out/http_parser_fuzz" "$@"
exec "$out/http_parser_fuzz" "$secs" ${2:-}
