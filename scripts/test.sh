#!/usr/bin/env bash
# Installs the packages, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
cd build

# A failed test runs once more, and every such re-run is named at the end: a test that
# passes only the second time is flaky, a fault to find and fix. The re-run stays only while
# no test is known to be flaky (set CORV_TEST_NO_RERUN=1 to see failures without it).
failed_log=Testing/Temporary/LastTestsFailed.log
rm -f "$failed_log"
status=0
ctest --output-on-failure -j "$(nproc)" --timeout 300 || status=$?
if [ "$status" -eq 0 ] || [ ! -s "$failed_log" ] || [ "${CORV_TEST_NO_RERUN:-}" = 1 ]; then
  exit "$status"
fi

first_failures=$(sed 's/^[0-9]*://' "$failed_log")
rm -f "$failed_log"
status=0
ctest --output-on-failure --timeout 300 --rerun-failed || status=$?
still_failing=""
if [ -s "$failed_log" ]; then still_failing=$(sed 's/^[0-9]*://' "$failed_log"); fi

echo
echo "=== Tests that failed and were run again ==="
while IFS= read -r name; do
  [ -n "$name" ] || continue
  if printf '%s\n' "$still_failing" | grep -Fxq -- "$name"; then
    echo "FAILED AGAIN     $name"
  else
    echo "PASSED ON RE-RUN $name  (flaky: fix it)"
  fi
done <<<"$first_failures"
if [ "$status" -eq 0 ] && [ -n "${GITHUB_ACTIONS:-}" ]; then
  echo "::warning::Some tests passed only when run again; see the list above."
fi
exit "$status"
