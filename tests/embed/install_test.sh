#!/bin/sh
# tests/embed/install_test.sh SOURCE_DIR VERSION: the library installed as a
# packager installs it, then used from outside the tree.  The tree is
# configured for /usr with a multiarch library directory and installed into
# a staging directory, which is then moved elsewhere as a whole; a host
# program (installed/host.c) is built against the moved tree once with
# pkg-config and once with find_package(tarvo CONFIG), and each must print
# 5 for "puts [+ 2 3]".  The package must also refuse a request for the
# next major version.
set -eu
src=$1 version=$2
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
gen=""
command -v ninja >/dev/null 2>&1 && gen="-G Ninja"
multiarch=$(${CC:-cc} -print-multiarch 2>/dev/null || true)
[ -n "$multiarch" ] || multiarch=$(uname -m)-linux-gnu
libdir=lib/$multiarch

step() { echo "== $*"; }
fail() { echo "FAIL: $*"; exit 1; }

step "configure and build with CMAKE_INSTALL_LIBDIR=$libdir, install into a staging directory"
cmake -S "$src" -B "$tmp/build" $gen -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="$libdir" >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log"; fail "configure"; }
cmake --build "$tmp/build" -j 4 >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "build"; }
DESTDIR="$tmp/stage" cmake --install "$tmp/build" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; fail "install"; }
(cd "$tmp/stage" && find . ! -type d | sort | sed 's/^\./  /')

step "move the staged tree to another directory"
mv "$tmp/stage/usr" "$tmp/moved"
root=$tmp/moved
for f in "$libdir/libtarvo.a" "$libdir/pkgconfig/tarvo.pc" "$libdir/cmake/tarvo/tarvoConfig.cmake" \
         "$libdir/cmake/tarvo/tarvoConfigVersion.cmake" include/tarvo.h; do
  [ -f "$root/$f" ] || fail "$f is not installed"
done
if grep -rl "$tmp/stage" "$root" >/dev/null 2>&1; then fail "the installed files name the staging directory"; fi
sed 's/^/  /' "$root/$libdir/pkgconfig/tarvo.pc"

step "pkg-config"
export PKG_CONFIG_PATH="$root/$libdir/pkgconfig"
got=$(pkg-config --modversion tarvo) || fail "pkg-config finds no tarvo"
[ "$got" = "$version" ] || fail "pkg-config says version $got, not $version"
flags=$(pkg-config --cflags --libs tarvo)
echo "  version $got; flags: $flags"
${CC:-cc} -o "$tmp/host-pkgconfig" "$src/tests/embed/installed/host.c" $flags || fail "the host does not build with pkg-config"
out=$("$tmp/host-pkgconfig") || fail "the pkg-config host failed: $out"
[ "$out" = 5 ] || fail "the pkg-config host printed '$out', not 5"
echo "  the host prints: $out"

step "find_package(tarvo $version CONFIG)"
cmake -S "$src/tests/embed/installed" -B "$tmp/host" $gen -DCMAKE_PREFIX_PATH="$root" \
  -DTARVO_WANTED="$version" >"$tmp/host.log" 2>&1 || { cat "$tmp/host.log"; fail "find_package"; }
cmake --build "$tmp/host" >>"$tmp/host.log" 2>&1 || { cat "$tmp/host.log"; fail "the host does not build with find_package"; }
out=$("$tmp/host/host") || fail "the find_package host failed: $out"
[ "$out" = 5 ] || fail "the find_package host printed '$out', not 5"
echo "  the host prints: $out"

next=$(( ${version%%.*} + 1 )).0
step "find_package(tarvo $next CONFIG) is refused"
if cmake -S "$src/tests/embed/installed" -B "$tmp/host-next" $gen -DCMAKE_PREFIX_PATH="$root" \
     -DTARVO_WANTED="$next" >"$tmp/next.log" 2>&1; then
  fail "version $next was accepted"
fi
grep -q "tarvoConfig.cmake, version: $version" "$tmp/next.log" || { cat "$tmp/next.log"; fail "refused for another reason"; }
echo "  refused"
echo "PASS"
