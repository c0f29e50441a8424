#!/bin/sh
# Two commands timed in alternating order, so that the machine's drift falls on both alike: the
# median wall time of each, less what the timing itself costs (a no-op timed the same way), and
# their ratio.
# Usage: bench/side_by_side.sh OLD_BUILD NEW_BUILD [RUNS]
#            the four cases of two builds, each against its own stand-in; ratio new / old
#        bench/side_by_side.sh --floor BUILD [RUNS]
#            the build's four cases beside bench_contract_floor, both against the build's
#            stand-in; ratio ours / floor
#        bench/side_by_side.sh -c NAME_A COMMAND_A NAME_B COMMAND_B [RUNS]
#            two shell commands, each run with eval; ratio A / B
set -eu
case ${1-} in
    -c) a=${2?} cmd_a=${3?} b=${4?} cmd_b=${5?"needs NAME_A COMMAND_A NAME_B COMMAND_B"}
        runs=${6:-60} ;;
    --floor)
        build=${2?"needs BUILD"} runs=${3:-60} a=ours b=floor
        cmd_a='TAVIK_BIN="$build/bin/tavik" "$build/bin/auto_pick_integration"'
        cmd_b='"$build/bin/bench_contract_floor" "$build/bin/tavik"' ;;
    *)
        old=${1?"needs OLD_BUILD NEW_BUILD"} new=${2?"needs OLD_BUILD NEW_BUILD"} runs=${3:-60} a=new b=old
        cmd_a='TAVIK_BIN="$new/bin/tavik" "$new/bin/auto_pick_integration"'
        cmd_b='TAVIK_BIN="$old/bin/tavik" "$old/bin/auto_pick_integration"' ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # command, file to append the run's microseconds to
    start=$(date +%s%N)
    eval "$1" > /dev/null 2>&1 || { echo "a run of $1 failed" >&2; exit 1; }
    echo $((($(date +%s%N) - start) / 1000)) >> "$2"
}
median() {  # file of microseconds
    sort -n "$1" | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'
}

i=0
while [ "$i" -lt "$runs" ]; do
    run : "$work/clock"
    if [ $((i % 2)) -eq 0 ]; then run "$cmd_b" "$work/b"; run "$cmd_a" "$work/a"
    else run "$cmd_a" "$work/a"; run "$cmd_b" "$work/b"; fi
    i=$((i + 1))
done
awk -v a="$a" -v b="$b" -v ta="$(median "$work/a")" -v tb="$(median "$work/b")" \
    -v tc="$(median "$work/clock")" -v n="$runs" 'BEGIN {
    printf "%s: median %.2f ms of %d runs\n", b, (tb - tc) / 1000, n
    printf "%s: median %.2f ms of %d runs\n", a, (ta - tc) / 1000, n
    printf "(the timing itself, median %.2f ms, is taken off both)\n", tc / 1000
    printf "ratio %s / %s: %.2f\n", a, b, (ta - tc) / (tb - tc)
}'
