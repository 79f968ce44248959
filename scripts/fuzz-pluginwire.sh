#!/bin/sh
# Builds the plug-in kit's decoders' fuzz target (manifests, surfaces and
# form fields, strict and lenient, with the size and depth caps) with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs its
# random-mutation driver for a bounded time. CI runs every target through
# scripts/fuzz-all.sh.
#   scripts/fuzz-pluginwire.sh [seconds] [seed]   (default 300 s, random seed)
#   scripts/fuzz-pluginwire.sh --replay FILE...   (each kept input once)
#   scripts/fuzz-pluginwire.sh --build   (only builds it)
set -eu
cd "$(dirname "$0")/.."
secs="${1:-300}"
out=build-fuzz
mkdir -p "$out"
# FUZZ_BUILT=1 (scripts/fuzz-all.sh, once it built every target) keeps the
# target that is there.
if [ -z "${FUZZ_BUILT:-}" ] || [ ! -x "$out/pluginwire_fuzz" ]; then
  g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -Isrc fuzz/pluginwire_fuzz.cpp src/kit/pluginwire/codec.cpp src/kit/pluginwire/manifest_json.cpp \
    src/kit/pluginwire/messages_json.cpp src/kit/pluginwire/records.cpp src/kit/pluginwire/text.cpp \
    src/kit/rtl/rtl.cpp src/lib/json/json.cpp src/lib/json/value.cpp src/base/strings.cpp src/base/utf8.cpp src/base/error.cpp \
    src/base/time.cpp -lfmt -o "$out/pluginwire_fuzz"
fi
[ "${1:-}" = --build ] && exit 0
[ "${1:-}" = --replay ] && exec "$out/pluginwire_fuzz" "$@"
exec "$out/pluginwire_fuzz" "$secs" ${2:-}
