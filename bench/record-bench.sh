#!/bin/bash
# The cost of --record on a whole recovery of a simulated SAMA5D3 unit
# (16 MiB root image, 512 KiB u-boot, typical flash timing, a modelled USB
# round trip per answer): the recovery with and without a record (target:
# at most 1.05 times), the record's size without read-backs (target: under
# 1 MB), and the replay of the record against the recorded run (target: at
# most 1.0 times at the record's pace).
#
# usage: bench/record-bench.sh BUILD_DIR [ROOT_MIB] [LATENCY_US]
set -euo pipefail

build=$(realpath "${1:?usage: $0 BUILD_DIR [ROOT_MIB] [LATENCY_US]}")
root_mib=${2:-16}
latency_us=${3:-125}
unitsim=$build/tools/unitsim/miramend-unitsim
miramend=$build/app/miramend
fwpack=$build/tools/fwpack/fwpack
export MIRAMEND_ALLOW_STAND_IN_IMAGES=1
# BENCH_SMOKE=1 (the test suite's smoke run, at the smallest sizes): the
# simulator is only shown the timing options, which it must accept, and each
# run goes once without them; its figures mean nothing then.
at91_timing=(--flash-timing typical --reply-latency-us "$latency_us")
if [ -n "${BENCH_SMOKE:-}" ]; then
    "$unitsim" --personality at91 "${at91_timing[@]}" --help >/dev/null
    at91_timing=()
fi

work=$(mktemp -d /tmp/miramend-record-bench.XXXXXX)
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
now() { date +%s.%N; }

head -c $((root_mib << 20)) /dev/urandom >"$work/root.bin"
head -c $((512 << 10)) /dev/urandom >"$work/u-boot.bin"
"$fwpack" firmware -o "$work/fw.bin" --platform vesta --part 0:0:"$work/root.bin" --part 16:2:"$work/u-boot.bin" >/dev/null

# run NAME [--record FILE]: one recovery against a fresh unit; prints seconds.
run() {
    rm -f "$work/path"
    "$unitsim" --personality at91 --controller sama5d3 --hardware-id 0x18 --flash-file "$work/flash.bin" \
        --fresh-flash "${at91_timing[@]}" --path-file "$work/path" \
        >/dev/null 2>"$work/unitsim.log" &
    sim_pid=$!
    for _ in $(seq 400); do [ -s "$work/path" ] && break; sleep 0.05; done
    local port start end
    port=$(cat "$work/path")
    start=$(now)
    "$miramend" "$@" --yes "$port" "$work/fw.bin" </dev/null >"$work/out" 2>"$work/err"
    end=$(now)
    kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
    sim_pid=
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

plain=$(run)
recorded=$(run --record "$work/run.rec")
# The best of two for each, as the machine is shared.
if [ -z "${BENCH_SMOKE:-}" ]; then
    plain=$(printf '%s\n%s\n' "$plain" "$(run)" | sort -n | head -1)
    rm -f "$work/run.rec"
    recorded=$(printf '%s\n%s\n' "$recorded" "$(run --record "$work/run.rec")" | sort -n | head -1)
fi
size=$(wc -c <"$work/run.rec")

start=$(now)
status=0
"$unitsim" --replay "$work/run.rec" -- "$miramend" --yes '{port}' "$work/fw.bin" </dev/null >"$work/replay.out" \
    2>"$work/replay.err" || status=$?
end=$(now)
replayed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
if [ "$status" -ne 0 ] || ! grep -q "replay: all " "$work/replay.err"; then
    echo "the replay ended with status $status:"
    grep -v "^\[" "$work/replay.err" | tail -30
    exit 1
fi

awk -v p="$plain" -v r="$recorded" 'BEGIN { printf "recording  %8.3f s with --record, %8.3f s without  ratio %.3f (target <= 1.05)\n", r, p, r / p }'
awk -v s="$size" -v m="$root_mib" 'BEGIN { printf "record     %d bytes for a %d MiB image without read-backs (target < 1000000)\n", s, m }'
awk -v q="$replayed" -v r="$recorded" 'BEGIN { printf "replay     %8.3f s against the recorded run %8.3f s  ratio %.3f (target <= 1.0)\n", q, r, q / r }'
