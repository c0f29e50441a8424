#!/bin/sh
# Under CTest the cases carry no time limit of their own, so CTest's applies as users expect:
# `ctest --timeout N` ends a case whose tool hangs after N seconds, not after the deadline the
# build hands each run (30 s), which a shorter CTest limit beats.
# Usage: ctest_timeout.sh <build dir> <scratch dir>
set -eu
build=$1
work=$2
. "$(dirname "$0")/common.sh"
fresh_scratch "$work"

printf '#!/bin/sh\nprintf partial\nexec sleep 1000\n' > "$work/hanging-tavik"
chmod +x "$work/hanging-tavik"
if TAVIK_BIN=$work/hanging-tavik ctest --test-dir "$build" --timeout 2 --output-on-failure \
    -R '^auto_pick_integration\.emits_auto_pick_on_clean_startup$' > "$work/hang.log" 2>&1; then
    cat "$work/hang.log"
    fail "CTest passed a tool that hangs"
fi
grep -q 'Timeout' "$work/hang.log" || { cat "$work/hang.log"; fail "CTest's --timeout did not end the case"; }
grep -q 'did not finish within' "$work/hang.log" &&
    { cat "$work/hang.log"; fail "the build's deadline, not CTest's --timeout, ended the case"; }
echo "ctest --timeout: a hanging tool's case ends at CTest's limit"
