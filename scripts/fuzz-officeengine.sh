#!/bin/sh
# Builds the office engine child's fuzz target (request lines through the
# serve loop, package archives through the file tree) with AddressSanitizer
# and UndefinedBehaviorSanitizer and runs its random-mutation driver for a
# bounded time. CI runs every target through scripts/fuzz-all.sh.
#   scripts/fuzz-officeengine.sh [seconds] [seed]   (default 300 s, random seed)
#   scripts/fuzz-officeengine.sh --replay FILE...   (each kept input once)
#   scripts/fuzz-officeengine.sh --build   (only builds it)
set -eu
cd "$(dirname "$0")/.."
secs="${1:-300}"
out=build-fuzz
mkdir -p "$out"
# FUZZ_BUILT=1 (scripts/fuzz-all.sh, once it built every target) keeps the
# target that is there.
if [ -z "${FUZZ_BUILT:-}" ] || [ ! -x "$out/officeengine_fuzz" ]; then
  g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -Isrc fuzz/officeengine_fuzz.cpp src/content/officeengine/protocol.cpp src/content/officeengine/plan.cpp \
    src/content/officeengine/serve.cpp src/content/officeengine/ziptree.cpp \
    src/content/zipstream/zipread.cpp src/content/zipstream/zipstream.cpp src/kit/regfile/regfile.cpp src/kit/leafname/leafname.cpp src/lib/json/json.cpp src/lib/json/text.cpp \
    src/lib/crypto/hash.cpp src/lib/crypto/crc.cpp src/base/error.cpp src/base/strings.cpp src/base/utf8.cpp \
    src/base/io.cpp src/base/context.cpp src/base/time.cpp src/base/log.cpp \
    $(pkg-config --libs libcrypto zlib) -lfmt -o "$out/officeengine_fuzz"
fi
[ "${1:-}" = --build ] && exit 0
[ "${1:-}" = --replay ] && exec "$out/officeengine_fuzz" "$@"
exec "$out/officeengine_fuzz" "$secs" ${2:-}
