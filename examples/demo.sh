#!/bin/sh
# examples/demo.sh BUILD_DIR: runs both programs and the embedding host on
# the examples.
set -eu
build=${1:-build}
cd "$(dirname "$0")/.."
for s in examples/*.tarvo; do
  [ -f "$s" ] || continue
  echo "== $build/tarvo $s"
  "$build/tarvo" "$s"
done
echo "== echo 'set a 6; * \$a 7' | $build/tarvo"
echo 'set a 6; * $a 7' | "$build/tarvo"
echo
# A C program that embeds tarvo (examples/embed/host.c, built with the
# tree): its own commands greet and fail beside the core ones.
host=$build/examples/embed/host
echo "== $host examples/embed/greet.tarvo"
"$host" examples/embed/greet.tarvo
echo "== $host -c 'puts [greet you]; fail {out of coffee}; puts never'"
"$host" -c 'puts [greet you]; fail {out of coffee}; puts never' || echo "(exit status $?)"
echo "== $build/vok -P -I examples/ringbuf/include examples/ringbuf/src/ring.c"
"$build/vok" -P -I examples/ringbuf/include examples/ringbuf/src/ring.c
echo "== $build/vok -A -T -DRB_DEBUG=1 -DRB_CAPACITY=8 -I examples/ringbuf/include examples/ringbuf/src/ring.c"
"$build/vok" -A -T -DRB_DEBUG=1 -DRB_CAPACITY=8 -I examples/ringbuf/include examples/ringbuf/src/ring.c
echo "== $build/vok -d examples/hello.c"
"$build/vok" -d examples/hello.c
