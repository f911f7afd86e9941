#!/usr/bin/env bash
# A whole recovery without hardware: builds miramend, writes a sample
# firmware file with fwpack, starts a simulated SAMA5D2 unit, runs miramend
# against it with the operator's answers typed in, and shows that the unit's
# flash now holds the firmware's partitions.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh
echo "Building..."
[ -n "${MIRAMEND_DEMO_BUILD:-}" ] || scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

bin=${MIRAMEND_DEMO_BUILD:-build}
work=$(mktemp -d /tmp/miramend-demo.XXXXXX)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo
echo "== A sample firmware file for a 'quill' unit (hardware id 0x1A) =="
head -c 300000 /dev/urandom >"$work/kernel"
head -c 20000 /dev/urandom >"$work/dtb-36"
head -c 400000 /dev/urandom >"$work/rootfs"
head -c 3000 /dev/urandom >"$work/dtb-41"
head -c 200000 /dev/urandom >"$work/u-boot"
head -c 40000 /dev/urandom >"$work/at91bootstrap"
# The root bundle carries a device tree for another board last; the unit
# keeps every element but that one.
$bin/tools/fwpack/fwpack bundle -o "$work/root" \
  --elem 1:2:"$work/kernel" --elem 2:36:"$work/dtb-36" --elem 3:2:"$work/rootfs" --elem 2:41:"$work/dtb-41"
$bin/tools/fwpack/fwpack firmware -o "$work/firmware.bin" --platform quill \
  --part 0:0:"$work/root" --part 17:2:"$work/u-boot" --part 18:4:"$work/at91bootstrap"
$bin/tools/fwpack/fwpack info "$work/firmware.bin"

echo
echo "== The simulated unit: a SAMA5D2 in its boot ROM, 32 MiB of NOR flash in $work/flash.bin =="
$bin/tools/unitsim/miramend-unitsim --personality at91 --controller sama5d2 --hardware-id 0x1A \
  --flash-file "$work/flash.bin" --path-file "$work/port" >"$work/unitsim.out" 2>"$work/unitsim.log" &
sim_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
echo "serial port of the unit: $port"

echo
echo "== miramend $port firmware.bin   (the operator answers 'y', then presses Enter) =="
set +e
# This build's device programs are stand-ins that only the simulator runs.
printf 'y\n\n' | MIRAMEND_ALLOW_STAND_IN_IMAGES=1 $bin/app/miramend "$port" "$work/firmware.bin"
status=$?
set -e
echo "miramend ended with status $status"
kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
sim_pid=""

echo
echo "== What the unit's flash holds now =="
check() {  # name, file, flash offset, bytes
  if cmp -s -n "$4" "$2" <(tail -c +$(($3 + 1)) "$work/flash.bin"); then
    printf '  %-14s %8d bytes at 0x%08x: match the firmware\n' "$1" "$4" "$3"
  else
    printf '  %-14s %8d bytes at 0x%08x: DIFFER from the firmware\n' "$1" "$4" "$3"
    return 1
  fi
}
ok=0
root_size=$(stat -c %s "$work/root")
# The dropped element (3000 bytes of data) took the last 3072 bytes of the bundle.
check root "$work/root" $((0x60000)) $((root_size - 3072)) || ok=1
check u-boot "$work/u-boot" $((0x10000)) 200000 || ok=1
check at91bootstrap "$work/at91bootstrap" 0 40000 || ok=1
if [ "$status" -eq 0 ] && [ "$ok" -eq 0 ]; then
  echo "Recovery complete: the unit's flash holds the firmware's partitions."
else
  echo "The recovery did not complete." >&2
  exit 1
fi
