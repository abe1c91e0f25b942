#!/bin/sh
# tests/torture/run.sh BUILD_DIR: hostile inputs too large or slow for the
# unit tests.  Each script prints one line per case and fails on the first
# case that crashes, hangs, or behaves otherwise than expected.
set -eu
build=${1:-build}
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
status=0
for s in tests/torture/*.sh; do
  [ "$s" = tests/torture/run.sh ] && continue
  sh "$s" "$top/$build" || status=1
done
exit $status
