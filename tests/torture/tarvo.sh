#!/bin/sh
# tests/torture/tarvo.sh BUILD_DIR_ABS_PATH: the torture cases for tarvo
# that a case table cannot express (the rest are in tests/torture/*.cases):
# peak memory compared between two runs, and a limit on address space.
# Every case runs under "timeout 60", checks the exit status and the key
# line of output, and prints "ok NAME" or "FAIL NAME"; the script exits
# non-zero if any case failed.
set -u
build=${1:?usage: tarvo.sh BUILD_DIR_ABS_PATH}
prog=$build/tarvo
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# verdict NAME WANT_STATUS GOT_STATUS WANT_TEXT FILE: the case passes when the
# status matches and FILE holds WANT_TEXT as a whole line.
verdict() {
  if [ "$3" = "$2" ] && grep -qxF -- "$4" "$5"; then
    echo "ok $1"
  else
    echo "FAIL $1 (status $3, wanted $2; wanted line: $(printf '%s' "$4" | head -c 60))"
    head -c 200 "$5" | sed 's/^/    /'
    echo
    failures=$((failures + 1))
  fi
}

# A million procedure calls in constant memory: the peak must not grow with
# the number of calls.
for n in 10000 1000000; do
  printf 'proc inc {x} {return [+ $x 1]}\nset i 0\nwhile {< $i %s} {set i [inc $i]}\nputs $i\n' $n >"$tmp/calls$n.tarvo"
  /usr/bin/time -f '%M' -o "$tmp/calls$n.kb" timeout 60 "$prog" "$tmp/calls$n.tarvo" >"$tmp/calls$n.out" 2>&1
done
small=$(tail -n 1 "$tmp/calls10000.kb")
big=$(tail -n 1 "$tmp/calls1000000.kb")
if [ "$big" -le $((small + 1024)) ]; then echo "peak within 1 MB: $small KB, $big KB" >>"$tmp/calls1000000.out"; fi
verdict calls-memory 0 0 "peak within 1 MB: $small KB, $big KB" "$tmp/calls1000000.out"

# The memory of running a long script is bounded by its size: a 20 MB
# script of short commands, a quarter of them in the body of a procedure
# called twice, peaks at no more than 4 times its size plus 16 MB.
awk 'BEGIN {
  line = "set a [+ $a 1]\nif {> $a 5} {set b $a} else {set b {}}\n";
  printf "set a 0\nproc body {a} {\n";
  for (n = 0; n < 5 * 1048576; n += length(line)) printf "%s", line;
  printf "return $a\n}\n";
  for (n = 0; n < 15 * 1048576; n += length(line)) printf "%s", line;
  printf "set a [body [body $a]]\nputs $a\n";
}' >"$tmp/long.tarvo"
/usr/bin/time -f '%M' -o "$tmp/long.kb" timeout 60 "$prog" "$tmp/long.tarvo" >"$tmp/long.out" 2>&1
st=$?
size=$(($(wc -c <"$tmp/long.tarvo") / 1024))
peak=$(tail -n 1 "$tmp/long.kb")
if [ "$peak" -le $((4 * size + 16384)) ]; then echo "peak within 4 x size + 16 MB: $peak KB for $size KB" >>"$tmp/long.out"; fi
verdict long-script-memory 0 "$st" "peak within 4 x size + 16 MB: $peak KB for $size KB" "$tmp/long.out"
verdict long-script-value 0 "$st" "485454" "$tmp/long.out"

# Running out of memory: a string doubled until the allocator fails.  Needs
# a limit on address space, which the sanitizers do not run under.
if readelf -d "$prog" 2>/dev/null | grep -q 'libasan'; then
  echo "ok out-of-memory (skipped: sanitizer build)"
else
  printf 'puts started\nset s x\nwhile {== 1 1} {set s $s$s}\n' >"$tmp/oom.tarvo"
  (ulimit -v 262144; timeout 60 "$prog" "$tmp/oom.tarvo") >"$tmp/oom.out" 2>"$tmp/oom.err"
  st=$?
  cat "$tmp/oom.err" >>"$tmp/oom.out"
  verdict out-of-memory 1 "$st" 'Out of memory' "$tmp/oom.out"
  verdict out-of-memory-keeps-output 1 "$st" 'started' "$tmp/oom.out"
fi

[ "$failures" -eq 0 ]
