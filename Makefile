# Short commands for the whole tree.  Everything is built by CMake into
# build/ (the programs land in build/vok and build/tarvo); the sanitizer
# build lives in build-asan/ so that the two never mix.  Both are
# developer builds: warnings are errors (WERROR=ON).  "make install" and
# "make uninstall" take PREFIX and DESTDIR, and INSTALL_FLAGS for the
# configuration (say -DCMAKE_INSTALL_LIBDIR=lib/x86_64-linux-gnu); they
# build in build-install/, a release build without -Werror, the tests and
# the examples, so that a packager's newer compiler warning stops nothing.

PREFIX       ?= /usr/local
INSTALL_FLAGS ?=
JOBS         ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 180
CMAKE_GEN    := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all build test test-exact sanitize demo bench install-build install uninstall fuzz fuzz-smoke torture clean

all: build

build:
	@grep -qs '^WERROR:BOOL=ON' build/CMakeCache.txt || cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DWERROR=ON
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

# The suite again on a vok that takes every byte through its per-byte
# readers (VOK_EXACT_READER), in build-exact/.
test-exact:
	@grep -qs '^VOK_EXACT_READER:BOOL=ON' build-exact/CMakeCache.txt || cmake -S . -B build-exact $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DWERROR=ON -DVOK_EXACT_READER=ON
	cmake --build build-exact -j $(JOBS)
	cd build-exact && ctest --output-on-failure -j $(JOBS)

sanitize:
	@grep -qs '^WERROR:BOOL=ON' build-asan/CMakeCache.txt || cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DWERROR=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

demo: build
	@sh examples/demo.sh build

bench: build
	@sh bench/run.sh build

install-build:
	cmake -S . -B build-install $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DWERROR=OFF \
		-DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF $(INSTALL_FLAGS) >/dev/null
	cmake --build build-install -j $(JOBS)

install: install-build
	cmake --install build-install --prefix $(PREFIX)

# Removes every file "make install" puts in place: the install is replayed
# into a scratch directory to list them, so the list never falls behind the
# install rules.  Directories are left, since others may share them.
uninstall: install-build
	@stage=$$(mktemp -d) && trap 'rm -rf "$$stage"' EXIT && \
	DESTDIR="$$stage" cmake --install build-install --prefix $(PREFIX) >/dev/null && \
	cd "$$stage" && find . ! -type d | sed 's/^\.//' | while read -r f; do \
	  if [ -e "$(DESTDIR)$$f" ] || [ -L "$(DESTDIR)$$f" ]; then \
	    echo "removing $(DESTDIR)$$f"; rm -f "$(DESTDIR)$$f" || exit 1; \
	  fi; \
	done

fuzz:
	@sh fuzz/run.sh $(FUZZ_SECONDS)

fuzz-smoke:
	@sh fuzz/run.sh 60

torture: build
	@sh tests/torture/run.sh build

# The benchmark inputs and outputs live in build/bench/; bench/out/ is where
# older trees left them.
clean:
	rm -rf build build-asan build-exact build-install build-fuzz bench/out
