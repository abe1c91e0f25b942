# Short commands for the whole tree.  Everything is built by CMake into
# build/ (the programs land in build/vok and build/tarvo); the sanitizer
# build lives in build-asan/ so that the two never mix.

PREFIX       ?= /usr/local
JOBS         ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 180
CMAKE_GEN    := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all build test sanitize demo bench install fuzz fuzz-smoke torture clean

all: build

build:
	@test -f build/CMakeCache.txt || cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

sanitize:
	@test -f build-asan/CMakeCache.txt || cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

demo: build
	@sh examples/demo.sh build

bench: build
	@sh bench/run.sh build

install: build
	cmake --install build --prefix $(PREFIX)

fuzz:
	@sh fuzz/run.sh $(FUZZ_SECONDS)

fuzz-smoke:
	@sh fuzz/run.sh 60

torture: build
	@sh tests/torture/run.sh build

clean:
	rm -rf build build-asan build-fuzz
