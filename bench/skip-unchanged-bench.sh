#!/bin/bash
# Re-runs with --skip-unchanged against a full recovery, on a simulated
# SAMA5D3 (SAM-BA) and an HS-FS AM62 (DFU) unit with the flash timing model
# and a modelled USB round trip on. Per unit three runs on one flash file:
#   full       a whole recovery
#   unchanged  --skip-unchanged on the flash the full run left (nothing differs)
#   after 90%  --skip-unchanged after a recovery that was broken off (killed)
#              once its "Writing data" bar had reached 90 %
# and the ratios of the two re-runs to the full run. Targets: unchanged at
# most 0.2, after a break at most 0.35.
#
# usage: bench/skip-unchanged-bench.sh BUILD_DIR [ROOT_MIB] [LATENCY_US] [AM62_ROOT_MIB]
# BENCH_KINDS="SAM-BA" (or "AM62") runs one unit kind only; BENCH_DEBUG=1 shows
# how the broken-off run ended.
set -euo pipefail

build=$(realpath "${1:?usage: $0 BUILD_DIR [ROOT_MIB] [LATENCY_US] [AM62_ROOT_MIB]}")
root_mib=${2:-16}
latency_us=${3:-125}
am62_root_mib=${4:-4}
unitsim=$build/tools/unitsim/miramend-unitsim
miramend=$build/app/miramend
fwpack=$build/tools/fwpack/fwpack
# BENCH_SMOKE=1 (the test suite's smoke run, at the smallest sizes): the
# simulator is only shown the flash timing options, which it must accept,
# and the runs go without them, so that the script runs to its end in
# seconds; its figures mean nothing then.
at91_timing=(--flash-timing typical)
am62_timing=(--am62-flash-timing)
if [ -n "${BENCH_SMOKE:-}" ]; then
    "$unitsim" --personality at91 "${at91_timing[@]}" --help > /dev/null
    "$unitsim" --personality am62 "${am62_timing[@]}" --help > /dev/null
    at91_timing=()
    am62_timing=()
fi
export MIRAMEND_ALLOW_STAND_IN_IMAGES=1

work=$(mktemp -d /tmp/miramend-skip-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

head -c $((root_mib << 20)) /dev/urandom > "$work/root.bin"
head -c $((512 << 10)) /dev/urandom > "$work/u-boot.bin"
"$fwpack" firmware -o "$work/fw-vesta.bin" --platform vesta --part 0:0:"$work/root.bin" \
    --part 16:2:"$work/u-boot.bin" > /dev/null
head -c $((am62_root_mib << 20)) /dev/urandom > "$work/root-am62.bin"
head -c 200000 /dev/urandom > "$work/tiboot3.bin"
"$fwpack" firmware -o "$work/fw-quill64.bin" --platform quill_64 --part 0:0:"$work/root-am62.bin" \
    --part 23:2:"$work/u-boot.bin" --part 25:4:"$work/tiboot3.bin" > /dev/null

# unit KIND OPTIONS...: the simulator's command line for one run of miramend
# (--yes: without a terminal the bar is written as one line per 10 %).
unit() {
    local kind=$1
    shift
    if [ "$kind" = SAM-BA ]; then
        echo "$unitsim" --personality at91 --controller sama5d3 --hardware-id 0x18 \
            --flash-file "$work/flash-at91.bin" --flash-size 33554432 ${at91_timing[*]} \
            --reply-latency-us "$latency_us" --stats --usb-tty ttyACM0 -- "$miramend" --yes "$@" "$work/fw-vesta.bin"
    else
        echo "$unitsim" --personality am62 --am62-hardware-id 0x25 --am62-flash "$work/flash-am62.bin" \
            ${am62_timing[*]} --reply-latency-us "$latency_us" --stats -- "$miramend" --yes "$@" \
            "$work/fw-quill64.bin"
    fi
}

# run KIND OPTIONS...: one run that must succeed; prints its seconds.
run() {
    local kind=$1 start end
    shift
    start=$(now)
    # shellcheck disable=SC2046
    $(unit "$kind" "$@") < /dev/null > "$work/run.out" 2> "$work/run.log" || { cat "$work/run.out" "$work/run.log" >&2; exit 1; }
    end=$(now)
    grep -q "The recovery procedure was successful" "$work/run.out" || { cat "$work/run.out" "$work/run.log" >&2; exit 1; }
    elapsed "$start" "$end"
}

# broken KIND: a recovery killed once its writing bar shows 90 %.
broken() {
    local kind=$1 sim child
    # shellcheck disable=SC2046
    $(unit "$kind") < /dev/null > "$work/broken.out" 2> "$work/broken.log" &
    sim=$!
    until grep -q '^Writing data .*\[ 90%\]' "$work/broken.out" 2>/dev/null; do
        kill -0 "$sim" 2>/dev/null || { cat "$work/broken.out" "$work/broken.log" >&2; exit 1; }
        sleep 0.02
    done
    # At the smallest sizes the rest of the bar can pass before the kill:
    # then that run was not broken off, and the figure after it says so.
    child=$(pgrep -P "$sim" -x miramend || true)
    if [ -z "$child" ] || ! kill -KILL "$child" 2>/dev/null; then
        echo "$kind: the run ended before it was broken off at 90 %" >&2
    fi
    wait "$sim" || true
    [ -n "${BENCH_DEBUG:-}" ] && { tail -n 3 "$work/broken.out"; tail -n 5 "$work/broken.log"; } >&2
    return 0
}

# skipped: the "Skipped" line of the last run.
skipped() { grep -o 'Skipped [0-9]* of [0-9]* KiB' "$work/run.out" || echo "no Skipped line"; }

for kind in ${BENCH_KINDS:-SAM-BA AM62}; do
    # The unit starts with other contents (all zero) in its flash: the
    # broken-off run is a recovery that was meant to change it.
    head -c $((32 << 20)) /dev/zero > "$work/flash-at91.bin"
    head -c $((32 << 20)) /dev/zero > "$work/flash-am62.bin"
    broken "$kind"
    after=$(run "$kind" --skip-unchanged)
    after_line=$(skipped)
    # The flash now holds the firmware: a full run, then one that skips.
    full=$(run "$kind")
    unchanged=$(run "$kind" --skip-unchanged)
    unchanged_line=$(skipped)
    awk -v k="$kind" -v f="$full" -v u="$unchanged" -v a="$after" -v ul="$unchanged_line" -v al="$after_line" 'BEGIN {
        printf "%-7s full %8.3f s  unchanged %7.3f s  ratio %.3f (target <= 0.20; %s)\n", k, f, u, u / f, ul
        printf "%-7s                    after 90%% %7.3f s  ratio %.3f (target <= 0.35; %s)\n", k, a, a / f, al }'
done
