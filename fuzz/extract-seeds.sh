#!/bin/sh
# fuzz/extract-seeds.sh OUT_DIR TABLE...: writes the content of every
# "--- file" section of the given case tables into OUT_DIR, one seed each.
set -eu
out=$1
shift
mkdir -p "$out"
awk -v out="$out" '
  /^=== / || /^--- / { if (f) close(f); f = "" }
  /^--- file / { n++; f = sprintf("%s/seed-%05d", out, n); printf "" > f; next }
  f { print > f }
' "$@"
