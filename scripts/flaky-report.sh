#!/usr/bin/env bash
# Lists the tests of a ctest log (run with --repeat until-pass:N) that
# failed once and then passed: flaky tests, to be fixed.
#
#   scripts/flaky-report.sh CTEST_LOG
set -uo pipefail
log=${1:?usage: flaky-report.sh CTEST_LOG}
[ -f "$log" ] || exit 0
# A failed try prints "Test #N: name ...***Failed"; a later pass of the same
# test prints "Test #N: name ....   Passed".
failed=$(grep -E 'Test +#[0-9]+: [^ ]+ .*\*\*\*(Failed|Timeout|Exception)' "$log" | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u)
[ -n "$failed" ] || exit 0
flaky=()
for t in $failed; do
  if grep -qE "Test +#[0-9]+: $t \.+ +Passed" "$log"; then flaky+=("$t"); fi
done
if ((${#flaky[@]})); then
  echo "=== flaky: passed only on the second run (fix these): ${flaky[*]}"
fi
exit 0
