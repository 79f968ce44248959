#!/bin/sh
# Builds the WebDAV request parsers' fuzz target (the XML reader and the
# propfind, propertyupdate and lockinfo bodies, the If, Depth, Timeout and
# Lock-Token headers) with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs its random-mutation driver for a bounded time. CI runs every target through scripts/fuzz-all.sh.
#   scripts/fuzz-webdav-parse.sh [seconds] [seed]   (default 300 s, random seed)
#   scripts/fuzz-webdav-parse.sh --replay FILE...   (each kept input once)
#   scripts/fuzz-webdav-parse.sh --build   (only builds it)
set -eu
cd "$(dirname "$0")/.."
secs="${1:-300}"
out=build-fuzz
mkdir -p "$out"
# FUZZ_BUILT=1 (scripts/fuzz-all.sh, once it built every target) keeps the
# target that is there.
if [ -z "${FUZZ_BUILT:-}" ] || [ ! -x "$out/webdav_parse_fuzz" ]; then
  g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -Isrc fuzz/webdav_parse_fuzz.cpp src/lib/webdav/parse.cpp src/lib/xml/xml.cpp src/base/strings.cpp \
    src/base/utf8.cpp src/base/error.cpp src/base/io.cpp src/base/context.cpp src/base/time.cpp \
    -lpugixml -lfmt -o "$out/webdav_parse_fuzz"
fi
[ "${1:-}" = --build ] && exit 0
[ "${1:-}" = --replay ] && exec "$out/webdav_parse_fuzz" "$@"
exec "$out/webdav_parse_fuzz" "$secs" ${2:-}
