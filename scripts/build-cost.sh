#!/usr/bin/env bash
# Cold build cost: configures and builds the whole tree in a fresh folder
# with ccache off, then prints wall time, CPU time (user + sys of every
# process the build ran), lines of C++ compiled, CPU-seconds per 1,000
# lines and the slowest translation units, by CPU time and by wall time
# (Ninja's log). Run on demand; CI does not run it.
#
#   scripts/build-cost.sh [-j N] [-o DIR] [-t TYPE] [-n COUNT] [-k] [-D VAR=VALUE]...
#
#   -j N      parallel jobs (default 4)
#   -o DIR    build folder (default build-cost/ in the source tree); it is
#             emptied first
#   -t TYPE   CMAKE_BUILD_TYPE (default Release)
#   -n COUNT  how many of the slowest translation units to list (default 10)
#   -k        keep the build folder afterwards
#   -D VAR=VALUE  a CMake cache setting for the build (e.g. -D TAVMO_PCH=ON)
#
# Goals: at most 20 CPU-seconds per 1,000 lines, no translation unit over
# 60 s. Other builds sharing the machine inflate every figure, wall times
# most, but CPU time too (a unit compiled beside a dozen other builds can
# take twice the CPU time it takes on an idle machine), so the script
# prints the load average sampled during the build, its own jobs
# included: compare runs made under the same load.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

jobs=4
out="$src/build-cost"
type=Release
top=10
keep=0
defs=()
while getopts "j:o:t:n:kD:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    o) out=$OPTARG ;;
    t) type=$OPTARG ;;
    n) top=$OPTARG ;;
    k) keep=1 ;;
    D) defs+=("-D$OPTARG") ;;
    *) sed -n '8,17p' "$0" >&2; exit 2 ;;
  esac
done

rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
log="$out/build-cost.log"
export CCACHE_DISABLE=1

# Every compile, C (the translated WebAssembly modules) as well as C++, runs
# under GNU time (scripts/time-step.sh), which appends "wall user sys
# output" to tu-cpu.log; the launcher takes ccache's place.
export TAVMO_STEP_LOG="$out/tu-cpu.log"

cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$src/scripts/time-step.sh" -DCMAKE_C_COMPILER_LAUNCHER="$src/scripts/time-step.sh" \
  "${defs[@]}" >"$log" 2>&1 ||
  { tail -30 "$log"; exit 1; }

# GNU time reports the user and sys time of the build and of all its
# waited-for children, which is every compiler and linker Ninja ran.
# The 1-minute load average every 10 s while the build runs.
(while :; do cut -d' ' -f1 /proc/loadavg; sleep 10; done) >"$out/load.log" &
sampler=$!
trap 'kill "$sampler" 2>/dev/null || true' EXIT
start=$(date +%s.%N)
if ! /usr/bin/time -o "$out/build-cost.times" -f "%U %S" cmake --build "$out" -j "$jobs" -- -k 0 >>"$log" 2>&1; then
  tail -40 "$log"
  echo "build failed; full log in $log" >&2
  exit 1
fi
end=$(date +%s.%N)
kill "$sampler" 2>/dev/null || true
read -r user sys <"$out/build-cost.times"

# Lines of C++ of the project itself: every tracked source and header that
# the build compiles (src/, tests/, bench/, cmake/).
lines=$(git -C "$src" ls-files -z -- src tests bench cmake |
  grep -z -E '\.(cpp|cc|h|hpp)$' | xargs -0 cat | wc -l)

pch_warnings=$(grep -c 'Winvalid-pch' "$log" || true)

python3 - "$src" "$out" "$top" "$jobs" "$start" "$end" "$user" "$sys" "$lines" "$pch_warnings" <<'EOF'
import os, sys
src, out, top, jobs, start, end, user, sys_t, lines, pch = sys.argv[1:]
sys.path.insert(0, os.path.join(src, "scripts"))
import build_steps
top, lines = int(top), int(lines)
wall = float(end) - float(start)
cpu = float(user) + float(sys_t)
walls = build_steps.ninja_walls(out)
cpus = build_steps.step_cpus(os.path.join(out, "tu-cpu.log"))

loads = []
with open(os.path.join(out, "load.log")) as f:
    loads = sorted(float(x) for x in f.read().split())

print(f"jobs                  {jobs}")
if loads:
    print(f"load average          {loads[0]:.1f} / {loads[len(loads) // 2]:.1f} / {loads[-1]:.1f} (min / median / max during the build)")
print(f"wall time             {wall:8.1f} s")
print(f"CPU time              {cpu:8.1f} s (user {float(user):.1f} + sys {float(sys_t):.1f})")
print(f"compile CPU time      {sum(cpus.values()):8.1f} s (the rest is linking, CMake, tools)")
print(f"lines of C++          {lines:8d}")
per = cpu / (lines / 1000.0) if lines else 0.0
print(f"CPU-s per 1,000 lines {per:8.1f}  (goal <= 20)")
print(f"translation units     {sum(1 for o in cpus if build_steps.is_compile(o)):8d}")
print(f"PCH warnings          {int(pch):8d}")
by_cpu = sorted(((t, o) for o, t in cpus.items() if build_steps.is_compile(o)), reverse=True)
print(f"slowest {top} translation units by CPU time (user + sys; wall under -j{jobs}):")
for t, o in by_cpu[:top]:
    flag = "  OVER 60 s" if t > 60 else ""
    print(f"  {t:7.1f} s  (wall {walls.get(o, 0):6.1f} s)  {build_steps.label(out, o)}{flag}")
print(f"TUs over 60 s CPU     {sum(1 for t, _ in by_cpu if t > 60):8d}")
EOF

if [ "$keep" = 0 ]; then
  rm -rf "$out"
fi
