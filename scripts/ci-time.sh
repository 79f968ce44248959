#!/usr/bin/env bash
# What CI costs on a two-core machine: a clean configure, build and test run
# of this tree in a temporary folder, pinned to two CPUs (taskset) with
# ccache off. Prints the wall and CPU time of the build and of the tests,
# the load average each ran under, the costliest translation units and
# links (Ninja's log and scripts/time-step.sh) and the slowest tests.
#
#   scripts/ci-time.sh [-c CPUS] [-o DIR] [-n COUNT] [-k] [-B] [-D VAR=VALUE]... [-- CTEST_ARGS...]
#   scripts/ci-time.sh -s BUILD [-n COUNT]
#
#   -c CPUS       CPUs to pin everything to (taskset list, default 0,1)
#   -o DIR        build folder (default: a new folder under /tmp); emptied first
#   -n COUNT      how many translation units, links and tests to list (default 20)
#   -k            keep the build folder afterwards
#   -B            build only, run no tests
#   -D VAR=VALUE  a CMake cache setting (e.g. -D TAVMO_UNITY_BATCH=16)
#   -s BUILD      only sum up a build folder configured with
#                 -DTAVMO_STEP_TIMES=ON (as .ci/run does, at its end): CPU
#                 time of its compiles and links, CPU-seconds per 1,000
#                 lines, ccache's hits, and the COUNT (default 10) costliest
#                 translation units
#
# Ninja and ctest pick their parallelism from the CPUs they may use, as they
# do on CI (scripts/test.sh). Other work on the same CPUs inflates wall
# times, and CPU times somewhat too: compare runs made under the same load.
# The goal is build + tests under 60 minutes of wall time.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

cpus=0,1
out=""
top=20
keep=0
build_only=0
defs=()
summary=""
while getopts "c:o:n:kBD:s:" opt; do
  case $opt in
    c) cpus=$OPTARG ;;
    o) out=$OPTARG ;;
    n) top=$OPTARG ;;
    k) keep=1 ;;
    B) build_only=1 ;;
    D) defs+=("-D$OPTARG") ;;
    s) summary=$OPTARG ;;
    *) sed -n '8,22p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

# Lines of C++ of the project itself: every tracked source and header that
# the build compiles (src/, tests/, bench/, cmake/), as scripts/build-cost.sh
# counts them.
cpp_lines() {
  git -C "$src" ls-files -z -- src tests bench cmake | grep -z -E '\.(cpp|cc|h|hpp)$' | xargs -0 cat | wc -l
}

if [ -n "$summary" ]; then
  [ -f "$summary/steps-cpu.log" ] || { echo "no $summary/steps-cpu.log: configure with -DTAVMO_STEP_TIMES=ON" >&2; exit 1; }
  [ "$top" = 20 ] && top=10
  python3 - "$src" "$(cd "$summary" && pwd)" "$top" "$(cpp_lines)" <<'EOF'
import os, sys
src, out, top, lines = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
sys.path.insert(0, os.path.join(src, "scripts"))
import build_steps
cpus = build_steps.step_cpus(os.path.join(out, "steps-cpu.log"))
walls = build_steps.ninja_walls(out)
compiles = sorted(((t, o) for o, t in cpus.items() if build_steps.is_compile(o)), reverse=True)
links = sum(t for o, t in cpus.items() if not build_steps.is_compile(o) and o != "?")
cpu = sum(t for t, _ in compiles) + links
print(f"build cost: {cpu:.0f} CPU-s ({sum(t for t, _ in compiles):.0f} in {len(compiles)} compiles, "
      f"{links:.0f} in links) for {lines} lines of C++: {cpu / (lines / 1000.0):.1f} CPU-s per 1,000 lines")
if os.environ.get("CCACHE_DISABLE"):
    print("  ccache was off")
elif os.path.exists(os.path.join(out, "ccache-stats.log")):
    with open(os.path.join(out, "ccache-stats.log")) as f:
        outcomes = f.read().split()
    hits = outcomes.count("direct_cache_hit") + outcomes.count("preprocessed_cache_hit")
    print(f"  ccache: {hits} hits, {outcomes.count('cache_miss')} misses (a hit costs next to nothing)")
print(f"costliest {top} translation units by CPU time (user + sys; wall in the build):")
for t, o in compiles[:top]:
    print(f"  {t:7.1f} s  (wall {walls.get(o, 0):6.1f} s)  {build_steps.label(out, o)}")
EOF
  exit 0
fi

if [ -z "$out" ]; then
  out=$(mktemp -d /tmp/ci-time.XXXXXX)
else
  rm -rf "$out"
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
fi
log="$out/ci-time.log"
export CCACHE_DISABLE=1
export TAVMO_STEP_LOG="$out/steps-cpu.log"
pin=(taskset -c "$cpus")
ncpu=$("${pin[@]}" nproc)
echo "build folder $out, CPUs $cpus ($ncpu), log $log"

# The 1-minute load average every 10 s into the given file, until killed.
sample_load() { (while :; do cut -d' ' -f1 /proc/loadavg; sleep 10; done) >"$1" & }
sampler=""
trap '[ -n "$sampler" ] && kill "$sampler" 2>/dev/null; true' EXIT

# mold links in a child it does not wait for, so its CPU time would be
# lost to the step log: --no-fork keeps the work in the process timed.
link_flags=()
if command -v mold >/dev/null; then link_flags=(-DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-fork); fi

