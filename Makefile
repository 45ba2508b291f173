# Entry points: `make run` and `make test` do all the set-up on a fresh machine.
SHELL := /bin/bash
# Parallel jobs: every core, but no more than one per 3 GB of memory (a sanitized unity unit
# can take that much).
JOBS ?= $(shell n=$$(nproc); m=$$(awk '/^MemTotal:/ {print int($$2 / 3000000)}' /proc/meminfo); \
	[ "$$m" -ge 1 ] || m=1; echo $$(( n < m ? n : m )))
BUILD ?= build
NATIVE := $(BUILD)/native
APP := $(BUILD)/app
WASM := $(BUILD)/wasm
BENCH := $(BUILD)/bench
FUZZ := $(BUILD)/fuzz
FUZZ_SECONDS ?= 60
export NODE_PATH := /usr/share/nodejs

.PHONY: all deps native app wasm wasm-test build run install-desktop test test-native test-node test-e2e bench bench-wasm fuzz clean

all: build

# Checked once per make: `run` and `install-desktop` pass TW_DEPS_CHECKED to the make they start.
deps:
	@[ -n "$(TW_DEPS_CHECKED)" ] || tools/install-deps

# The test build: every program and test, all compiled with AddressSanitizer and UBSan by clang,
# unoptimised: it compiles the sanitized tree in under half the time g++ takes (the program that
# `make run` builds stays g++'s).
TEST_CC ?= clang
TEST_CXX ?= clang++
native: deps
	@CC=$(TEST_CC) CXX=$(TEST_CXX) cmake -S . -B $(NATIVE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_SANITIZE=ON -DTW_BUILD_SHELL=ON -DTW_BUILD_TESTS=ON >/dev/null
	@cmake --build $(NATIVE) -j $(JOBS)

# The program alone, as `make run` starts it.
app: deps
	@cmake -S . -B $(APP) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_BUILD_SHELL=ON -DTW_BUILD_TESTS=OFF -DTW_FUZZ_REPLAY=OFF >/dev/null
	@cmake --build $(APP) -j $(JOBS) --target tillerwise-beta

wasm: deps
	@JOBS=$(JOBS) tools/build-wasm $(WASM)

# The test build's module: the same compiled code, linked with wasm-opt's light passes only.
wasm-test: deps
	@JOBS=$(JOBS) tools/build-wasm $(WASM) test

# The WebAssembly module is built first: the native builds pack it with the other assets.
build: wasm native

run: wasm
	@$(MAKE) --no-print-directory app TW_DEPS_CHECKED=1
	$(APP)/src/tillerwise-beta $(ARGS)

# The program and the share program into $HOME/.local/bin, their desktop entries and the log
# types under $HOME/.local/share.
install-desktop: wasm
	@$(MAKE) --no-print-directory app TW_DEPS_CHECKED=1
	@cmake --build $(APP) -j $(JOBS) --target install-desktop-entries

test: wasm-test native
	@$(MAKE) --no-print-directory test-native test-node test-e2e

# The test programs' cases run in a few shards each (one process a shard, label gtest_shard): the
# same cases one process each (label gtest_case, for `ctest -R <case>`) are left out here.
test-native:
	@tools/gen-unicode-tables --check >/dev/null
	@tools/gen-number-text-tables --check >/dev/null
	@tools/gen-json-escape-table --check >/dev/null
	@tools/gen-sailing-class-registry --check >/dev/null
	@tools/gen-core-operation-registry --check >/dev/null
	@tools/gen-observability-documents --check >/dev/null
	@tools/gen-diagnostic-source-files --check >/dev/null
	@tools/gen-wmm-model --check >/dev/null
	@tools/gen-embedded-documents --check >/dev/null
	@tools/gen-name-letter-tables --check >/dev/null
	@tools/gen-polar-targets --check >/dev/null
	@ctest --test-dir $(NATIVE) -j $(JOBS) -LE gtest_case --output-on-failure

test-node:
	@node --test --test-concurrency=$(JOBS) assets/tests/unit/

# The browser test files run JOBS at a time: each has its own home folder, browser profile and port.
test-e2e:
	@node --test --test-concurrency=$(JOBS) assets/tests/e2e/

bench: deps
	@cmake -S . -B $(BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_SHELL=OFF -DTW_BUILD_TESTS=OFF -DTW_FUZZ_REPLAY=OFF -DTW_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BENCH) -j $(JOBS) --target tillerwise_bench
	$(BENCH)/bench/tillerwise_bench $(BENCH_ARGS)

# The resident session in Chromium (wasm) beside the native build, on the same 1M-row log.
bench-wasm: deps
	@JOBS=$(JOBS) TW_BENCH_BUILD=$(BENCH) TW_WASM_BUILD=$(WASM) node bench/wasm-session/run.mjs $(BENCH_ARGS)

# libFuzzer campaigns: every fuzz target runs FUZZ_SECONDS on a copy of its saved corpus; any
# finding fails the run.
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_BUILD_SHELL=OFF -DTW_BUILD_TESTS=OFF -DTW_FUZZ_REPLAY=OFF -DTW_BUILD_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS)
	@tools/run-fuzz $(FUZZ_SECONDS) $(FUZZ)/tillerwise-core/fuzz_* $(FUZZ)/tillerwise-session-host/fuzz_* $(FUZZ)/src/fuzz_* \
		$(FUZZ)/share-extension/fuzz_*

clean:
	rm -rf $(BUILD)
