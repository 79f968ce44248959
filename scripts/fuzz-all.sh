#!/usr/bin/env bash
# Runs every fuzz target (scripts/fuzz-*.sh: the HTTP request line and
# headers, S3 signatures, WebDAV XML, FTP commands, SFTP packets, NFS XDR, the operator stylesheet,
# the TLS hello, CSV reading, the thumbnail decoders, office-document text) one after another, each for SECONDS with a seed of its own
# that is printed first. The seed comes from the commit under test and the
# target's name, so a run can be repeated from the commit alone (and a
# slower machine runs a prefix of what a faster one ran); FUZZ_SEED=random
# draws fresh ones, FUZZ_SEED=<number> gives every target that one. Each target first replays the inputs kept under
# fuzz/corpus/<target>/ (an input that once made it fail, kept for the
# fix's test); an input that makes it fail now is saved there as
# crash-<seed> and the run fails.
#
#   scripts/fuzz-all.sh SECONDS
set -uo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  sed -n '10p' "$0" >&2
  exit 2
fi
secs=$1
src=$(pwd)
# The targets run in the source folder (their scripts go there) and write
# the failing input to crash-input there.
crash="$src/crash-input"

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
# Every target is built first, as many at once as there are CPUs (each is
# one compiler run); then they run one after another.
start=$(date +%s)
if ! printf '%s\n' "${scripts[@]}" | xargs -P "$(nproc)" -I{} sh {} --build; then
  echo "fuzz-all: a target did not build" >&2
  exit 1
fi
echo "== built every target in $(($(date +%s) - start)) s"

failed=()
for script in "${scripts[@]}"; do
  target=$(basename "$script" .sh)
  target=${target#fuzz-}
  corpus="$src/fuzz/corpus/$target"
  seed=$(seedOf "$target")
  echo "== $target: seed $seed, $secs s"
  start=$(date +%s)
  rm -f "$crash"
  kept=()
  if [ -d "$corpus" ]; then
    while IFS= read -r -d '' f; do kept+=("$f"); done < <(find "$corpus" -type f -print0 | sort -z)
  fi
  # The kept inputs first, then the run.
  if ((${#kept[@]})) && ! FUZZ_BUILT=1 sh "$script" --replay "${kept[@]}"; then
    rm -f "$crash"
    echo "$target: FAILED on a kept input of fuzz/corpus/$target (the fault it was kept for is back)" >&2
    failed+=("$target")
  elif ! FUZZ_BUILT=1 sh "$script" "$secs" "$seed"; then
    if [ -f "$crash" ]; then
      mkdir -p "$corpus"
      mv "$crash" "$corpus/crash-$seed"
      echo "$target: FAILED with seed $seed; the input is kept in fuzz/corpus/$target/crash-$seed" >&2
    else
      echo "$target: FAILED with seed $seed (no input was saved: see the output above)" >&2
    fi
    failed+=("$target")
  fi
  echo "== $target: $(($(date +%s) - start)) s"
done
if ((${#failed[@]})); then
  echo "fuzz-all: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz-all: every target clean"
