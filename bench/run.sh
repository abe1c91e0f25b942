#!/bin/sh
# bench/run.sh BUILD_DIR: makes sure what the benchmarks need is there, then
# hands over to bench/bench.py, which times vok and tarvo beside their peers
# and prints the table.  python3 and GNU time are required: when one is
# missing and apt-get can be used (as root), it is installed, otherwise the
# run stops and says what to install.  The peers (gcc, clang, tcc, tclsh,
# jimsh) are optional: bench.py reports each missing one and leaves it out;
# with BENCH_INSTALL=1 the missing ones are installed here first, and so
# are dpkg-dev (for the real-code line's apt-get source) and, with
# BENCH_COUNT=1, valgrind.
set -eu
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# need: Debian packages without which nothing can be measured; want: the
# missing peers, gathered only when asked to install them.
need=""
command -v python3 >/dev/null 2>&1 || need="$need python3"
/usr/bin/time --version 2>&1 | grep -q GNU || need="$need time"
want=""
if [ "${BENCH_INSTALL:-0}" = 1 ]; then
  for pair in gcc:gcc clang:clang tcc:tcc tclsh:tcl jimsh:jimsh; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || want="$want ${pair#*:}"
  done
  # The real-code line: apt-get source unpacks with dpkg-source; the
  # instruction counts need valgrind.
  if [ -z "${BENCH_TREE:-}" ]; then
    command -v dpkg-source >/dev/null 2>&1 || want="$want dpkg-dev"
  fi
  if [ "${BENCH_COUNT:-0}" = 1 ]; then
    command -v valgrind >/dev/null 2>&1 || want="$want valgrind"
  fi
fi

if [ -n "$need$want" ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "bench: installing$need$want"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq $need $want >/dev/null ||
      echo "bench: could not install$need$want" >&2
  fi
  need=""
  command -v python3 >/dev/null 2>&1 || need="$need python3"
  /usr/bin/time --version 2>&1 | grep -q GNU || need="$need time"
  if [ -n "$need" ]; then
    echo "bench: missing Debian packages:$need (python3, and GNU time as /usr/bin/time); install them and run again" >&2
    exit 1
  fi
fi

exec python3 bench/bench.py "$build"
