#!/bin/sh
# Builds the thumbnail decoders' fuzz target (picture headers and decoding,
# zip central directories, listing and text lines) with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs its
# random-mutation driver for a bounded time. CI runs every target through
# scripts/fuzz-all.sh.
#   scripts/fuzz-thumb-decoders.sh [seconds] [seed]   (default 300 s, random seed)
#   scripts/fuzz-thumb-decoders.sh --replay FILE...   (each kept input once)
#   scripts/fuzz-thumb-decoders.sh --build   (only builds it)
set -eu
cd "$(dirname "$0")/.."
secs="${1:-300}"
out=build-fuzz
mkdir -p "$out"
if [ -z "${FUZZ_BUILT:-}" ] || [ ! -x "$out/thumb_decoders_fuzz" ]; then
  g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -ffunction-sections -fdata-sections -Wl,--gc-sections \
    -Isrc $(pkg-config --cflags freetype2 libwebp libtiff-4 libjpeg stb) \
    fuzz/thumb_decoders_fuzz.cpp src/lib/picture/picture.cpp src/content/thumb/archive.cpp \
    src/content/thumb/text.cpp src/content/thumb/fonts.cpp \
    src/base/error.cpp src/base/strings.cpp src/base/io.cpp src/base/context.cpp src/base/time.cpp \
    $(pkg-config --libs freetype2 libwebp libtiff-4 libjpeg stb) -lfmt -o "$out/thumb_decoders_fuzz"
fi
[ "${1:-}" = --build ] && exit 0
[ "${1:-}" = --replay ] && exec "$out/thumb_decoders_fuzz" "$@"
exec "$out/thumb_decoders_fuzz" "$secs" ${2:-}
