#!/bin/sh
# tests/torture/tarvo.sh BUILD_DIR_ABS_PATH: hostile inputs for tarvo, made
# on the fly.  Every case runs under "timeout 60", checks the exit status
# and the key line of output, and prints "ok NAME" or "FAIL NAME"; the
# script exits non-zero if any case failed.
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

# script NAME WANT_STATUS WANT_TEXT: runs $tmp/NAME.tarvo in file mode.
script() {
  timeout 60 "$prog" "$tmp/$1.tarvo" >"$tmp/$1.out" 2>&1
  verdict "$1" "$2" $? "$3" "$tmp/$1.out"
}

# repeat N TEXT: TEXT written N times without a line feed.
repeat() { awk -v n="$1" -v t="$2" 'BEGIN { for (i = 0; i < n; i++) printf "%s", t }'; }

# 8192-byte scripts of nested and unbalanced delimiters.
{ printf 'puts '; repeat 4093 '['; repeat 4094 ']'; } >"$tmp/brackets.tarvo"
script brackets 0 'Nesting too deep'

{ printf 'puts '; repeat 4093 '{'; repeat 4093 '}'; printf '\n'; } >"$tmp/braces.tarvo"
{ repeat 4092 '{'; repeat 4092 '}'; } >"$tmp/braces.want"
script braces 0 "$(cat "$tmp/braces.want")"

# Only 8192 bytes are read: the brace runs to the end and names a command,
# whose message is cut to its 1024-byte buffer.
repeat 8192 '{' >"$tmp/open-braces.tarvo"
printf 'puts done\n' >>"$tmp/open-braces.tarvo"
script open-braces 0 "No such command '$(repeat 1006 '{')"

repeat 8192 '[' >"$tmp/open-brackets.tarvo"
script open-brackets 0 'Nesting too deep'

{ printf 'puts '; repeat 4093 '"['; } >"$tmp/quotes.tarvo"
script quotes 0 'Nesting too deep'

{ printf 'puts {end}\n'; repeat 2730 '"\\$'; } >"$tmp/quote-escapes.tarvo"
script quote-escapes 0 'end'

# A fixed pseudo-random mix of every delimiter, 8192 bytes.
awk 'BEGIN { srand(7); s = "{}[]\"$\\ ;\n#x"; for (i = 0; i < 8192; i++) printf "%s", substr(s, int(rand() * 13) + 1, 1) }' \
  >"$tmp/mixed.tarvo"
printf '\nputs survived\n' >>"$tmp/mixed.tarvo"
timeout 60 "$prog" "$tmp/mixed.tarvo" >"$tmp/mixed.out" 2>&1
st=$?
echo "exit $st" >>"$tmp/mixed.out"
verdict mixed 0 "$st" 'exit 0' "$tmp/mixed.out"

# Recursion without end, through calls and through while/if bodies.
printf 'puts before\nproc f {n} {f [+ $n 1]}\nf 0\n' >"$tmp/recursion.tarvo"
script recursion 0 'Nesting too deep'
printf 'proc w {} {while {== 1 1} {if {== 1 1} {w}}}\nw\n' >"$tmp/recursion-loops.tarvo"
script recursion-loops 0 'Nesting too deep'

# Many variables and many procedures.
cat >"$tmp/variables.tarvo" <<'T'
set i 0
while {< $i 100000} {set v$i $i; set i [+ $i 1]}
puts [+ $v0 $v99999]
T
script variables 0 '99999'

cat >"$tmp/procedures.tarvo" <<'T'
set i 0
while {< $i 10000} {proc p$i {} "return $i"; set i [+ $i 1]}
puts [p0]/[p9999]
T
script procedures 0 '0/9999'

# A million iterations with break and continue.
cat >"$tmp/loop.tarvo" <<'T'
set i 0
set n 0
while {== 1 1} {
    set i [+ $i 1]
    if {> $i 1000000} {break}
    if {!= [* [/ $i 2] 2] $i} {continue}
    set n [+ $n 1]
}
puts $i/$n
T
script loop 0 '1000001/500000'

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

# Prompt input: lines of 10 000 bytes, then input without a final newline.
{ repeat 10000 x; printf '\n'; repeat 10000 ' '; printf 'puts long\n'; printf 'puts last'; } >"$tmp/prompt.in"
timeout 60 "$prog" <"$tmp/prompt.in" >"$tmp/prompt.out" 2>&1
st=$?
sed 's/tarvo> //g' "$tmp/prompt.out" >"$tmp/prompt.lines"
verdict prompt-long-lines 0 "$st" 'long' "$tmp/prompt.lines"
# The last line is read without its line feed, and the final prompt follows.
tail -c 19 "$tmp/prompt.out" | tr '\n' '|' >"$tmp/prompt.tail"
printf '\n' >>"$tmp/prompt.tail"
verdict prompt-no-newline 0 "$st" 'tarvo> last|tarvo> ' "$tmp/prompt.tail"

# A script path that is a directory, and one that does not exist.
mkdir "$tmp/dir.tarvo"
timeout 60 "$prog" "$tmp/dir.tarvo" >"$tmp/dir.out" 2>&1
verdict directory 1 $? 'read: Is a directory' "$tmp/dir.out"
timeout 60 "$prog" "$tmp/none.tarvo" >"$tmp/none.out" 2>&1
verdict missing 1 $? 'open: No such file or directory' "$tmp/none.out"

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
