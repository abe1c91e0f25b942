#!/bin/sh
# tests/bench/real_tree.sh VOK: runs bench/real_tree.py on a small tree made
# here and checks what it found: the .c files outside hidden directories,
# the stand-ins (limits.h with its macros, a header of the tree reached by
# its name alone), the count of runs ending with an error, the file a peer
# stops on left out (the peer is a stand-in script named tcc, first on
# PATH), the size of vok's output, and, when valgrind is installed, a
# summed instruction count.
set -u
vok=$1
here=$(cd "$(dirname "$0")" && pwd)
script="$here/../../bench/real_tree.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
t="$work/tree"
mkdir -p "$t/sub" "$t/include/deep" "$t/.pc/old" "$work/bin"
cat > "$t/a.c" <<'C'
#include <limits.h>
#if !defined LLONG_MAX || !defined INT_MAX
#error no limits
#endif
#include "deep/inc.h"
int a = INC;
C
echo '#define INC 1' > "$t/include/deep/inc.h"
printf '#include "deep/inc.h"\nint b;\n' > "$t/sub/b.c"
printf '#error this one fails\n' > "$t/bad.c"
printf '/* STOP */\nint s;\n' > "$t/stop.c"
printf 'int old;\n' > "$t/.pc/old/old.c"
# Some 16 KB of output from vok.
i=0
while [ $i -lt 1000 ]; do echo "int v$i = 1234567;"; i=$((i + 1)); done > "$t/big.c"
# The stand-in peer: fails on a file that holds STOP, as a peer that stops
# at an error would.
cat > "$work/bin/tcc" <<'SH'
#!/bin/sh
for last; do :; done
if grep -q STOP "$last"; then exit 1; fi
exit 0
SH
chmod +x "$work/bin/tcc"

status=0
check() {  # check LABEL FILE TEXT
  if ! grep -qF -- "$3" "$2"; then
    echo "FAIL ($1): no line with: $3"
    cat "$2"
    status=1
  fi
}

PATH="$work/bin:$PATH" python3 "$script" --rounds 1 --tree "$t" "$vok" > "$work/out" 2>&1
check "tcc peer" "$work/out" "tree; 4 .c files"
check "left out" "$work/out" "(1 more left out, a peer stops there at an error: tcc 1)"
check "statuses" "$work/out" "files ending with a non-zero status: vok -P 1, tcc 0"

python3 "$script" --peers none --rounds 1 --tree "$t" "$vok" > "$work/out2" 2>&1
check "no peer" "$work/out2" "tree; 5 .c files"
if ! awk '$1 == "vok" && $2 == "-P" && $6 + 0 >= 15 && $6 + 0 <= 25 { ok = 1 } END { exit !ok }' "$work/out2"; then
  echo "FAIL (output size): vok's row does not show some 16 KB of output"
  cat "$work/out2"
  status=1
fi
check "no peer statuses" "$work/out2" "files ending with a non-zero status: vok -P 1"

if command -v valgrind >/dev/null 2>&1; then
  python3 "$script" --peers none --rounds 0 --count --jobs 2 --tree "$t" "$vok" > "$work/out3" 2>&1
  # Four runs of vok: each start alone takes some 200 000 instructions.
  if ! awk '$1 == "vok" && $2 == "-P" && $3 == "-" && $4 == "-" && $5 + 0 > 0.5 { ok = 1 }
            END { exit !ok }' "$work/out3"; then
    echo "FAIL (count): no row with an instruction count of more than 0.5 M"
    cat "$work/out3"
    status=1
  fi
else
  echo "valgrind not installed: the instruction count is not checked"
fi
exit $status
