#!/usr/bin/env bash
# Build step launcher for the cost scripts (scripts/build-cost.sh,
# scripts/ci-time.sh): runs a compile or link command under GNU time, which
# appends "wall user sys output" to steps-cpu.log beside this launcher's
# copy in the build folder (or to $TAVMO_STEP_LOG when set). It takes
# ccache's place, so every step really runs; the copy that a build with
# -DTAVMO_STEP_TIMES=ON runs goes ahead of ccache instead, and has ccache
# log each compile's outcome beside it (ccache-stats.log).
log=${TAVMO_STEP_LOG:-$(dirname "$0")/steps-cpu.log}
if [ -z "${TAVMO_STEP_LOG:-}" ]; then export CCACHE_STATSLOG=$(dirname "$0")/ccache-stats.log; fi
obj=?
args=("$@")
for ((i = 0; i < ${#args[@]} - 1; i++)); do
  if [ "${args[i]}" = -o ]; then obj=${args[i + 1]}; fi
done
exec /usr/bin/time -a -o "$log" -f "%e %U %S $obj" "$@"
