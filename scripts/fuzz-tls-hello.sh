#!/bin/sh
# Builds the fuzz target of the TLS hello's server_name and ALPN parsing
# with AddressSanitizer and UndefinedBehaviorSanitizer and runs its
# random-mutation driver for a bounded time. CI runs every target through scripts/fuzz-all.sh.
#   scripts/fuzz-tls-hello.sh [seconds] [seed]   (default 300 s, random seed)
#   scripts/fuzz-tls-hello.sh --replay FILE...   (each kept input once)
#   scripts/fuzz-tls-hello.sh --build   (only builds it)
set -eu
cd "$(dirname "$0")/.."
secs="${1:-300}"
out=build-fuzz
mkdir -p "$out"
# FUZZ_BUILT=1 (scripts/fuzz-all.sh, once it built every target) keeps the
# target that is there.
if [ -z "${FUZZ_BUILT:-}" ] || [ ! -x "$out/tls_hello_fuzz" ]; then
  g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -Isrc fuzz/tls_hello_fuzz.cpp src/lib/http/tls_hello.cpp -o "$out/tls_hello_fuzz"
fi
[ "${1:-}" = --build ] && exit 0
[ "${1:-}" = --replay ] && exec "$out/tls_hello_fuzz" "$@"
exec "$out/tls_hello_fuzz" "$secs" ${2:-}
