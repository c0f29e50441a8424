#!/bin/sh
# An installed program carries no trace of the build: alone it finds no tool; with the stand-in
# installed beside it, all four cases pass. A plain install never brings the stand-in.
# Usage: install.sh <build dir> <scratch dir>
set -eu
build=$1
work=$2
. "$(dirname "$0")/common.sh"
fresh_scratch "$work"
prefix=$work/prefix
program=$prefix/bin/auto_pick_integration

cmake --install "$build" --prefix "$prefix" --component auto_pick_integration > /dev/null
[ -x "$program" ] || fail "the program was not installed"
[ ! -e "$prefix/bin/tavik" ] || fail "the stand-in came with the program's component"
if "$program" > "$work/alone.log" 2>&1; then fail "the program passed without a tool"; fi
grep -Fqx "tavik executable not found: TAVIK_BIN is not set and nothing exists at $prefix/bin/tavik; name the tavik to test in TAVIK_BIN, or run the cases through make run or CTest, which pass the build's choice" \
    "$work/alone.log" || { cat "$work/alone.log"; fail "no locator message"; }

# A plain install into a prefix that holds the team's own tavik installs the program and
# leaves the team's tool as it was: the stand-in comes only when asked for.
team=$work/team
mkdir -p "$team/bin"
printf 'the team tool\n' > "$team/bin/tavik"
cmake --install "$build" --prefix "$team" > /dev/null
[ -x "$team/bin/auto_pick_integration" ] || fail "a plain install left out the program"
[ "$(cat "$team/bin/tavik")" = "the team tool" ] || fail "a plain install replaced the team's tavik"

cmake --install "$build" --prefix "$prefix" --component stand_in > /dev/null
"$program" > "$work/with-stand-in.log" 2>&1 || { cat "$work/with-stand-in.log"; fail "cases failed"; }
grep -q '^\[  PASSED  \] 4 tests\.$' "$work/with-stand-in.log" || fail "not 4 passed"
echo "install: the program alone finds no tool; beside the stand-in it passes"
