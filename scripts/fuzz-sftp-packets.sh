#!/bin/sh
# Builds the SFTP listener's packet-decoding fuzz target (framing, path
# escaping, the request server) with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs its random-mutation driver for a
# bounded time. CI runs every target through scripts/fuzz-all.sh.
#   scripts/fuzz-sftp-packets.sh [seconds] [seed]   (default 300 s, random seed)
#   scripts/fuzz-sftp-packets.sh --replay FILE...   (each kept input once)
#   scripts/fuzz-sftp-packets.sh --build   (only builds it)
set -eu
cd "$(dirname "$0")/.."
secs="${1:-300}"
out=build-fuzz
mkdir -p "$out"
# FUZZ_BUILT=1 (scripts/fuzz-all.sh, once it built every target) keeps the
# target that is there.
if [ -z "${FUZZ_BUILT:-}" ] || [ ! -x "$out/sftp_packet_fuzz" ]; then
  g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -Isrc fuzz/sftp_packet_fuzz.cpp src/protocols/sftpsrv/escaping.cpp src/lib/sftp/server.cpp \
    src/lib/sftp/filesystem.cpp src/lib/sftp/wire.cpp src/base/strings.cpp src/base/utf8.cpp src/base/error.cpp \
    src/base/time.cpp -lfmt -o "$out/sftp_packet_fuzz"
fi
[ "${1:-}" = --build ] && exit 0
[ "${1:-}" = --replay ] && exec "$out/sftp_packet_fuzz" "$@"
exec "$out/sftp_packet_fuzz" "$secs" ${2:-}
