#!/bin/sh
# Builds the S3 API's parser fuzz target (signature parameters, request
# times, the aws-chunked decoder, checksum headers, key names) with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs its
# random-mutation driver for a bounded time. CI runs every target through scripts/fuzz-all.sh.
#   scripts/fuzz-s3-sigv4.sh [seconds] [seed]   (default 300 s, random seed)
#   scripts/fuzz-s3-sigv4.sh --replay FILE...   (each kept input once)
#   scripts/fuzz-s3-sigv4.sh --build   (only builds it)
set -eu
cd "$(dirname "$0")/.."
secs="${1:-300}"
out=build-fuzz
mkdir -p "$out"
# FUZZ_BUILT=1 (scripts/fuzz-all.sh, once it built every target) keeps the
# target that is there.
if [ -z "${FUZZ_BUILT:-}" ] || [ ! -x "$out/s3_sigv4_fuzz" ]; then
  g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -Isrc fuzz/s3_sigv4_fuzz.cpp \
    src/protocols/s3/sigv4.cpp src/lib/sigv4/sigv4.cpp src/protocols/s3/chunked.cpp src/protocols/s3/checksum.cpp src/protocols/s3/keys.cpp \
    src/kit/leafname/leafname.cpp src/lib/crypto/hash.cpp src/lib/crypto/hmac.cpp src/lib/crypto/crc.cpp \
    src/lib/crypto/secret.cpp src/lib/http/request.cpp src/lib/http/date.cpp src/lib/http/headers.cpp src/lib/http/cookie.cpp \
    src/base/strings.cpp src/base/utf8.cpp src/base/error.cpp src/base/url.cpp src/base/time.cpp src/base/context.cpp \
    src/base/io.cpp \
    -ffunction-sections -fdata-sections -Wl,--gc-sections -lfmt -lcrypto -lz -o "$out/s3_sigv4_fuzz"
fi
[ "${1:-}" = --build ] && exit 0
[ "${1:-}" = --replay ] && exec "$out/s3_sigv4_fuzz" "$@"
exec "$out/s3_sigv4_fuzz" "$secs" ${2:-}
