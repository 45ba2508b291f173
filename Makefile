# Entry points: `make run` and `make test` do all the set-up on a fresh machine.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
NATIVE := $(BUILD)/native
WASM := $(BUILD)/wasm
BENCH := $(BUILD)/bench
FUZZ := $(BUILD)/fuzz
FUZZ_SECONDS ?= 60
export NODE_PATH := /usr/share/nodejs

.PHONY: all deps native wasm build run test test-native test-node test-e2e bench bench-wasm fuzz clean

all: build

deps:
	@tools/install-deps

native: deps
	@cmake -S . -B $(NATIVE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_BUILD_SHELL=ON -DTW_BUILD_TESTS=ON >/dev/null
	@cmake --build $(NATIVE) -j $(JOBS)

wasm: deps
	@JOBS=$(JOBS) tools/build-wasm $(WASM)

# The WebAssembly module is built first: the native build packs it with the other assets.
build: wasm native

run: build
	$(NATIVE)/src/tillerwise-beta $(ARGS)

test: build
	@$(MAKE) --no-print-directory test-native test-node test-e2e

test-native:
	@tools/gen-unicode-tables --check >/dev/null
	@tools/gen-number-text-tables --check >/dev/null
	@tools/gen-json-escape-table --check >/dev/null
	@tools/gen-sailing-class-registry --check >/dev/null
	@tools/gen-core-operation-registry --check >/dev/null
	@ctest --test-dir $(NATIVE) -j $(JOBS) --output-on-failure

test-node:
	@node --test assets/tests/unit/

test-e2e:
	@node --test --test-concurrency=1 assets/tests/e2e/

bench: deps
	@cmake -S . -B $(BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_SHELL=OFF -DTW_BUILD_TESTS=OFF -DTW_FUZZ_REPLAY=OFF -DTW_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BENCH) -j $(JOBS) --target tillerwise_bench
	$(BENCH)/bench/tillerwise_bench $(BENCH_ARGS)

# The resident session in Chromium (wasm) beside the native build, on the same 1M-row log.
bench-wasm: deps
	@JOBS=$(JOBS) TW_BENCH_BUILD=$(BENCH) TW_WASM_BUILD=$(WASM) node bench/wasm-session/run.mjs $(BENCH_ARGS)

# libFuzzer campaigns: every fuzz target runs FUZZ_SECONDS on a copy of its saved corpus.
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_BUILD_SHELL=OFF -DTW_BUILD_TESTS=OFF -DTW_FUZZ_REPLAY=OFF -DTW_BUILD_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS)
	@set -e; for exe in $(FUZZ)/tillerwise-core/fuzz_* $(FUZZ)/tillerwise-session-host/fuzz_*; do \
	  name=$${exe##*/fuzz_}; dir=$${exe%/fuzz_*}; dir=$${dir##*/}; work=$(FUZZ)/corpus/$$name; mkdir -p $$work; \
	  cp -n $$dir/fuzz/corpus/$$name/* $$work/ 2>/dev/null || true; \
	  echo "fuzzing $$name for $(FUZZ_SECONDS) s"; \
	  $$exe -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $$work 2>&1 | tail -n 12; \
	done

clean:
	rm -rf $(BUILD)
