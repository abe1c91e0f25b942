#!/bin/sh
# tests/libc_only.sh PROGRAM...: fails unless each program's dynamic section
# names the C library, libc.so.6, as its only needed library.  A compiler
# builtin that has no instruction on the baseline processor becomes a call
# into the compiler's runtime library and quietly adds that library here.
set -u
status=0
for prog in "$@"; do
  needed=$(readelf -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  if [ "$needed" != "libc.so.6 " ]; then
    echo "$prog needs: $needed(only libc.so.6 expected)"
    status=1
  fi
done
exit $status
