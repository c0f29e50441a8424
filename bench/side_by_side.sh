#!/bin/sh
# The four cases of two builds timed side by side, each against its own stand-in, in alternating
# order so that the machine's drift falls on both alike: the median wall time of a whole run.
# Usage: bench/side_by_side.sh OLD_BUILD NEW_BUILD [RUNS]
set -eu
old=$1
new=$2
runs=${3:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # build, file to append the run's milliseconds to
    start=$(date +%s%N)
    TAVIK_BIN=$1/bin/tavik "$1/bin/auto_pick_integration" > /dev/null 2>&1 ||
        { echo "a run of $1 failed" >&2; exit 1; }
    echo $((($(date +%s%N) - start) / 1000)) >> "$2"
}

i=0
while [ "$i" -lt "$runs" ]; do
    if [ $((i % 2)) -eq 0 ]; then run "$old" "$work/old"; run "$new" "$work/new"
    else run "$new" "$work/new"; run "$old" "$work/old"; fi
    i=$((i + 1))
done
for side in old new; do
    sort -n "$work/$side" | awk -v name="$side" -v n="$runs" \
        '{ t[NR] = $1 } END { printf "%s: median %.2f ms of %d runs\n", name, t[int((n + 1) / 2)] / 1000, n }'
done
