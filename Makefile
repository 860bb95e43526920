# Entry points; see README.md.
BUILD ?= build
GEN := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
JOBS ?= $(shell nproc)

.PHONY: setup build run test lint bench bench-ui fuzz test-sanitize clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD)/bin/brelmont

test: build
	@if command -v clang++-14 >/dev/null; then $(MAKE) --no-print-directory lint; fi
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@bash scripts/e2e.sh $(BUILD)

# The session core's lock annotations, checked by clang (only the core library's own objects).
lint:
	cmake -S . -B $(BUILD)-lint -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DTARNWICK_LINT=ON -DCMAKE_OPTIMIZE_DEPENDENCIES=ON
	cmake --build $(BUILD)-lint -j $(JOBS) --target tw_core

bench: setup
	cmake -S . -B $(BUILD)-bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS)
	@bash scripts/bench.sh $(BUILD)-bench

# Text + HEX rendering under a flood of records, in Chromium against the built program.
bench-ui: build
	TW_BUILD_DIR=$(abspath $(BUILD)) node tests/e2e/perf_ui.mjs --rounds 3

# The official MCP conformance suite (server scenarios, Node 22 from its own npm folder) against
# the in-app endpoint of brelmont --serve; scenarios failing by design are in its baseline.yml.
conformance: build
	cd tests/conformance && npm ci --no-audit --no-fund </dev/null
	node tests/conformance/run.mjs $(BUILD)

fuzz:
	@SETUP_FUZZ=1 bash scripts/setup.sh
	cmake -S . -B $(BUILD)-fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DTARNWICK_FUZZ=ON
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzz_targets
	@bash scripts/fuzz.sh $(BUILD)-fuzz

test-sanitize: setup
	cmake -S . -B $(BUILD)-asan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=address
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(BUILD)-tsan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=thread
	cmake --build $(BUILD)-tsan -j $(JOBS)
	cd $(BUILD)-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-lint $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-asan $(BUILD)-tsan
