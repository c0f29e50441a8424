#!/bin/sh
# A parent project with its own tavik target pulls the program in with FetchContent: one that
# forgot enable_testing() is warned, only the
# four cases join its CTest, they run the parent's tool (through the parent's emulator), a
# broken tool fails them with the exact message whatever it prints and whatever GoogleTest
# settings the environment holds, the caller's TAVIK_BIN still wins, a parent that forgot to
# name its tool fails to configure and can name it later, a tool imported without GLOBAL gets a
# message saying to add it, the four reports land flat in the folder the parent chose, each run
# leaving its own alone there, each case has the build's deadline, and a plain install carries
# nothing of ours.
# Usage: parent_build.sh <source dir> <scratch dir>
set -eu
src=$1
work=$2
. "$(dirname "$0")/common.sh"
fresh_scratch "$work"
build=$work/build
ours=$build/_deps/auto_pick_integration-build/bin

# An emulator that notes each command it starts, then starts it.
cat > "$work/emulator" <<SH
#!/bin/sh
printf '%s\n' "\$*" >> "$work/emulator.log"
exec "\$@"
SH
chmod +x "$work/emulator"

configure() {
    cmake -S "$src/tests/build_routes/parent" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DAUTO_PICK_SOURCE_DIR="$src" -DCMAKE_CROSSCOMPILING_EMULATOR="$work/emulator" "$@" \
        > "$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure $*"; }
    cmake --build "$build" > "$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; fail "build"; }
}
broken_evidence='{"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<zqt-live-auto-pick>parent</zqt-live-auto-pick>"}}'

# A parent that forgot to name its tool, here built by a target of another name: the configure
# fails, saying how to name it, or how to ask for the stand-in.
if cmake -S "$src/tests/build_routes/parent" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DAUTO_PICK_SOURCE_DIR="$src" -DPARENT_NAMES_ITS_TOOL=OFF -DPARENT_TOOL_TARGET=tavik_cli \
    > "$work/configure.log" 2>&1; then
    cat "$work/configure.log"
    fail "configure passed though the parent named no tool"
fi
tr -s ' \n' ' ' < "$work/configure.log" |
    grep -Fq "AUTO_PICK_TAVIK names no tavik to test. Name your tool's executable target" ||
    { cat "$work/configure.log"; fail "no message naming the way to name the tool"; }

# A parent that forgot enable_testing() is warned at configure time, and CTest with
# --no-tests=error, as the README shows it, fails rather than passing on no test.
configure -DPARENT_ENABLES_TESTING=OFF -DPARENT_NAMES_ITS_TOOL=ON -DPARENT_TOOL_TARGET=tavik
tr -s ' \n' ' ' < "$work/configure.log" | grep -Fq "Call enable_testing() in its top-level" ||
    { cat "$work/configure.log"; fail "no warning naming enable_testing()"; }
if ctest --test-dir "$build" -L integration --no-tests=error > "$work/no-tests.log" 2>&1; then
    cat "$work/no-tests.log"
    fail "CTest passed though the parent enabled no testing"
fi
cmake -S "$src/tests/build_routes/parent" -B "$build" -DPARENT_ENABLES_TESTING=ON \
    > "$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "reconfigure with testing"; }

# The stand-in asked for by name is under test, though the parent has a tavik, and configure
# says so.
configure -DPARENT_NAMES_ITS_TOOL=OFF -DPARENT_TOOL_TARGET=tavik -DFAKE_TAVIK_BROKEN=ON \
    -DAUTO_PICK_TAVIK=auto_pick_stand_in
grep -q "defines a target 'tavik', but auto_pick_integration tests" "$work/configure.log" ||
    { cat "$work/configure.log"; fail "no warning while the stand-in stands in for the parent's tool"; }
ctest --test-dir "$build" -V > "$work/forgot.log" 2>&1 || { cat "$work/forgot.log"; fail "the stand-in failed"; }
grep -Fq "auto_pick_integration: tavik under test: $ours/tavik (from the build's choice" \
    "$work/forgot.log" || { cat "$work/forgot.log"; fail "the console does not name the stand-in"; }

# Naming it afterwards takes effect on the reconfigure; the broken tool fails three cases,
# though it prints GoogleTest's skip mark and the environment asks for a shard.
configure -DPARENT_NAMES_ITS_TOOL=ON
grep -q "defines a target 'tavik'" "$work/configure.log" && fail "warned though the parent names its tool"
[ ! -e "$ours/tavik" ] || fail "the stand-in stayed beside the program after the parent named its tool"
if GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=1 ctest --test-dir "$build" --output-on-failure \
    > "$work/broken.log" 2>&1; then
    cat "$work/broken.log"
    fail "CTest passed with the parent's broken tool"
fi
expect_veyra_failure "$work/broken.log" "$broken_evidence"
grep -q '40% tests passed, 3 tests failed out of 5' "$work/broken.log" ||
    { cat "$work/broken.log"; fail "not 3 of 4 cases failed"; }
grep -q 'Skipped' "$work/broken.log" && { cat "$work/broken.log"; fail "a case was skipped"; }

configure -DFAKE_TAVIK_BROKEN=OFF
ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' > "$work/tests"
printf 'auto_pick_integration.%s\n' coexists_with_orbitane_reorientation_on_clear \
    emits_auto_pick_on_clean_startup rejects_silently_when_handoff_child \
    rejects_veyra_wrapper_agent_type > "$work/expected-tests"
{ echo auto_pick_integration_CLEAR_REPORTS; cat "$work/expected-tests"; } |
    diff - "$work/tests" || fail "the parent's CTest holds other tests"
