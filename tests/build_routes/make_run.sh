#!/bin/sh
# make run runs the cases against the tool the build chose, and a TAVIK_BIN set by the caller
# wins over that choice: a broken or missing tool named there fails.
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

write_broken_tool "$work/broken-tavik"
if TAVIK_BIN=$work/broken-tavik run "$work/broken.log"; then
    cat "$work/broken.log"
    fail "make run passed with TAVIK_BIN naming a broken tool"
fi
expect_veyra_failure "$work/broken.log" "$announcement"
grep -q '^\[  FAILED  \] 3 tests, listed below:$' "$work/broken.log" || fail "not 3 failed"

if TAVIK_BIN=$work/missing run "$work/missing.log"; then fail "make run passed without a tool"; fi
grep -Fqx "tavik binary must be built: $work/missing does not exist" "$work/missing.log" ||
    { cat "$work/missing.log"; fail "no locator message"; }
echo "make run: the build's tool passes, the caller's broken or missing tool fails"
