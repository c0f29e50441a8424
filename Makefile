# Front door: every target installs what is missing, configures and builds as needed.
#   make                  build everything
#   make run [ARGS=...]   build the program and its tool, then run the four cases
#   make test             build everything, then the whole suite through CTest
#   make package          Debian packages of the program and, apart, the stand-in
#   make cross-aarch64    cross build for Linux aarch64; unit tests and cases under qemu-user
#   make windows          cross build for Windows (MinGW-w64); unit tests, cases and matrix under wine
#   make portable         the whole suite with the portable POSIX routes (macOS, the BSDs) forced on
#   make sanitize         the suite under address+undefined and under thread sanitizers
#   make fuzz             each fuzz target for FUZZ_SECONDS (60); make fuzz-smoke: 10 seconds
#   make lint             clang-tidy and a clang-format check
#   make bench            benchmarks against their baselines
# Every target first installs the Debian packages that are missing (scripts/install-deps, with
# apt-get, through sudo when not root); INSTALL_DEPS=no skips that, for machines that have the
# tools already or are not Debian. BUILD names the build directory of the default configuration;
# a folder that is already configured is used as it is, with whatever generator it was made
# with. AUTO_PICK_TAVIK=/path/to/tavik (or a target's name) configures BUILD to test that tool,
# as -DAUTO_PICK_TAVIK would; it stays chosen until chosen again. make's own -jN (or JOBS=N) sets
# how many compile jobs a build runs.

BUILD ?= build
INSTALL_DEPS ?= yes
FUZZ_SECONDS ?= 60
FUZZERS := decode candidate_line stand_in_payload registry
SOURCES = $(shell git ls-files '*.cpp' '*.hpp')
install_deps = $(if $(filter no,$(INSTALL_DEPS)),@true,@scripts/install-deps)
# make -jN puts -jN in MAKEFLAGS once the recipes run; cmake --build would otherwise take the
# build tool's default.
JOBS ?= $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS)))
parallel = $(if $(JOBS),--parallel $(JOBS))
# Builds of one folder wait for each other (two make runs at once after a change would both write
# its libraries): each build step holds a lock file in the folder, where flock (util-linux) is
# installed.
locked = $(if $(shell command -v flock),flock $(1)/.build-lock)

.DEFAULT_GOAL := build
.PHONY: deps configure build run test package cross-aarch64 windows portable sanitize fuzz fuzz-smoke lint bench clean

deps:
	$(install_deps) core

# The tool chosen on make's command line, for a new build folder or an existing one.
tavik_choice = $(if $(AUTO_PICK_TAVIK),-DAUTO_PICK_TAVIK='$(AUTO_PICK_TAVIK)')

configure: deps
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then cmake --preset default -B $(BUILD) $(tavik_choice); \
	elif [ -n '$(AUTO_PICK_TAVIK)' ]; then cmake -S $(CURDIR) -B $(BUILD) $(tavik_choice); fi

build: configure
	@$(call locked,$(BUILD)) cmake --build $(BUILD) $(parallel)

# The caller's TAVIK_BIN, when set, wins over the tool the build chose.
run: configure
	@$(call locked,$(BUILD)) cmake --build $(BUILD) --target auto_pick_integration $(parallel)
	@AUTO_PICK_BUILD_TAVIK="$$(cat $(BUILD)/tavik-under-test)" $(BUILD)/bin/auto_pick_integration $(ARGS)

# Suites with hostile tools run contained (scripts/contained): a pids cgroup and a pid namespace
# of their own where the machine lets them be made.
contained = scripts/contained $(1)/bin/suite_init

test: build
	@$(call contained,$(BUILD)) ctest --test-dir $(BUILD) --output-on-failure -j 2

# Debian packages of the program and, apart, the stand-in, in $(BUILD)/packages.
package: build
	@cd $(BUILD) && cpack -G DEB > cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@ls $(BUILD)/packages/*.deb

cross-aarch64:
	$(install_deps) core cross-aarch64
	@test -f build-aarch64/build.ninja || cmake --preset aarch64
	@cmake --build --preset aarch64 $(parallel)
	@ctest --preset aarch64

# wine's first start makes its prefix (about 35 s), and tests starting side by side while it
# does fail: one start beforehand makes it. wineserver is ended afterwards, so that no process
# outlives the run.
windows:
	$(install_deps) core windows
	@test -f build-windows/build.ninja || cmake --preset windows
	@cmake --build --preset windows $(parallel)
	@WINEDEBUG=-all /usr/lib/wine/wine64 cmd /c exit 0
	@ctest --preset windows; status=$$?; /usr/lib/wine/wineserver -k 2>/dev/null; exit $$status

portable: deps
	@test -f build-portable/build.ninja || cmake --preset portable
	@cmake --build --preset portable $(parallel)
	@$(call contained,build-portable) ctest --preset portable

sanitize: deps
	@for preset in asan tsan; do \
	    { test -f build-$$preset/build.ninja || cmake --preset $$preset; } && \
	    cmake --build --preset $$preset $(parallel) && \
	    $(call contained,build-$$preset) ctest --preset $$preset || exit 1; \
	done

fuzz:
	$(install_deps) core fuzz
	@test -f build-fuzz/build.ninja || cmake --preset fuzz
	@cmake --build --preset fuzz $(parallel)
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

# clang-tidy reads each source file as the compilation database lists it: the lint preset
# compiles them one by one, where the other builds batch them, and lists the benchmarks and the
# fuzzers too. Configuring it is enough. Every top folder holding C++ is checked, and one whose
# files the database does not list fails the lint.
lint_dirs = $(sort $(foreach file,$(SOURCES),$(firstword $(subst /, ,$(file)))))
lint_filter = $(CURDIR)/($(subst $(eval) ,|,$(lint_dirs)))/
lint:
	$(install_deps) core lint bench
	@cmake --preset lint > /dev/null  # again each time: the database follows the tree
	@clang-format --dry-run --Werror $(SOURCES)
	@run-clang-tidy -quiet -p build-lint -j $$(nproc) -header-filter '$(lint_filter)' '$(lint_filter)' \
	    > build-lint/clang-tidy.log 2>&1 || { grep -E 'warning:|error:' build-lint/clang-tidy.log; exit 1; }
	@for dir in $(lint_dirs); do \
	    n=$$(grep -c "^clang-tidy.* $(CURDIR)/$$dir/" build-lint/clang-tidy.log); \
	    printf 'lint: %s: %s files\n' "$$dir" "$$n"; \
	    [ "$$n" -gt 0 ] || { echo "lint: no file of $$dir/ was checked" >&2; exit 1; }; \
	done
	@echo "lint: clean ($$(grep -c '^clang-tidy' build-lint/clang-tidy.log) files)"

bench:
	$(install_deps) core bench
	@cmake --preset default -B $(BUILD) >/dev/null
	@$(call locked,$(BUILD)) cmake --build $(BUILD) $(parallel)
	@$(BUILD)/bin/auto_pick_bench --benchmark_min_time=1
	@bench/peak_memory.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-aarch64 build-windows build-portable build-asan build-tsan build-fuzz \
	    build-lint
