# Front door: every target installs what is missing, configures and builds as needed.
#   make run [ARGS=...]   the four cases against the freshly built tavik
#   make test             the whole suite through CTest
#   make build            build only
#   make sanitize         the suite under address+undefined and under thread sanitizers
#   make fuzz             each fuzz target for FUZZ_SECONDS (60); make fuzz-smoke: 10 seconds
#   make lint             clang-tidy and a clang-format check
#   make bench            benchmarks against their baselines

BUILD := build
FUZZ_SECONDS ?= 60
FUZZERS := decode candidate_line stand_in_payload registry
SOURCES = $(shell git ls-files '*.cpp' '*.hpp')

.PHONY: deps configure build run test sanitize fuzz fuzz-smoke lint bench clean

deps:
	@scripts/install-deps core

configure: deps
	@test -f $(BUILD)/build.ninja || cmake --preset default

build: configure
	@cmake --build --preset default

run: build
	@TAVIK_BIN=$(CURDIR)/$(BUILD)/bin/tavik $(BUILD)/bin/auto_pick_integration $(ARGS)

test: build
	@ctest --preset default

sanitize: deps
	@for preset in asan tsan; do \
	    { test -f build-$$preset/build.ninja || cmake --preset $$preset; } && \
	    cmake --build --preset $$preset && ctest --preset $$preset || exit 1; \
	done

fuzz: deps
	@scripts/install-deps fuzz
	@test -f build-fuzz/build.ninja || cmake --preset fuzz
	@cmake --build --preset fuzz
	@# New inputs go to build-fuzz/corpus; the committed seeds stay as they are.
	@for target in $(FUZZERS); do \
	    log=build-fuzz/fuzz_$$target.log; \
	    mkdir -p build-fuzz/corpus/$$target; \
	    build-fuzz/bin/fuzz_$$target -max_total_time=$(FUZZ_SECONDS) \
	        build-fuzz/corpus/$$target fuzz/corpus/$$target > $$log 2>&1 \
	        || { tail -n 60 $$log; exit 1; }; \
	    printf 'fuzz_%s: %s\n' $$target "$$(grep '^Done' $$log)"; \
	done

fuzz-smoke:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=10

lint: configure
	@scripts/install-deps lint
	@clang-format --dry-run --Werror $(SOURCES)
	@run-clang-tidy -quiet -p $(BUILD) -j 2 '$(CURDIR)/(auto_pick_integration|tavik|common|tests)/' \
	    > $(BUILD)/clang-tidy.log 2>&1 || { grep -E 'warning:|error:' $(BUILD)/clang-tidy.log; exit 1; }
	@echo "lint: clean"

bench: deps
	@scripts/install-deps bench
	@cmake --preset default >/dev/null
	@cmake --build --preset default
	@$(BUILD)/bin/auto_pick_bench --benchmark_min_time=1
	@bench/peak_memory.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
