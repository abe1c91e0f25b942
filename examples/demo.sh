#!/bin/sh
# examples/demo.sh BUILD_DIR: runs both programs on the examples.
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
echo "== $build/vok -P -I examples/ringbuf/include examples/ringbuf/src/ring.c"
"$build/vok" -P -I examples/ringbuf/include examples/ringbuf/src/ring.c
echo "== $build/vok -A -T -DRB_DEBUG=1 -DRB_CAPACITY=8 -I examples/ringbuf/include examples/ringbuf/src/ring.c"
"$build/vok" -A -T -DRB_DEBUG=1 -DRB_CAPACITY=8 -I examples/ringbuf/include examples/ringbuf/src/ring.c
echo "== $build/vok -d examples/hello.c"
"$build/vok" -d examples/hello.c
