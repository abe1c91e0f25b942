#!/bin/sh
# bench/run.sh BUILD_DIR: runs every benchmark script in bench/ against the
# programs in BUILD_DIR and prints the time and peak memory of each.
set -eu
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
for s in bench/*.sh; do
  [ "$s" = bench/run.sh ] && continue
  sh "$s" "$build"
done
