#!/usr/bin/env bash
# The g++ that scripts/fuzz-all.sh puts first in PATH while the fuzz
# targets build: it takes the arguments of one g++ command that compiles
# and links a target, compiles each source file on its own through a
# ccache of the fuzz build's own (FUZZ_CCACHE_DIR, used even when
# CCACHE_DISABLE is set for the rest of the run), one compile at a time
# per file and flags, then links the objects with the same flags. The
# targets share most of their sources (223 compiles of 100 files: src/base,
# lib/crypto, the e2e formats), so a file built with the same flags for
# another target is compiled once. The result is what the one command
# makes. Without ccache, or without a source among the arguments, it runs
# the command as given.
set -euo pipefail
real=${FUZZ_REAL_CXX:?FUZZ_REAL_CXX names the compiler}
cache=${FUZZ_CCACHE_DIR:?FUZZ_CCACHE_DIR names the cache folder}
args=("$@")
flags=()
sources=()
links=()
out=
while (($#)); do
  case $1 in
    -o) out=${2:-}; shift ;;
    *.cpp | *.cc | *.c) sources+=("$1") ;;
    -l* | -L* | -Wl,* | *.a | *.so | *.o) links+=("$1") ;;
    *) flags+=("$1") ;;
  esac
  shift
done
if [ -z "$out" ] || ((${#sources[@]} == 0)) || ! command -v ccache >/dev/null; then
  exec "$real" "${args[@]}"
fi

mkdir -p "$cache/locks"
# compile SOURCE [wait]: the object of one source, through the cache. Two
# targets building at once would both miss on a file they share, so each
# file and flags has a lock: without "wait" a file another target is
# compiling is left for later (exit 75) and this one goes on with its
# other files; the second pass waits for it and then finds it cached.
compile() {
  local s=$1 obj="$out.objs/$1.o" key lock=()
  mkdir -p "$(dirname "$obj")"
  key=$(printf '%s\n' "$s" "${flags[@]}" | sha1sum | cut -c1-40)
  [ "${2:-}" = wait ] || lock=(-n -E 75)
  flock "${lock[@]}" "$cache/locks/$key" \
    env -u CCACHE_DISABLE CCACHE_DIR="$cache" ccache "$real" "${flags[@]}" -c "$s" -o "$obj"
}
later=()
for s in "${sources[@]}"; do
  rc=0
  compile "$s" || rc=$?
  if [ "$rc" = 75 ]; then later+=("$s"); elif [ "$rc" != 0 ]; then exit "$rc"; fi
done
for s in "${later[@]}"; do compile "$s" wait; done
objs=()
for s in "${sources[@]}"; do objs+=("$out.objs/$s.o"); done
exec "$real" "${flags[@]}" "${objs[@]}" "${links[@]}" -o "$out"
