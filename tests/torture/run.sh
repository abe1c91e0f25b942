#!/bin/sh
# tests/torture/run.sh BUILD_DIR: hostile inputs too large or slow for the
# test suite.  Every tests/torture/*.cases table is run against tarvo with
# the build's casetool (the same runner as the suite's tables); the scripts
# beside them hold what a table cannot express.  casetool names each
# failing case and counts the rest; the scripts print one line per case.
# The run fails if any case crashes, hangs, or behaves otherwise than
# expected.
set -eu
build=${1:-build}
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
status=0
for t in tests/torture/*.cases; do
  "$top/$build/tests/casetool" "$top/$build/tarvo" "$t" || status=1
done
for s in tests/torture/*.sh; do
  [ "$s" = tests/torture/run.sh ] && continue
  sh "$s" "$top/$build" || status=1
done
exit $status
