#!/bin/sh
# Peak resident memory of a run whose four cases all fail with both streams at the default
# capture limit, with an XML and with a JSON report, which must stay well within a 256 MiB memory
# cgroup. Then,
# with the limit raised, one passing clean-startup case whose tool writes 256 MiB of valid text
# to standard output before its envelope, beside the same case with a tool that writes only the
# envelope; the veyra case with 128 MiB of output, passing and failing (the failure shows all of
# it), beside the same baseline, and where the failing case's memory and time go.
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
default=16777216
# The tag first, for the silent cases to fail on, and no candidate line, for the startup case.
cat > "$work/at_limit" <<SH
#!/bin/sh
cat > /dev/null
{ printf '<zqt-live-auto-pick>'; head -c \$(($default - 20)) /dev/zero | tr '\\0' x; }
head -c $default /dev/zero | tr '\\0' y >&2
SH
chmod +x "$work/at_limit"

# Peak KiB and elapsed seconds of one case run against a tool, under the capture limit given.
measure() {  # tool, case filter, expected exit status, capture limit, more arguments
    status=0
    TAVIK_BIN=$work/$1 TAVIK_CAPTURE_LIMIT=$4 /usr/bin/time -f '%M %e' \
        "$bin/auto_pick_integration" --gtest_filter="$2" ${5:+"$5"} >/dev/null 2>"$work/time" \
        || status=$?
    [ "$status" -eq "$3" ] || { cat "$work/time"; exit 1; }
    tail -n 1 "$work/time"
}

raised=$((512 << 20))
quiet=$(measure quiet '*clean_startup' 0 $default)
for format in xml json; do
    at_limit=$(measure at_limit '*' 1 $default "--gtest_output=$format:$work/at_limit.$format")
    awk -v a="${at_limit% *}" -v f=$format 'BEGIN {
        printf "four cases failing with both streams at the default 16 MiB limit, %s report: peak %d KiB = %.1f MiB (target < 128 MiB, half a 256 MiB cgroup) %s\n",
            f, a, a / 1024, a < 128 * 1024 ? "met" : "MISSED"
    }'
done

flood=$(measure flood '*clean_startup' 0 $raised)
awk -v f="${flood% *}" -v q="${quiet% *}" -v c=$((256 * 1024)) 'BEGIN {
    ratio = (f - q) / c
    printf "peak RSS, 256 MiB captured: %d KiB; baseline: %d KiB; (peak - baseline) / 256 MiB = %.3f (target < 2.1: a string grows into one twice its size) %s\n",
        f, q, ratio, ratio < 2.1 ? "met" : "MISSED"
}'

passing=$(measure large_passing '*veyra*' 0 $raised)
failing=$(measure large_failing '*veyra*' 1 $raised)
awk -v p="${passing% *}" -v f="${failing% *}" -v q="${quiet% *}" -v c=$((128 * 1024)) \
    -v pt="${passing#* }" -v ft="${failing#* }" 'BEGIN {
    printf "veyra case, 128 MiB captured, passing: peak %d KiB, (peak - baseline) / 128 MiB = %.3f, %.2f s\n",
        p, (p - q) / c, pt
    ratio = (f - q) / c
    printf "veyra case, 128 MiB captured, failing: peak %d KiB, (peak - baseline) / 128 MiB = %.3f (target < 2.5: its message shows 1 MiB of it) %s\n",
        f, ratio, ratio < 2.5 ? "met" : "MISSED"
    printf "  (elapsed %.2f s; the time against the passing case is in the table above)\n", ft
}'

echo "where the failing case's memory and time go, in-process (128 MiB):"
"$bin/bench_failure_report" 128 2>&1
echo "the same with GoogleTest's XML report written:"
GTEST_OUTPUT="xml:$work/report.xml" "$bin/bench_failure_report" 128 2>&1