# Each case has the build's deadline, so that a hang under CTest is reported by the program.
[ "$(ctest --test-dir "$build" --show-only=json-v1 | grep -o 'AUTO_PICK_BUILD_RUN_TIMEOUT=30' |
    wc -l)" -eq 4 ] || fail "not every case has the build's deadline"

[ "$(ls "$build/bin")" = tavik ] || fail "the parent's bin holds $(ls "$build/bin")"
[ -x "$ours/auto_pick_integration" ] || fail "the program is not in its own binary directory"
[ ! -e "$ours/tavik" ] || fail "the stand-in was built though the parent names its own tool"

rm -rf "$build/ci-reports"
ctest --test-dir "$build" --output-on-failure > "$work/good.log" 2>&1 ||
    { cat "$work/good.log"; fail "the parent's good tool failed the cases"; }
# The four reports, flat in the folder the parent chose, one per case and named after it.
(cd "$build/ci-reports" && ls) > "$work/reports"
sed 's/$/.xml/' "$work/expected-tests" | diff - "$work/reports" ||
    fail "the parent's report folder holds other files"
while read -r case; do
    grep -Fq "<testcase name=\"${case#auto_pick_integration.}\"" "$build/ci-reports/$case.xml" ||
        { cat "$build/ci-reports/$case.xml"; fail "$case.xml does not report $case"; }
done < "$work/expected-tests"
[ -z "$(find "$build/_deps" -name '*.xml' -path '*report*')" ] ||
    fail "reports also landed in the project's own binary folder"
# One run per report folder: a later run of one case leaves its report alone there.
write_broken_tool "$work/broken-tavik"
if TAVIK_BIN=$work/broken-tavik ctest --test-dir "$build" -R veyra > "$work/one.log" 2>&1; then
    cat "$work/one.log"
    fail "CTest passed the veyra case with a broken tool"
fi
[ "$(ls "$build/ci-reports")" = auto_pick_integration.rejects_veyra_wrapper_agent_type.xml ] ||
    fail "earlier runs' reports stayed beside this run's: $(ls "$build/ci-reports")"
grep -Fqx "$build/bin/tavik plugin-session-start" "$work/emulator.log" ||
    { cat "$work/emulator.log"; fail "the tool was not started through the emulator"; }

# A tool imported without GLOBAL is out of our folder's sight: the configure says to add it,
# rather than failing the generation with "No target". With GLOBAL it configures.
imported=$work/imported
if cmake -S "$src/tests/build_routes/parent" -B "$imported" -G Ninja -DAUTO_PICK_SOURCE_DIR="$src" \
    -DPARENT_IMPORTED_TOOL="$build/bin/tavik" > "$work/imported.log" 2>&1; then
    cat "$work/imported.log"
    fail "configure passed with a tool imported without GLOBAL"
fi
tr -s ' \n' ' ' < "$work/imported.log" |
    grep -Fq "Import it with GLOBAL: add_executable(tavik IMPORTED GLOBAL)." ||
    { cat "$work/imported.log"; fail "no message saying to import the tool with GLOBAL"; }
grep -q 'No target' "$work/imported.log" && { cat "$work/imported.log"; fail "generation errors too"; }
cmake -S "$src/tests/build_routes/parent" -B "$imported" -G Ninja -DAUTO_PICK_SOURCE_DIR="$src" \
    -DPARENT_IMPORTED_TOOL="$build/bin/tavik" -DPARENT_IMPORT_SCOPE=GLOBAL \
    > "$work/imported.log" 2>&1 || { cat "$work/imported.log"; fail "configure with GLOBAL"; }
grep -Fqx "$build/bin/tavik" "$imported/_deps/auto_pick_integration-build/tavik-under-test" ||
    fail "the imported tool is not the one under test"

if TAVIK_BIN=$work/broken-tavik ctest --test-dir "$build" --output-on-failure \
    > "$work/caller.log" 2>&1; then
    fail "CTest passed with TAVIK_BIN naming a broken tool"
fi
expect_veyra_failure "$work/caller.log" "$announcement"

# A tool made by a custom command (go build, cargo build), named by its target and the file it
# makes: building the cases makes it, and the four cases pass against it.
made=$work/made-by-command
cmake -S "$src/tests/build_routes/parent" -B "$made" -G Ninja -DAUTO_PICK_SOURCE_DIR="$src" \
    -DPARENT_TOOL_BY_COMMAND=ON > "$work/made.log" 2>&1 ||
    { cat "$work/made.log"; fail "configure with a tool made by a custom command"; }
cmake --build "$made" --target auto_pick_integration > "$work/made-build.log" 2>&1 ||
    { tail -n 40 "$work/made-build.log"; fail "build with a tool made by a custom command"; }
ctest --test-dir "$made" -L integration --no-tests=error -V > "$work/made-ctest.log" 2>&1 ||
    { cat "$work/made-ctest.log"; fail "the cases failed against a tool made by a custom command"; }
grep -Fq "auto_pick_integration: tavik under test: $made/made/tavik (from the build's choice" \
    "$work/made-ctest.log" || { cat "$work/made-ctest.log"; fail "the made tool is not under test"; }

# The parent's own install: nothing of ours unless the parent asks for our component.
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "the parent's install"; }
[ ! -e "$work/prefix/bin" ] || fail "the parent's plain install holds $(ls "$work/prefix/bin")"
echo "parent build: four cases, the parent's tool through its emulator, broken tools fail"
