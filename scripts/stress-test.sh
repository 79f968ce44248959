#!/usr/bin/env bash
# Runs one test N times at once on two CPUs beside busy loops, the way a
# loaded CI machine runs it; fails when any run fails.
#
#   scripts/stress-test.sh [-b BUILD] [-c CPUS] [-l LOOPS] TEST FILTER N
#
#   TEST    the CTest name (tests_sync_test, lib_http); its command, working
#           folder and environment are taken from CTest
#   FILTER  a GoogleTest filter (SyncExe.LazyStorage*), "*" for all
#   N       how many runs at once
#   -b BUILD  build folder (default build/)
#   -c CPUS   CPUs to pin the runs and the loops to (default 0,1)
#   -l LOOPS  busy loops beside the runs (default 2, one per CPU of -c 0,1)
#
# Fixtures (the private PostgreSQL and the like) are not started: a test
# that needs one is run through ctest instead. Each run's output is kept
# in BUILD/stress/<TEST>.<i>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
cpus=0,1
loops=2
while getopts "b:c:l:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    c) cpus=$OPTARG ;;
    l) loops=$OPTARG ;;
    *) sed -n '5,14p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -ne 3 ]; then
  sed -n '5,14p' "$0" >&2
  exit 2
fi
test_name=$1 filter=$2 n=$3
build=$(cd "$build" && pwd)

# The test's command line, folder and environment, one per line:
# "cmd ARG", "dir DIR", "env NAME=VALUE".
spec=$(cd "$build" && ctest --show-only=json-v1 | python3 -c '
import json, sys
name = sys.argv[1]
for t in json.load(sys.stdin)["tests"]:
    if t["name"] != name:
        continue
    for a in t.get("command", []):
        print("cmd", a)
    for p in t.get("properties", []):
        if p["name"] == "WORKING_DIRECTORY":
            print("dir", p["value"])
        elif p["name"] == "ENVIRONMENT":
            for e in p["value"]:
                print("env", e)
    sys.exit(0)
sys.exit(1)
' "$test_name") || { echo "stress-test: no test named $test_name in $build" >&2; exit 2; }

cmd=()
dir=$build
envs=()
while IFS= read -r line; do
  case "$line" in
    "cmd "*) cmd+=("${line#cmd }") ;;
    "dir "*) dir=${line#dir } ;;
    "env "*) envs+=("${line#env }") ;;
  esac
done <<<"$spec"

out="$build/stress"
mkdir -p "$out" "$build/testtmp"
pids=()
busy=()
cleanup() {
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
IFS=, read -r -a cpu_list <<<"$cpus"
for ((i = 0; i < loops; i++)); do
  taskset -c "${cpu_list[i % ${#cpu_list[@]}]}" bash -c 'while :; do :; done' &
  busy+=($!)
done

echo "stress-test: $test_name --gtest_filter=$filter, $n runs at once on CPUs $cpus beside $loops busy loops"
start=$(date +%s)
for ((i = 1; i <= n; i++)); do
  (cd "$dir" && exec env "${envs[@]}" taskset -c "$cpus" "${cmd[@]}" --gtest_filter="$filter") \
    >"$out/$test_name.$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < n; i++)); do
  if wait "${pids[i]}"; then
    echo "  run $((i + 1)): passed"
  else
    echo "  run $((i + 1)): FAILED (exit $?), see $out/$test_name.$((i + 1)).log"
    failed=$((failed + 1))
  fi
done
echo "stress-test: $((n - failed)) of $n passed in $(($(date +%s) - start)) s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
[ "$failed" = 0 ]
