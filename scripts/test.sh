#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on
# any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
rm -rf build/testtmp && mkdir -p build/testtmp
cd build
# A test that fails is run once more: on a loaded two-core machine a
# timing slip in one test must not hide the state of the other several
# hundred. The first failure still prints in full, and the list of tests
# that needed the second run ends the output, so a flaky test is seen and
# fixed rather than lived with.
#
# Each test takes one of the CPUs' "cpus" slots (cmake/tavmo.cmake), so no
# more of them run at once than there are CPUs; the few that spend minutes
# waiting on the server's own clock take one of the "clock" slots instead
# and run beside them.
cpus=$(nproc)
clock=4
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpus": [{"id": "0", "slots": %d}], "clock": [{"id": "0", "slots": %d}]}]}\n' \
  "$cpus" "$clock" >testtmp/resources.json
status=0
ctest --output-on-failure -j"$((cpus + clock))" --resource-spec-file testtmp/resources.json --repeat until-pass:2 "$@" |
  tee testtmp/ctest.log || status=$?
bash ../scripts/flaky-report.sh testtmp/ctest.log
exit "$status"
