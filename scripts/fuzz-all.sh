#!/usr/bin/env bash
# Runs every fuzz target (scripts/fuzz-*.sh: the HTTP request line and
# headers, S3 signatures, WebDAV XML, FTP commands, SFTP packets, NFS XDR,
# the operator stylesheet, the TLS hello, CSV reading, the thumbnail
# decoders, office-document text, the plug-in kit's manifests and surfaces,
# the office engine child's request lines and package trees, key files,
# the usage reports' CSV), as many at once as there are CPUs, each for
# SECONDS with a seed of its own printed first. The seed comes from the commit under test and the target's
# name, so a run repeats from the commit alone (a slower machine runs a
# prefix of what a faster one ran); FUZZ_SEED=random draws fresh ones,
# FUZZ_SEED=<n> gives all that one. Each target first replays the inputs
# kept under fuzz/corpus/<target>/ (an input that once made it fail, kept
# for the fix's test); an input that makes it fail now is saved there as
# crash-<seed> and the run fails.
#
#   scripts/fuzz-all.sh SECONDS
#   scripts/fuzz-all.sh --build   (only builds every target; .ci/run does so
#                                 while the plain tests run)
set -uo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 1 ] || ! [[ $1 =~ ^([0-9]+|--build)$ ]]; then
  sed -n '16,18p' "$0" >&2
  exit 2
fi
secs=$1
src=$(pwd)
# The targets run in the source folder (their scripts go there) and each
# writes a failing input to its own crash-input-<target> there.

seed_from=${FUZZ_SEED:-$(git rev-parse HEAD 2>/dev/null || echo random)}
seedOf() {
  if [ "$seed_from" = random ]; then
    od -An -N4 -tu4 /dev/urandom | tr -d ' '
  elif [[ $seed_from =~ ^[0-9]+$ ]]; then
    echo "$seed_from"
  else
    printf '%s %s' "$seed_from" "$1" | cksum | cut -d' ' -f1
  fi
}

scripts=()
for script in scripts/fuzz-*.sh; do
  [ "$script" = scripts/fuzz-all.sh ] || scripts+=("$script")
done
# Every target is built first, as many at once as there are CPUs; then
# they run. Each target's script compiles and links it with one g++
# command; while they build, the g++ first in PATH is
# scripts/shared-objects-cxx.sh, which compiles a source file that several
# targets share (with the same flags) once for all of them, through a
# cache of build-fuzz's own.
start=$(date +%s)
mkdir -p build-fuzz/bin
ln -sf "$src/scripts/shared-objects-cxx.sh" build-fuzz/bin/g++
if ! printf '%s\n' "${scripts[@]}" |
  FUZZ_REAL_CXX=$(command -v g++) FUZZ_CCACHE_DIR="$src/build-fuzz/ccache" PATH="$src/build-fuzz/bin:$PATH" \
    xargs -P "$(nproc)" -I{} sh {} --build; then
  echo "fuzz-all: a target did not build" >&2
  exit 1
fi
echo "== built every target in $(($(date +%s) - start)) s"
[ "$secs" = --build ] && exit 0

# One target: its kept inputs, then the run; its output goes to its log and
# a failing input to its own crash file.
runOne() {
  local script=$1 target corpus seed crash started
  target=$(basename "$script" .sh)
  target=${target#fuzz-}
  corpus="$src/fuzz/corpus/$target"
  crash="$src/crash-input-$target"
  seed=$(seedOf "$target")
  started=$(date +%s)
  echo "== $target: seed $seed, $secs s"
  rm -f "$crash"
  local kept=()
  if [ -d "$corpus" ]; then
    while IFS= read -r -d '' f; do kept+=("$f"); done < <(find "$corpus" -type f -print0 | sort -z)
  fi
  local rc=0
  if ((${#kept[@]})) && ! FUZZ_BUILT=1 FUZZ_CRASH_FILE="$crash" sh "$script" --replay "${kept[@]}"; then
    rm -f "$crash"
    echo "$target: FAILED on a kept input of fuzz/corpus/$target (the fault it was kept for is back)" >&2
    rc=1
  elif ! FUZZ_BUILT=1 FUZZ_CRASH_FILE="$crash" sh "$script" "$secs" "$seed"; then
    if [ -f "$crash" ]; then
      mkdir -p "$corpus"
      mv "$crash" "$corpus/crash-$seed"
      echo "$target: FAILED with seed $seed; the input is kept in fuzz/corpus/$target/crash-$seed" >&2
    else
      echo "$target: FAILED with seed $seed (no input was saved: see the output above)" >&2
    fi
    rc=1
  fi
  echo "== $target: $(($(date +%s) - started)) s"
  return $rc
}

# As many targets at once as there are CPUs, each for its SECONDS; their
# logs are printed whole, in the targets' order, as they end.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
jobs_max=$(nproc)
declare -A pid_of
for script in "${scripts[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs_max)); do wait -n || true; done
  runOne "$script" >"$logs/$(basename "$script").log" 2>&1 &
  pid_of[$script]=$!
done
failed=()
for script in "${scripts[@]}"; do
  rc=0
  wait "${pid_of[$script]}" || rc=$?
  cat "$logs/$(basename "$script").log"
  if [ "$rc" != 0 ]; then
    target=$(basename "$script" .sh)
    failed+=("${target#fuzz-}")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz-all: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz-all: every target clean"
