#!/bin/bash
# Whole recovery of a simulated unit with a 32 MiB NOR flash whose timing
# model is on (page program, block erase) and a modelled USB round trip per
# answer; prints the total time beside the model's lower bound: the flash's
# own busy time plus the raw transfer time of the bytes the line carried, at
# the rate a pseudo-terminal moves them here (measured in the same run).
#
# The AM62 unit's "line" is the emulated USB bus: its bytes are counted at
# the nominal high-speed rate (480 Mbit/s), the round trip per control
# transfer is the same model.
#
# With --verify each unit is recovered once more; the read-back's cost is
# taken from the run's log file (first "Verifying" line to "Verified") and
# set beside the time the unit needs to deliver those bytes at its read
# rate. The read rate is measured on the same unit by a plain read of its
# config slot: --erase-config --backup-config, which stores the bytes
# without comparing them ("Saving" to "Read", before the file is synced).
# Target: verifying costs at most that read-back time plus 10 %. A second
# ratio sets it beside the raw time of the verified bytes on the line (the
# pseudo-terminal's rate for the SAM-BA unit, the bus's nominal rate for the
# AM62 unit); target 1.10 too.
#
# usage: bench/recovery-bench.sh BUILD_DIR [ROOT_MIB] [LATENCY_US] [AM62_ROOT_MIB]
# (the AM62 unit erases each 4 KiB sector as it writes, so its run is slower
# per MiB: its image is smaller by default)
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
python=/usr/bin/python3
# The simulated units run a build's stand-in device programs (the simulator's
# "-- COMMAND" mode would allow them too).
export MIRAMEND_ALLOW_STAND_IN_IMAGES=1

work=$(mktemp -d /tmp/miramend-recovery-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

# The time a pseudo-terminal pair takes to carry BYTES one way in 64 KiB
# writes; the best of three, since the machine is shared.
raw_pty_seconds() {
    local best
    best=$(for _ in 1 2 3; do raw_pty_once "$1"; done | sort -n | head -1)
    echo "$best"
}
raw_pty_once() {
    "$python" - "$1" <<'PY'
import os, pty, sys, threading, time, tty
total = int(sys.argv[1])
master, slave = pty.openpty()
tty.setraw(slave)
chunk = bytes(65536)
def reader():
    left = total
    while left > 0:
        left -= len(os.read(slave, min(left, 1 << 20)))
t = threading.Thread(target=reader)
start = time.monotonic()
t.start()
sent = 0
while sent < total:
    sent += os.write(master, chunk[:min(len(chunk), total - sent)])
t.join()
print("%.6f" % (time.monotonic() - start))
PY
}

# stats LOG KEY: the number after KEY in the simulator's stats lines.
stat() { grep -o "$2 [0-9]*" "$1" | tail -1 | awk '{print $NF}'; }

# report NAME ELAPSED LOG LINE_BYTES RAW_SECONDS
report() {
    local name=$1 elapsed=$2 log=$3 bytes=$4 raw=$5
    local busy_us bound ratio
    busy_us=$(stat "$log" "modelled busy")
    bound=$(awk -v b="$busy_us" -v r="$raw" 'BEGIN { printf "%.3f", b / 1e6 + r }')
    ratio=$(awk -v e="$elapsed" -v b="$bound" 'BEGIN { printf "%.3f", e / b }')
    printf '%-8s total %8.3f s  lower bound %8.3f s (flash busy %.3f s + %d line bytes raw %.3f s)  ratio %s (target <= 1.15)\n' \
        "$name" "$elapsed" "$bound" "$(awk -v b="$busy_us" 'BEGIN { print b / 1e6 }')" "$bytes" "$raw" "$ratio"
}

# seconds LOG PATTERN: the time stamp of the first (or, with "last", the
# last) log line matching PATTERN, as seconds of the day.
seconds() {
    local line
    if [ "${3:-first}" = last ]; then line=$(grep -- "$2" "$1" | tail -1); else line=$(grep -m1 -- "$2" "$1"); fi
    echo "$line" | awk '{ split($2, t, ":"); printf "%.3f", t[1] * 3600 + t[2] * 60 + t[3] }'
}

# verify_report NAME VERIFY_LOG BACKUP_LOG RAW_COMMAND: the verify phase
# against the read-back time at the unit's read rate, and against the raw
# time of its bytes that RAW_COMMAND BYTES prints.
verify_report() {
    local name=$1 vlog=$2 blog=$3 rawcmd=$4 raw
    local vbytes vtime bbytes btime
    vbytes=$(grep -m1 -o 'Verified [0-9]*' "$vlog" | awk '{print $2}')
    vtime=$(awk -v a="$(seconds "$vlog" 'Verifying ')" -v b="$(seconds "$vlog" 'Verified ' last)" 'BEGIN { printf "%.3f", b - a }')
    bbytes=$(grep -m1 -o 'Saving [0-9]*' "$blog" | awk '{print $2}')
    btime=$(awk -v a="$(seconds "$blog" 'Saving ')" -v b="$(seconds "$blog" "Read $bbytes bytes")" 'BEGIN { printf "%.3f", b - a }')
    raw=$($rawcmd "$vbytes")
    awk -v n="$name" -v vb="$vbytes" -v vt="$vtime" -v bb="$bbytes" -v bt="$btime" -v raw="$raw" 'BEGIN {
        rate = bb / bt; readback = vb / rate
        printf "%-8s verify %8.3f s for %d bytes  read rate %.3f MB/s (%d bytes in %.3f s)  read-back %.3f s  ratio %.3f (target <= 1.10)\n",
            n, vt, vb, rate / 1e6, bb, bt, readback, vt / readback
        printf "%-8s verify %8.3f s  raw line time of its bytes %.3f s  ratio %.3f (target <= 1.10)\n", n, vt, raw, vt / raw }'
}

