#!/bin/sh
# Builds the fuzz target of the TLS hello's server_name and ALPN parsing
# with AddressSanitizer and UndefinedBehaviorSanitizer and runs its
# random-mutation driver for a bounded time. Not part of CI.
#   scripts/fuzz-tls-hello.sh [seconds] [seed]   (default 300 s, random seed)
set -eu
cd "$(dirname "$0")/.."
secs="${1:-300}"
out=build-fuzz
mkdir -p "$out"
g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
  -Isrc fuzz/tls_hello_fuzz.cpp src/lib/http/tls_hello.cpp -o "$out/tls_hello_fuzz"
exec "$out/tls_hello_fuzz" "$secs" ${2:-}
