#!/bin/sh
# bench/tarvo.sh BUILD_DIR: runs each bench/tarvo/*.tarvo script in file mode
# under GNU time and prints one line per benchmark: its name, its result (the
# last line it printed, or the byte count of its output for strbuild), the
# elapsed seconds and the peak resident memory in KB.  calls.tarvo makes a
# million procedure calls and calls-10k the same with ten thousand: equal
# peaks show that nothing is lost per call.
set -eu
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
case $build in /*) prog=$build/tarvo ;; *) prog=$top/$build/tarvo ;; esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed 's/1000000/10000/' bench/tarvo/calls.tarvo >"$tmp/calls-10k.tarvo"
printf '%-16s %-22s %8s %10s\n' bench result seconds peak-KB
for s in bench/tarvo/*.tarvo "$tmp/calls-10k.tarvo"; do
  name=$(basename "$s" .tarvo)
  /usr/bin/time -f '%e %M' -o "$tmp/time" "$prog" "$s" >"$tmp/out"
  if [ "$name" = strbuild ]; then
    result="$(wc -c <"$tmp/out") bytes"
  else
    result=$(tail -n 1 "$tmp/out")
  fi
  set -- $(tail -n 1 "$tmp/time")
  printf '%-16s %-22s %8s %10s\n' "tarvo-$name" "$result" "$1" "$2"
done
