#!/bin/sh
# Peak resident memory of one passing clean-startup case whose tool writes 256 MiB of valid text
# to standard output before its envelope, beside the same case with a tool that writes only the
# envelope. Then the veyra case with 128 MiB of output, passing and failing (the failure shows
# all of it), beside the same baseline, and where the failing case's memory and time go.
# Usage: bench/peak_memory.sh [build-dir]
set -eu
build=${1:-build}
bin=$build/bin
line='{"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<zqt-live-auto-pick>"}}'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tool() {  # name, stdout MiB, last line
    printf '#!/bin/sh\nexec "%s/%s/bench_flood_tool" %s 0 %s\n' "$PWD" "$bin" "$2" "${3:+'$3'}" \
        > "$work/$1"
    chmod +x "$work/$1"
}
tool flood 256 "$line"
tool quiet 0 "$line"
tool large_passing 128 ''
tool large_failing 128 '<zqt-live-auto-pick>'

# Peak KiB and elapsed seconds of one case run against a tool.
measure() {  # tool, case filter, expected exit status
    status=0
    TAVIK_BIN=$work/$1 /usr/bin/time -f '%M %e' "$bin/auto_pick_integration" \
        --gtest_filter="$2" >/dev/null 2>"$work/time" || status=$?
    [ "$status" -eq "$3" ] || { cat "$work/time"; exit 1; }
    tail -n 1 "$work/time"
}

flood=$(measure flood '*clean_startup' 0)
quiet=$(measure quiet '*clean_startup' 0)
awk -v f="${flood% *}" -v q="${quiet% *}" -v c=$((256 * 1024)) 'BEGIN {
    ratio = (f - q) / c
    printf "peak RSS, 256 MiB captured: %d KiB; baseline: %d KiB; (peak - baseline) / 256 MiB = %.3f (target < 1.15) %s\n",
        f, q, ratio, ratio < 1.15 ? "met" : "MISSED"
}'

passing=$(measure large_passing '*veyra*' 0)
failing=$(measure large_failing '*veyra*' 1)
awk -v p="${passing% *}" -v f="${failing% *}" -v q="${quiet% *}" -v c=$((128 * 1024)) \
    -v pt="${passing#* }" -v ft="${failing#* }" 'BEGIN {
    printf "veyra case, 128 MiB captured, passing: peak %d KiB, (peak - baseline) / 128 MiB = %.3f, %.2f s\n",
        p, (p - q) / c, pt
    ratio = (f - q) / c
    printf "veyra case, 128 MiB captured, failing: peak %d KiB, (peak - baseline) / 128 MiB = %.3f (target < 3) %s\n",
        f, ratio, ratio < 3 ? "met" : "MISSED"
    printf "  (elapsed %.2f s; the time against the passing case is in the table above)\n", ft
}'

echo "where the failing case's memory and time go, in-process (128 MiB):"
"$bin/bench_failure_report" 128 2>&1
echo "the same with GoogleTest's XML report written:"
GTEST_OUTPUT="xml:$work/report.xml" "$bin/bench_failure_report" 128 2>&1
