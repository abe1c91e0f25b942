#!/bin/sh
# tests/compare_tree.sh OLD NEW DIR [-I DIR]...: preprocesses every .c and
# .h file under DIR with two builds of vok, OLD and NEW, in several modes,
# and compares what each run gives (standard output, standard error and
# exit status) byte for byte.  Each file is read with -I of its own
# directory, of DIR and of the directories given after DIR (at most three,
# vok takes five), so the tree's own headers are found; system headers
# are not, and the errors that this gives are compared like the rest.
#
# Meant for a real source tree, such as the sources of a Debian package
# unpacked by `apt-get source`, to check that a change to vok leaves
# every observable byte as it was.  Prints each differing run and a
# summary; exits 1 when any run differs, 2 when DIR holds no source file.
set -u
if [ $# -lt 3 ]; then
  echo "usage: $0 OLD NEW DIR [-I DIR]..." >&2
  exit 2
fi
old=$1 new=$2 top=$3
shift 3
extra=
while [ $# -gt 0 ]; do
  case $1 in
    -I) extra="$extra -I $2"; shift 2 ;;
    *) echo "$0: unknown argument $1" >&2; exit 2 ;;
  esac
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
list="$work/files"
# -H: DIR itself may be a symbolic link to the tree (links inside it are
# not followed, so no file is read twice).
find -H "$top" -type f \( -name '*.c' -o -name '*.h' \) | LC_ALL=C sort > "$list"
files=$(wc -l < "$list")
# A tree without a source file compares nothing: that is no pass.
if [ "$files" -eq 0 ]; then
  echo "$0: no .c or .h file under $top" >&2
  exit 2
fi
runs=0
differ=0
# One vok run: its output, diagnostics and status into $work/$2.*
run() {  # run VOK TAG FILE OPTIONS...
  v=$1 tag=$2 f=$3
  shift 3
  "$v" "$@" -I "$(dirname "$f")" -I "$top" $extra "$f" > "$work/$tag.out" 2> "$work/$tag.err" < /dev/null
  echo $? > "$work/$tag.status"
}
while IFS= read -r f; do
  for opts in "" "-P" "-T" "-d" "-d -d" "-A" "-K" "-K -P"; do
    # shellcheck disable=SC2086  # the options are meant to split
    run "$old" old "$f" $opts
    # shellcheck disable=SC2086
    run "$new" new "$f" $opts
    runs=$((runs + 1))
    for part in out err status; do
      if ! cmp -s "$work/old.$part" "$work/new.$part"; then
        echo "differs ($part): vok $opts $f"
        differ=$((differ + 1))
        break
      fi
    done
  done
done < "$list"
echo "$files files, $runs runs per build, $differ differing"
[ "$differ" -eq 0 ]