# The AM62 unit's bytes at the bus's nominal rate.
usb_raw_seconds() { awk -v n="$1" 'BEGIN { printf "%.6f", n / 60e6 }'; }

head -c $((root_mib << 20)) /dev/urandom > "$work/root.bin"
head -c $((512 << 10)) /dev/urandom > "$work/u-boot.bin"

# SAMA5D3 unit (board 0x18) found by discovery on its USB serial port.
"$fwpack" firmware -o "$work/fw-vesta.bin" --platform vesta --part 0:0:"$work/root.bin" \
    --part 16:2:"$work/u-boot.bin" > /dev/null
# at91 EXTRA...: one run of the SAMA5D3 unit with the extra options; the
# flash file is reused, as a technician's unit keeps its flash.
at91() {
    printf 'y\n\n' | "$unitsim" --personality at91 --controller sama5d3 --hardware-id 0x18 \
        --flash-file "$work/flash-at91.bin" --flash-size 33554432 "${at91_timing[@]}" --reply-latency-us "$latency_us" \
        --stats --usb-tty ttyACM0 -- "$miramend" "$@" > "$work/at91.out" 2> "$work/at91.log" ||
        { cat "$work/at91.out" "$work/at91.log"; exit 1; }
    grep -q "The recovery procedure was successful" "$work/at91.out" || { cat "$work/at91.out" "$work/at91.log"; exit 1; }
}
start=$(now)
at91 "$work/fw-vesta.bin"
end=$(now)
bytes=$(( $(stat "$work/at91.log" "from host") + $(stat "$work/at91.log" "to host") ))
report SAM-BA "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$work/at91.log" "$bytes" \
    "$(raw_pty_seconds "$bytes")"
at91 --verify --log-file "$work/at91-verify.log" "$work/fw-vesta.bin"
at91 --erase-config --backup-config "$work/at91-config.bin" --log-file "$work/at91-backup.log"
verify_report SAM-BA "$work/at91-verify.log" "$work/at91-backup.log" raw_pty_seconds

# HS-FS AM62 unit (board 0x25) found by discovery on the emulated USB bus.
head -c $((am62_root_mib << 20)) /dev/urandom > "$work/root-am62.bin"
head -c 200000 /dev/urandom > "$work/tiboot3.bin"
"$fwpack" firmware -o "$work/fw-quill64.bin" --platform quill_64 --part 0:0:"$work/root-am62.bin" \
    --part 23:2:"$work/u-boot.bin" --part 25:4:"$work/tiboot3.bin" > /dev/null
head -c $((32 << 20)) /dev/zero > "$work/flash-am62.bin"
am62() {
    printf 'y\n\n' | "$unitsim" --personality am62 --am62-hardware-id 0x25 --am62-flash "$work/flash-am62.bin" \
        "${am62_timing[@]}" --reply-latency-us "$latency_us" --stats -- "$miramend" "$@" \
        > "$work/am62.out" 2> "$work/am62.log" || { cat "$work/am62.out" "$work/am62.log"; exit 1; }
    grep -q "The recovery procedure was successful" "$work/am62.out" || { cat "$work/am62.out" "$work/am62.log"; exit 1; }
}
start=$(now)
am62 "$work/fw-quill64.bin"
end=$(now)
bytes=$(stat "$work/am62.log" "to host")
report AM62 "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$work/am62.log" "$bytes" \
    "$(awk -v n="$bytes" 'BEGIN { printf "%.6f", n / 60e6 }')"
am62 --verify --log-file "$work/am62-verify.log" "$work/fw-quill64.bin"
am62 --erase-config --backup-config "$work/am62-config.bin" --log-file "$work/am62-backup.log"
verify_report AM62 "$work/am62-verify.log" "$work/am62-backup.log" usb_raw_seconds
