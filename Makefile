BUILD ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
# Seconds each fuzz target runs in `make fuzz`, and in the short runs of `make test`.
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 5

# The sanitizer builds: -O1 keeps them quick while their stacks stay readable.
SANITIZED = -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DKELVRA_WERROR=OFF
# Every finding stops the process that made it, so the test that ran it fails.
export ASAN_OPTIONS ?= halt_on_error=1:detect_leaks=1:print_stacktrace=1
export UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

.PHONY: all setup setup-run build run test test-release test-asan test-tsan test-fuzz fuzz-build \
        fuzz clean

all: build

# What running needs (compiler, libraries, Node.js and Swagger UI), and the test tools on top.
setup-run:
	@scripts/setup run

setup:
	@scripts/setup test

# Everything, tests included: a build directory that `make run` configured without them gets
# them now.
build: setup
	@grep -qs '^KELVRA_TESTS:BOOL=ON$$' $(BUILD)/CMakeCache.txt || $(CONFIGURE) -DKELVRA_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

# Only the service: a build directory configured here leaves the tests out (no test tools are
# installed for it); one configured with them keeps them.
run: setup-run
	@test -f $(BUILD)/build.ninja || $(CONFIGURE) -DKELVRA_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS) --target kelvra-workflow
	$(BUILD)/kelvra-workflow

test: test-release test-asan test-tsan test-fuzz

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# Every unit and end-to-end test with AddressSanitizer, LeakSanitizer and UBSan; the browser
# test adds nothing there.
test-asan: setup
	cmake -S . -B build-asan $(SANITIZED) -DKELVRA_SANITIZE=address,undefined \
	    -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j$(JOBS) -LE browser

# The tests whose code runs on several threads, with ThreadSanitizer.
test-tsan: setup
	cmake -S . -B build-tsan $(SANITIZED) -DKELVRA_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target concurrency_tests
	cd build-tsan && ctest --output-on-failure -j$(JOBS) -L concurrency

fuzz-build: setup
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKELVRA_FUZZ=ON \
	    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	    -DKELVRA_FUZZ_TEST_SECONDS=$(FUZZ_TEST_SECONDS)
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

# Each fuzz target replays its committed inputs, then fuzzes briefly from a fixed seed.
test-fuzz: fuzz-build
	cd build-fuzz && ctest --output-on-failure -j$(JOBS) -L fuzz

# Each fuzz target for FUZZ_SECONDS, growing its corpus in build-fuzz/fuzz-corpus/.
fuzz: fuzz-build
	scripts/fuzz build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
