#!/bin/sh
# bench/vok.sh BUILD_DIR: times `vok -P` on generated C input and reports
# throughput and peak memory; then compares the peak memory of a 100 MB
# input without definitions with that of a 1 KB one.
set -eu
build=${1:-build}
vok="$build/vok"
work=bench/out/vok
mkdir -p "$work"
measure() {  # measure LABEL BYTES CMD... : prints time, MB/s and peak KB
  label=$1; bytes=$2; shift 2
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" > "$work/out.txt" || echo "($label: exit status $?)"
  read -r secs kb < "$work/time.txt"
  mbps=$(awk -v b="$bytes" -v s="$secs" 'BEGIN { if (s > 0) printf "%.1f", b / 1048576 / s; else print "inf" }')
  printf '%-28s %8.2f s %9s MB/s %9d KB peak\n' "$label" "$secs" "$mbps" "$kb"
}
python3 bench/gen_vok_input.py "$work/macro" 40
python3 bench/gen_vok_input.py "$work/plain" 100 plain
python3 bench/gen_vok_input.py "$work/tiny" 0.001 plain
b=$(wc -c < "$work/macro/main.c")
measure "vok -P macro-heavy 40 MB" "$b" "$vok" -P "$work/macro/main.c"
b=$(wc -c < "$work/plain/main.c")
measure "vok -P plain 100 MB" "$b" "$vok" -P "$work/plain/main.c"
b=$(wc -c < "$work/tiny/main.c")
measure "vok -P plain 1 KB" "$b" "$vok" -P "$work/tiny/main.c"
b=$(wc -c < "$work/macro/main.c")
measure "vok -T macro-heavy 40 MB" "$b" "$vok" -T "$work/macro/main.c"
measure "vok -d macro-heavy 40 MB" "$b" "$vok" -d "$work/macro/main.c"
