#!/bin/sh
# Builds the NFS server's fuzz target (ONC RPC call records, credentials and
# the XDR arguments of every MOUNT3 and NFS3 procedure, against a file
# system in memory) with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs its random-mutation driver for a bounded time. CI runs every target through scripts/fuzz-all.sh.
#   scripts/fuzz-nfs-rpc.sh [seconds] [seed]   (default 300 s, random seed)
#   scripts/fuzz-nfs-rpc.sh --replay FILE...   (each kept input once)
#   scripts/fuzz-nfs-rpc.sh --build   (only builds it)
set -eu
cd "$(dirname "$0")/.."
secs="${1:-300}"
out=build-fuzz
mkdir -p "$out"
# FUZZ_BUILT=1 (scripts/fuzz-all.sh, once it built every target) keeps the
# target that is there.
if [ -z "${FUZZ_BUILT:-}" ] || [ ! -x "$out/nfs_rpc_fuzz" ]; then
  g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -Isrc fuzz/nfs_rpc_fuzz.cpp src/lib/nfs/server.cpp src/lib/crypto/random.cpp src/base/strings.cpp \
    src/base/utf8.cpp src/base/error.cpp src/base/io.cpp src/base/context.cpp src/base/time.cpp \
    -lfmt -lcrypto -o "$out/nfs_rpc_fuzz"
fi
[ "${1:-}" = --build ] && exit 0
[ "${1:-}" = --replay ] && exec "$out/nfs_rpc_fuzz" "$@"
exec "$out/nfs_rpc_fuzz" "$secs" ${2:-}
