# Two entry points for a fresh Debian 12 machine: `make run` and `make test`.
.PHONY: run test deps release build-test build-fuzz fuzz bench clean

JOBS ?= $(shell nproc)
# Tests run two to a processor: most of the end-to-end tests' time is spent
# waiting on the service, on its clients or on timers.
TEST_JOBS ?= $(shell echo $$(( 2 * $$(nproc) )))
RELEASE_DIR := build/release
TEST_DIR := build/test
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
# A unity build compiles the sources of a library or test program several
# to a unit, which halves what make test compiles; UNITY=OFF compiles each
# file apart, for quicker rebuilds while changing one.
UNITY ?= ON
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_UNITY_BUILD=$(UNITY)

deps:
	./scripts/install-deps.sh

# The program alone: the benchmarks are built by `make bench`, the tests in
# their own build. `make test` also builds and runs the allocation-failure
# tests here, where the code makes the shipped program's allocations.
release: deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DZANDOR_TESTS=OFF -DZANDOR_ALLOC_FAILURE_TESTS=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target zandor

run: release
	./$(RELEASE_DIR)/zandor $(ARGS)

# The tests under an address-space ceiling run the release program: a build
# with AddressSanitizer neither throws std::bad_alloc nor lets the ceiling
# bound its heap.
build-test: deps
	cmake -S . -B $(TEST_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DZANDOR_SANITIZE=ON -DZANDOR_WERROR=ON \
	  -DZANDOR_PLAIN_BIN=$(CURDIR)/$(RELEASE_DIR)/zandor
	cmake --build $(TEST_DIR) -j $(JOBS)

# Open-ended fuzzing: the libFuzzer harnesses need clang, and run for
# FUZZ_SECONDS each as CTest tests of their own build. `make test` runs the
# same harnesses over their seeds, and fixed variants of them, in its own
# build.
build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDOR_FUZZ=ON -DZANDOR_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz: build-fuzz
	cd $(FUZZ_DIR) && ctest --output-on-failure -j $(JOBS)

test: build-test release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target alloc_failure_tests
	cd $(TEST_DIR) && ctest --output-on-failure -j $(TEST_JOBS)
	cd $(RELEASE_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

bench: release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target zandor_bench zandor_vips_peer zandor_heap_loop make_tile_file
	./bench/run.sh $(RELEASE_DIR)

clean:
	rm -rf build
