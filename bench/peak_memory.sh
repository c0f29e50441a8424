#!/bin/sh
# Peak resident memory of one passing clean-startup case whose tool writes 256 MiB of valid text
# to standard output before its envelope, beside the same case with a tool that writes only the
# envelope. Usage: bench/peak_memory.sh [build-dir]
set -eu
build=${1:-build}
bin=$build/bin
line='{"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<zqt-live-auto-pick>"}}'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/flood" <<SH
#!/bin/sh
exec "$PWD/$bin/bench_flood_tool" 256 0 '$line'
SH
cat > "$work/quiet" <<SH
#!/bin/sh
exec "$PWD/$bin/bench_flood_tool" 0 0 '$line'
SH
chmod +x "$work/flood" "$work/quiet"

peak_kib() {
    TAVIK_BIN=$1 /usr/bin/time -v "$bin/auto_pick_integration" \
        --gtest_filter='*clean_startup' >/dev/null 2>"$work/time" || { cat "$work/time"; exit 1; }
    sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time"
}

flood=$(peak_kib "$work/flood")
quiet=$(peak_kib "$work/quiet")
captured=$((256 * 1024))
awk -v f="$flood" -v q="$quiet" -v c="$captured" 'BEGIN {
    ratio = (f - q) / c
    printf "peak RSS, 256 MiB captured: %d KiB; baseline: %d KiB; (peak - baseline) / 256 MiB = %.3f (target < 1.15) %s\n",
        f, q, ratio, ratio < 1.15 ? "met" : "MISSED"
}'
