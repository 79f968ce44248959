#!/bin/sh
# Builds the operator stylesheet sanitiser's fuzz target with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs its
# random-mutation driver for a bounded time. It checks that no accepted
# stylesheet comes out holding "</style" or "@import", or a url() that
# points outside the stylesheet. CI runs every target through scripts/fuzz-all.sh.
#   scripts/fuzz-custom-css.sh [seconds] [seed]   (default 300 s, random seed)
#   scripts/fuzz-custom-css.sh --replay FILE...   (each kept input once)
#   scripts/fuzz-custom-css.sh --build   (only builds it)
set -eu
cd "$(dirname "$0")/.."
secs="${1:-300}"
out=build-fuzz
mkdir -p "$out"
# FUZZ_BUILT=1 (scripts/fuzz-all.sh, once it built every target) keeps the
# target that is there.
if [ -z "${FUZZ_BUILT:-}" ] || [ ! -x "$out/custom_css_fuzz" ]; then
  g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -Isrc fuzz/custom_css_fuzz.cpp src/httpapi/handlers/appearance/css.cpp src/base/strings.cpp \
    src/base/utf8.cpp src/base/error.cpp src/base/io.cpp src/base/context.cpp src/base/time.cpp \
    -lfmt -o "$out/custom_css_fuzz"
fi
[ "${1:-}" = --build ] && exit 0
[ "${1:-}" = --replay ] && exec "$out/custom_css_fuzz" "$@"
exec "$out/custom_css_fuzz" "$secs" ${2:-}
