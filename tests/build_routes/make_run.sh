#!/bin/sh
# make run runs the cases against the tool the build chose, and a TAVIK_BIN set by the caller
# wins over that choice: a broken or missing tool named there fails, and so does an empty one.
# Usage: make_run.sh <source dir> <build dir> <scratch dir>
set -eu
src=$1
build=$2
work=$3
. "$(dirname "$0")/common.sh"
fresh_scratch "$work"
run() { make --no-print-directory -C "$src" run BUILD="$build" INSTALL_DEPS=no > "$1" 2>&1; }

run "$work/built.log" || { cat "$work/built.log"; fail "make run against the built tool"; }
grep -q '^\[  PASSED  \] 4 tests\.$' "$work/built.log" || { cat "$work/built.log"; fail "not 4 passed"; }
grep -Fqx "auto_pick_integration: tavik under test: $(cat "$build/tavik-under-test") (from the build's choice, AUTO_PICK_BUILD_TAVIK)" \
    "$work/built.log" || { cat "$work/built.log"; fail "the console does not name the build's tool"; }

# Two make runs at once after a change would both write the folder's libraries: each build step
# holds the folder's lock, which a cmake standing in front of the real one finds taken.
if command -v flock >/dev/null; then
    mkdir -p "$work/bin"
    real_cmake=$(command -v cmake)
    cat > "$work/bin/cmake" <<PROBE
#!/bin/sh
if [ "\$1" = --build ]; then
    if flock -n "$build/.build-lock" true; then echo free; else echo held; fi >> "$work/lock.log"
fi
exec "$real_cmake" "\$@"
PROBE
    chmod +x "$work/bin/cmake"
    PATH=$work/bin:$PATH run "$work/locked.log" || { cat "$work/locked.log"; fail "make run with the lock probe"; }
    [ "$(cat "$work/lock.log")" = held ] || fail "make run builds without holding the build folder's lock"
else
    echo "make run: flock is not installed; the build lock is not checked"
fi

write_broken_tool "$work/broken-tavik"
if TAVIK_BIN=$work/broken-tavik run "$work/broken.log"; then
    cat "$work/broken.log"
    fail "make run passed with TAVIK_BIN naming a broken tool"
fi
expect_veyra_failure "$work/broken.log" "$announcement"
grep -q '^\[  FAILED  \] 3 tests, listed below:$' "$work/broken.log" || fail "not 3 failed"
grep -Fqx "auto_pick_integration: tavik under test: $work/broken-tavik (from TAVIK_BIN)" \
    "$work/broken.log" || { cat "$work/broken.log"; fail "the console does not name TAVIK_BIN's tool"; }

# GoogleTest settings left in the environment select nothing: all four cases still run.
if GTEST_FILTER='*clean*' GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=0 TAVIK_BIN=$work/broken-tavik \
    run "$work/selected.log"; then
    cat "$work/selected.log"
    fail "make run passed a broken tool with a filter and shards in the environment"
fi
grep -q '^\[  FAILED  \] 3 tests, listed below:$' "$work/selected.log" ||
    { cat "$work/selected.log"; fail "not 3 failed with a filter and shards in the environment"; }

# TAVIK_BIN="$TEAM_TOOL" with the variable empty by mistake: no fallback on the build's choice.
if TAVIK_BIN= run "$work/empty.log"; then cat "$work/empty.log"; fail "make run passed with an empty TAVIK_BIN"; fi
grep -Fqx "tavik binary must be built: TAVIK_BIN is set but empty; name the tavik to test there, or unset it for the build's choice" \
    "$work/empty.log" || { cat "$work/empty.log"; fail "no message naming the empty TAVIK_BIN"; }

if TAVIK_BIN=$work/missing run "$work/missing.log"; then fail "make run passed without a tool"; fi
grep -Fqx "tavik binary must be built: $work/missing does not exist (from TAVIK_BIN) (nothing there)" "$work/missing.log" ||
    { cat "$work/missing.log"; fail "no locator message"; }
echo "make run: the build's tool passes, the caller's broken or missing tool fails"
