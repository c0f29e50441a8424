#!/bin/sh
# The tool chosen at configure time: a choice that cannot be a tavik fails the configure with a
# message saying why, a tree whose program is not built fails the cases' label instead of running
# none, and a build configured for another tool leaves no stand-in where a direct run of the
# program would find it, so such a run fails instead of passing the stand-in.
# Usage: configure_choice.sh <source dir> <scratch dir>
set -eu
src=$1
work=$2
. "$(dirname "$0")/common.sh"
fresh_scratch "$work"
build=$work/build

configure() {
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAUTO_PICK_STATIC=OFF \
        -DAUTO_PICK_BUILD_ROUTE_TESTS=OFF "$@" > "$work/configure.log" 2>&1
}

# Choices that fail, each with what is wrong with it.
expect_refused() {
    if configure -DAUTO_PICK_TAVIK="$1"; then fail "configure took AUTO_PICK_TAVIK=$1"; fi
    tr -s ' \n' ' ' < "$work/configure.log" | grep -Fq "$2" ||
        { cat "$work/configure.log"; fail "no clear message for AUTO_PICK_TAVIK=$1"; }
}
expect_refused relative/tavik "is 'relative/tavik', which is neither an absolute path nor a target"
expect_refused auto_pick_utf8 "names the target 'auto_pick_utf8', which is a STATIC_LIBRARY, not an executable"
expect_refused "$work/missing" "AUTO_PICK_TAVIK is $work/missing, which is not a file: name an existing tavik executable, or the target that builds one. For a tool built outside CMake"
expect_refused "$work" "AUTO_PICK_TAVIK is $work, which is not a file"

# First the stand-in, built beside the program; then another tool chosen on a reconfigure.
configure -DAUTO_PICK_TAVIK=auto_pick_stand_in ||
    { cat "$work/configure.log"; fail "configure with the stand-in"; }
cmake --build "$build" --target auto_pick_stand_in > "$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log"; fail "build the stand-in"; }
[ -x "$build/bin/tavik" ] || fail "the stand-in under test is not beside the program"

# The program itself is not built yet: selecting the cases by label fails, never finds nothing.
if ctest --test-dir "$build" -L integration > "$work/unbuilt.log" 2>&1; then
    cat "$work/unbuilt.log"
    fail "ctest -L integration passed in a tree whose program is not built"
fi
grep -q 'auto_pick_integration_NOT_BUILT' "$work/unbuilt.log" ||
    { cat "$work/unbuilt.log"; fail "no placeholder for the unbuilt program"; }

write_broken_tool "$work/broken-tavik"
configure -DAUTO_PICK_TAVIK="$work/broken-tavik" || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$build" --target auto_pick_integration auto_pick_stand_in > "$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log"; fail "build"; }
[ ! -e "$build/bin/tavik" ] || fail "the stand-in stayed beside the program"
[ -x "$build/stand-in/tavik" ] || fail "the stand-in was not built for the project's own tests"

if "$build/bin/auto_pick_integration" > "$work/direct.log" 2>&1; then
    cat "$work/direct.log"
    fail "a direct run passed though the build chose another tool"
fi
grep -Fqx "tavik executable not found: TAVIK_BIN is not set and nothing exists at $build/bin/tavik; name the tavik to test in TAVIK_BIN, or run the cases through make run or CTest, which pass the build's choice" \
    "$work/direct.log" || { cat "$work/direct.log"; fail "no locator message"; }

if make --no-print-directory -C "$src" run BUILD="$build" INSTALL_DEPS=no > "$work/run.log" 2>&1; then
    cat "$work/run.log"
    fail "make run passed the build's broken choice"
fi
expect_veyra_failure "$work/run.log" "$announcement"

# The choice made through make, in the build folder make was given.
make --no-print-directory -C "$src" run BUILD="$build" AUTO_PICK_TAVIK=auto_pick_stand_in \
    INSTALL_DEPS=no > "$work/rechosen.log" 2>&1 || { cat "$work/rechosen.log"; fail "make run AUTO_PICK_TAVIK="; }
grep -Fqx "auto_pick_integration: tavik under test: $build/bin/tavik (from the build's choice, AUTO_PICK_BUILD_TAVIK)" \
    "$work/rechosen.log" || { cat "$work/rechosen.log"; fail "make run AUTO_PICK_TAVIK= did not choose the stand-in"; }
echo "configure choice: wrong choices refused, another tool's build leaves no stand-in to find"