cmake_start=$(date +%s.%N)
"${pin[@]}" cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$src/scripts/time-step.sh" \
  -DCMAKE_CXX_LINKER_LAUNCHER="$src/scripts/time-step.sh" "${link_flags[@]}" "${defs[@]}" >"$log" 2>&1 ||
  { tail -30 "$log"; exit 1; }
cmake_end=$(date +%s.%N)

sample_load "$out/load-build.log"
sampler=$!
build_start=$(date +%s.%N)
if ! "${pin[@]}" /usr/bin/time -o "$out/build.times" -f "%U %S" cmake --build "$out" -- -k 0 >>"$log" 2>&1; then
  grep -E 'error|FAILED' "$log" | head -40
  echo "build failed; full log in $log" >&2
  exit 1
fi
build_end=$(date +%s.%N)
kill "$sampler" 2>/dev/null || true
steps=$(grep -c '^\[' "$log" || true)

test_start=$build_end
test_end=$build_end
echo "0 0" >"$out/test.times"
: >"$out/load-test.log"
test_rc=0
if [ "$build_only" = 0 ]; then
  rm -rf "$out/testtmp" && mkdir -p "$out/testtmp"
  sample_load "$out/load-test.log"
  sampler=$!
  test_start=$(date +%s.%N)
  (cd "$out" && "${pin[@]}" /usr/bin/time -o "$out/test.times" -f "%U %S" \
    ctest --output-on-failure -j"$ncpu" "$@") >"$out/ctest.log" 2>&1 || test_rc=$?
  test_end=$(date +%s.%N)
  kill "$sampler" 2>/dev/null || true
fi

python3 - "$src" "$out" "$top" "$ncpu" "$steps" "$cmake_start" "$cmake_end" "$build_start" "$build_end" \
  "$test_start" "$test_end" "$build_only" <<'EOF'
import os, re, sys
src, out, top, ncpu, steps = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
cs, ce, bs, be, ts, te = map(float, sys.argv[6:12])
build_only = sys.argv[12] == "1"
sys.path.insert(0, os.path.join(src, "scripts"))
import build_steps

def times(name):
    with open(os.path.join(out, name)) as f:
        user, sys_t = map(float, f.read().split()[-2:])
    return user + sys_t

def loads(name):
    with open(os.path.join(out, name)) as f:
        v = sorted(float(x) for x in f.read().split())
    if not v:
        return "-"
    return f"{v[0]:.1f} / {v[len(v) // 2]:.1f} / {v[-1]:.1f} (min / median / max)"

def mins(s):
    return f"{s:8.1f} s ({s / 60:5.1f} min)"

build_wall, build_cpu = be - bs, times("build.times")
test_wall, test_cpu = te - ts, times("test.times")
print(f"CPUs                  {ncpu}")
print(f"configure             {mins(ce - cs)}")
print(f"build wall time       {mins(build_wall)}, {steps} steps")
print(f"build CPU time        {mins(build_cpu)}")
print(f"build load average    {loads('load-build.log')}")
cpus = build_steps.step_cpus(os.path.join(out, "steps-cpu.log"))
compiles = sum(t for o, t in cpus.items() if build_steps.is_compile(o))
links = sum(t for o, t in cpus.items() if not build_steps.is_compile(o))
print(f"  compiles            {mins(compiles)}, {sum(1 for o in cpus if build_steps.is_compile(o))} units")
walls = build_steps.ninja_walls(out)
link_outs = [o for o in cpus if not build_steps.is_compile(o)]
print(f"  links               {mins(links)}, {len(link_outs)} links, {sum(walls.get(o, 0) for o in link_outs):.1f} s of wall")
if not build_only:
    print(f"test wall time        {mins(test_wall)}")
    print(f"test CPU time         {mins(test_cpu)} (of the processes ctest waits for)")
    print(f"test load average     {loads('load-test.log')}")
    with open(os.path.join(out, "ctest.log")) as f:
        text = f.read()
    summary = re.findall(r"^\d+% tests passed.*$", text, re.M)
    print(f"tests                 {summary[-1] if summary else 'no summary (see ctest.log)'}")
    failed = re.findall(r"^\s+\d+ - (\S+) \((\w+)\)", text.split("The following tests FAILED:")[-1], re.M) \
        if "The following tests FAILED:" in text else []
    for name, why in failed:
        print(f"  FAILED {name} ({why})")
print(f"build + tests wall    {mins(build_wall + test_wall)}  (goal under 60 min)")
build_steps.print_top(out, cpus, walls, top, ncpu)
if not build_only:
    costs = []
    path = os.path.join(out, "Testing", "Temporary", "CTestCostData.txt")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                parts = line.split()
                if line.startswith("---"):
                    break
                if len(parts) == 3:
                    costs.append((float(parts[2]), parts[0]))
    costs.sort(reverse=True)
    print(f"slowest {top} tests (wall, under -j{ncpu}):")
    for t, name in costs[:top]:
        print(f"  {t:7.1f} s  {name}")
EOF

if [ "$keep" = 0 ] && [ "$test_rc" = 0 ]; then
  rm -rf "$out"
elif [ "$test_rc" != 0 ]; then
  echo "tests failed; the build folder $out is kept (ctest.log)" >&2
fi
exit "$test_rc"
