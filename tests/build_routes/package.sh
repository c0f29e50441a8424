#!/bin/sh
# The Debian package a team installs without building: it holds the program alone, depends on
# nothing but what the program links (nothing: it is static), and, extracted into a scratch
# root, holds the stand-in's tool to the contract, named in TAVIK_BIN. The stand-in comes in a
# package apart.
# Usage: package.sh <build dir> <scratch dir>
set -eu
build=$1
work=$2
. "$(dirname "$0")/common.sh"
fresh_scratch "$work"

(cd "$build" && cpack -G DEB -B "$work/packages") > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
program_deb=$(ls "$work"/packages/auto-pick-integration_*.deb)
stand_in_deb=$(ls "$work"/packages/auto-pick-integration-stand-in_*.deb)
[ -z "$(dpkg-deb -f "$program_deb" Depends)" ] || fail "the program's package depends on more than it links"
dpkg-deb -c "$program_deb" | grep -q 'usr/bin/tavik$' && fail "the program's package brings a tavik"
dpkg-deb -c "$stand_in_deb" | grep -q 'usr/bin/tavik$' || fail "the stand-in's package holds no tavik"

root=$work/root
dpkg-deb -x "$program_deb" "$root"
TAVIK_BIN=$build/bin/tavik "$root/usr/bin/auto_pick_integration" > "$work/run.log" 2>&1 ||
    { cat "$work/run.log"; fail "the packaged program failed the stand-in"; }
grep -q '^\[  PASSED  \] 4 tests\.$' "$work/run.log" || { cat "$work/run.log"; fail "not 4 passed"; }
echo "package: the program alone, depending on nothing; it passes the stand-in named in TAVIK_BIN"
