#!/bin/sh
# Builds the FTP listener's command-reading fuzz target (line reader, verb
# split, times and listing texts) with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs its random-mutation driver for a
# bounded time. CI runs every target through scripts/fuzz-all.sh.
#   scripts/fuzz-ftp-commands.sh [seconds] [seed]   (default 300 s, random seed)
#   scripts/fuzz-ftp-commands.sh --replay FILE...   (each kept input once)
#   scripts/fuzz-ftp-commands.sh --build   (only builds it)
set -eu
cd "$(dirname "$0")/.."
secs="${1:-300}"
out=build-fuzz
mkdir -p "$out"
# FUZZ_BUILT=1 (scripts/fuzz-all.sh, once it built every target) keeps the
# target that is there.
if [ -z "${FUZZ_BUILT:-}" ] || [ ! -x "$out/ftp_command_fuzz" ]; then
  g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -Isrc fuzz/ftp_command_fuzz.cpp src/lib/ftp/command.cpp src/base/strings.cpp src/base/utf8.cpp src/base/error.cpp \
    src/base/time.cpp -lfmt -o "$out/ftp_command_fuzz"
fi
[ "${1:-}" = --build ] && exit 0
[ "${1:-}" = --replay ] && exec "$out/ftp_command_fuzz" "$@"
exec "$out/ftp_command_fuzz" "$secs" ${2:-}
