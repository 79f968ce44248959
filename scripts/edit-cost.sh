#!/usr/bin/env bash
# Edit loop cost: in an existing, built folder, changes one source file
# the way an edit does (a line that alters its preprocessed text, unique
# to this run so ccache cannot serve it even on a repeat), rebuilds one target and prints wall time, CPU
# time (user + sys of everything the build ran), the build steps and the
# load average. The file is put back and the target rebuilt afterwards.
#
#   scripts/edit-cost.sh [-b BUILD] FILE TARGET
#
#   -b BUILD  build folder (default build/ in the source tree)
#   FILE      a .cpp file of the tree, e.g. src/catalogue/model/files.cpp
#   TARGET    what to rebuild, e.g. tavmo_catalogue_tests (the area's test executable)
#
# Goal: under 20 s wall for a file of a package and its test executable,
# with a warm ccache.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
while getopts "b:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    *) sed -n '8,12p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -ne 2 ] || [ ! -f "$1" ]; then
  sed -n '8,12p' "$0" >&2
  exit 2
fi
file=$1
target=$2

# The target must be up to date first, or the figure counts other work.
cmake --build "$build" --target "$target" >/dev/null

saved=$(mktemp)
cp -p "$file" "$saved"
restore() {
  cp "$saved" "$file"
  rm -f "$saved"
  cmake --build "$build" --target "$target" >/dev/null 2>&1 || true
}
trap restore EXIT
probe="edit-cost probe $(date +%s%N) $$"
printf '\nstatic_assert(sizeof(char) == 1, "%s");\n' "$probe" >>"$file"

load=$(cut -d' ' -f1 /proc/loadavg)
times=$(mktemp)
log=$(mktemp)
if ! /usr/bin/time -o "$times" -f "%e %U %S" cmake --build "$build" --target "$target" >"$log" 2>&1; then
  tail -30 "$log"
  rm -f "$times" "$log"
  exit 1
fi
read -r wall user sys <"$times"
echo "$file -> $target: wall $wall s, CPU $(awk "BEGIN {print $user + $sys}") s, load average $load at the start"
grep -E '^\[[0-9]+/[0-9]+\] (Building|Linking)' "$log" | sed 's/^/  /'
rm -f "$times" "$log"
