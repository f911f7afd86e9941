#!/bin/bash
# Service bench: the wall time of one unit's recovery and of four at once, on
# one emulated machine with the flash timing model on: two AM62 HS-FS units on
# the emulated USB bus (ports 1-1 and 1-2) and two SAM-BA units on USB serial
# ports (1-3: a standard SAMA5D3; 1-4: a secure SAMA5D2), each with its own
# 32 MiB flash file. Each unit is first recovered alone (one miramend process,
# the other units idle on the machine), then all four at once by four
# processes, each with --yes --usb-port. Prints each time and the ratio of
# four at once to the longest single one. Target: at most 1.2.
#
# usage: bench/bench-parallel.sh BUILD_DIR [ROOT_KIB] [AM62_ROOT_KIB]
set -euo pipefail

build=$(realpath "${1:?usage: $0 BUILD_DIR [ROOT_KIB] [AM62_ROOT_KIB]}")
root_kib=${2:-1024}
am62_root_kib=${3:-1024}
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

work=$(mktemp -d /tmp/miramend-parallel-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

head -c $((root_kib << 10)) /dev/urandom > "$work/root.bin"
head -c $((am62_root_kib << 10)) /dev/urandom > "$work/root-am62.bin"
head -c $((256 << 10)) /dev/urandom > "$work/u-boot.bin"
head -c 200000 /dev/urandom > "$work/tiboot3.bin"
head -c 12345 /dev/urandom > "$work/at91bootstrap.bin"
"$fwpack" firmware -o "$work/fw-am62.bin" --platform quill_64 --part 0:0:"$work/root-am62.bin" \
    --part 23:2:"$work/u-boot.bin" --part 25:4:"$work/tiboot3.bin" > /dev/null
"$fwpack" firmware -o "$work/fw-vesta.bin" --platform vesta --part 0:0:"$work/root.bin" \
    --part 16:2:"$work/u-boot.bin" > /dev/null
"$fwpack" firmware -o "$work/fw-quill.bin" --platform quill --part 0:0:"$work/root.bin" \
    --part 17:2:"$work/u-boot.bin" --part 20:4:"$work/at91bootstrap.bin" > /dev/null

# umockdev's preload library names each process's uevent socket after its
# file descriptor number; runs started alike would take each other's socket.
# Each run takes ten more low descriptors than the one before (see the
# service bench test).
mkdir "$work/slots"
cat > "$work/miramend" <<EOF
#!/bin/bash
i=0
until mkdir "$work/slots/\$i" 2>/dev/null; do i=\$((i + 1)); done
for ((k = 0; k < 10 * i; k++)); do eval "exec \$((3 + k))</dev/null"; done
exec "$miramend" "\$@"
EOF
chmod +x "$work/miramend"

# One port path, firmware file and name per unit.
ports=(1-1 1-2 1-3 1-4)
firmware=("$work/fw-am62.bin" "$work/fw-am62.bin" "$work/fw-vesta.bin" "$work/fw-quill.bin")
names=("AM62 HS-FS" "AM62 HS-FS" "SAMA5D3" "SAMA5D2 secure")

# bench_session SCRIPT: runs SCRIPT inside a fresh emulated machine with the
# four units and fresh flash files.
bench_session() {
    for f in a b c d; do head -c $((32 << 20)) /dev/zero > "$work/flash-$f.bin"; done
    rm -rf "$work/slots"/*
    "$unitsim" --personality am62 --am62-hardware-id 0x25 --am62-flash "$work/flash-a.bin" --am62-port 1 \
        --am62-unit 2:"$work/flash-b.bin" "${am62_timing[@]}" -- \
        "$unitsim" --personality at91 --controller sama5d3 --hardware-id 0x18 --flash-file "$work/flash-c.bin" \
        "${at91_timing[@]}" --usb-tty ttyACM0 --usb-port 1-3 -- \
        "$unitsim" --personality at91 --controller sama5d2-secure --secure-rom new --flash-file "$work/flash-d.bin" \
        "${at91_timing[@]}" --usb-tty ttyACM1 --usb-port 1-4 -- \
        /bin/bash "$1" > "$work/session.out" 2> "$work/session.err" || { cat "$work/session.err"; exit 1; }
}

# run_line I: a line that recovers unit I and writes its status and
# milliseconds to run-I.status.
run_line() {
    local i=$1
    echo "( s=\$(date +%s%N); '$work/miramend' --yes --usb-port ${ports[$i]} '${firmware[$i]}' </dev/null" \
        ">'$work/run-$i.out' 2>&1; echo \$? \$(( (\$(date +%s%N) - s) / 1000000 )) >'$work/run-$i.status' ) &"
}

check() {
    local i=$1 status ms
    read -r status ms < "$work/run-$i.status"
    if [ "$status" != 0 ]; then
        echo "unit ${ports[$i]} failed:" >&2
        cat "$work/run-$i.out" >&2
        exit 1
    fi
    echo "$ms"
}

single=()
for i in 0 1 2 3; do
    { run_line "$i"; echo wait; } > "$work/single.sh"
    bench_session "$work/single.sh"
    single[$i]=$(check "$i")
    printf 'alone    %-5s %-15s %8.3f s\n' "${ports[$i]}" "${names[$i]}" "$(awk -v m="${single[$i]}" 'BEGIN { print m / 1000 }')"
done

{ for i in 0 1 2 3; do run_line "$i"; done; echo wait; } > "$work/four.sh"
bench_session "$work/four.sh"
longest=0
four_longest=0
for i in 0 1 2 3; do
    ms=$(check "$i")
    printf 'at once  %-5s %-15s %8.3f s\n' "${ports[$i]}" "${names[$i]}" "$(awk -v m="$ms" 'BEGIN { print m / 1000 }')"
    if [ "${single[$i]}" -gt "$longest" ]; then longest=${single[$i]}; fi
    if [ "$ms" -gt "$four_longest" ]; then four_longest=$ms; fi
done
awk -v one="$longest" -v four="$four_longest" 'BEGIN {
    printf "one unit (the longest alone) %8.3f s  four at once %8.3f s  ratio %.3f (target <= 1.20)\n",
        one / 1000, four / 1000, four / one }'
echo "(load average: $(cut -d' ' -f1-3 /proc/loadavg))"
