#!/bin/sh
# fuzz/run.sh SECONDS: builds the fuzz targets with clang++ in build-fuzz/
# and runs each one for SECONDS seconds on its corpus (seeded from
# fuzz/seeds/NAME), with its dictionary.  Fails on the first finding; the
# crashing input is left in fuzz/ as crash-*, timeout-* or leak-*.
set -eu
secs=${1:-180}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
gen=""
command -v ninja >/dev/null 2>&1 && gen="-G Ninja"
test -f build-fuzz/CMakeCache.txt || \
  cmake -S . -B build-fuzz $gen -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DFUZZ=ON \
    -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target tarvo_fuzz vok_fuzz
# vok's seeds are the fixtures of its case tables and the examples, less
# the work-bound fixtures, which are slow by design.
rm -rf build-fuzz/seeds-vok
sh fuzz/extract-seeds.sh build-fuzz/seeds-vok $(ls tests/vok/*.cases | grep -v bounds)
cp examples/*.c examples/ringbuf/src/*.c examples/ringbuf/include/*.h build-fuzz/seeds-vok/
mkdir -p fuzz/seeds/tarvo
for t in tarvo vok; do
  corpus=fuzz/corpus-$t
  seeds=fuzz/seeds/$t
  [ $t = vok ] && seeds=build-fuzz/seeds-vok
  mkdir -p "$corpus"
  echo "== fuzzing $t for $secs s"
  log=build-fuzz/$t.log
  rc=0
  # -timeout: vok runs each input five times under the sanitizers; the
  # fuzz build's work bounds (VOK_FUZZ_BOUNDS) end an input that reaches
  # them far sooner than 20 s, which still catches anything that runs away.
  ASAN_OPTIONS=detect_leaks=1 ./build-fuzz/fuzz/${t}_fuzz "$corpus" "$seeds" \
    -dict="fuzz/$t.dict" -max_total_time="$secs" -timeout=20 -rss_limit_mb=2048 \
    -max_len=16384 -artifact_prefix=fuzz/ -print_final_stats=1 >"$log" 2>&1 || rc=$?
  tail -n 25 "$log"
  if [ $rc -ne 0 ]; then
    echo "fuzz: $t found a problem (exit $rc); see $log"
    exit 1
  fi
done
