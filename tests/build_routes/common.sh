# Shared by the build-route tests: a clean scratch folder, failure reports, and fake tools.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Starts from an empty scratch folder; the routes run make and CTest themselves, so what an
# outer make or CTest run set for its own children must not reach them.
fresh_scratch() {
    rm -rf "$1"
    mkdir -p "$1"
    unset MAKEFLAGS MFLAGS MAKELEVEL TAVIK_BIN AUTO_PICK_BUILD_TAVIK TAVIK_RUNNER
}

# A tool that announces auto-pick whatever it is given: right for the startup case, wrong for
# the three silent ones. It also prints GoogleTest's skip mark, which must not turn a failure
# into a skip.
readonly announcement='{"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<zqt-live-auto-pick>broken</zqt-live-auto-pick>"}}'
write_broken_tool() {
    printf '#!/bin/sh\ncat >/dev/null\nprintf "%%s\\n[  SKIPPED ]\\n" '\''%s'\''\n' "$announcement" > "$1"
    chmod +x "$1"
}

# Passes when `log` shows the veyra case failing with its exact message and `envelope` as the
# evidence line that follows it.
expect_veyra_failure() {
    log=$1
    envelope=$2
    evidence=$(grep -A1 -Fx 'veyra-wrapper session must NOT emit <zqt-live-auto-pick>; got stdout:' "$log" | sed -n 2p)
    [ "$evidence" = "$envelope" ] || { cat "$log"; fail "no exact veyra failure in $log"; }
}
