#!/bin/sh
# tests/embed/symbols.sh NM LIBRARY HEADER: the library's interface is the
# header and nothing else.  Every external symbol the library defines must
# be a function the header declares (a C++ name would show up mangled, a
# variable or an internal function undeclared), and every function the
# header declares must be defined there.
set -u
nm=$1 lib=$2 header=$3
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# Archive member headers end with a colon; the rest are "NAME TYPE ...".
"$nm" -g --defined-only -P "$lib" | awk 'NF >= 2 && $1 !~ /:$/ { print $1 }' | sort -u >"$tmp/defined"
# Declarations are the lines that start with a type and end a name with "(".
sed -n 's/^[A-Za-z][^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort -u >"$tmp/declared"

status=0
if [ ! -s "$tmp/declared" ] || [ ! -s "$tmp/defined" ]; then
  echo "no symbols found (nm or header unreadable)"
  status=1
fi
extra=$(comm -23 "$tmp/defined" "$tmp/declared")
if [ -n "$extra" ]; then
  echo "defined by $lib but not declared in $header:"
  echo "$extra"
  status=1
fi
missing=$(comm -13 "$tmp/defined" "$tmp/declared")
if [ -n "$missing" ]; then
  echo "declared in $header but not defined by $lib:"
  echo "$missing"
  status=1
fi
[ $status -eq 0 ] && echo "$(wc -l <"$tmp/defined") external symbols, all declared in $(basename "$header")"
exit $status
