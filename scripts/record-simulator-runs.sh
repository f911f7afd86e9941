#!/bin/bash
# Makes every record of tests/recordings/ that was made against the unit
# simulator anew, with the miramend and miramend-unitsim of BUILD_DIR, and
# the firmware files they use. Needed after a deliberate change of the
# host's traffic; records of real units ("real" in the table) stay.
#   scripts/record-simulator-runs.sh BUILD_DIR [NAME...]
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [NAME...]}" && pwd)
shift
here=$(cd "$(dirname "$0")/.." && pwd)/tests/recordings
miramend=$build/app/miramend
unitsim=$build/tools/unitsim/miramend-unitsim
fwpack=$build/tools/fwpack/fwpack
work=$(mktemp -d)
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trim() { local v=$1; v=${v#"${v%%[![:space:]]*}"}; echo "${v%"${v##*[![:space:]]}"}"; }

# Pattern bytes that differ from part to part (a seeded sequence).
pattern() { python3 -c "import sys
n, s = int(sys.argv[1]), int(sys.argv[2])
sys.stdout.buffer.write(bytes((i * 131 + s * 17 + (i >> 8)) & 255 for i in range(n)))" "$1" "$2"; }

while IFS='|' read -r file platform parts; do
    file=$(trim "$file"); [ -z "$file" ] || [ "${file:0:1}" = "#" ] && continue
    args=(firmware -o "$here/$file" --platform "$(trim "$platform")")
    for part in $parts; do
        IFS=: read -r type subtype size seed <<<"$part"
        pattern "$size" "$seed" >"$work/$file.$type"
        args+=(--part "$type:$subtype:$work/$file.$type")
    done
    "$fwpack" "${args[@]}" >/dev/null
done <"$here/firmware.txt"

while IFS='|' read -r name fw margs status text simargs; do
    name=$(trim "$name"); [ -z "$name" ] || [ "${name:0:1}" = "#" ] && continue
    simargs=$(trim "$simargs")
    [ "$simargs" = real ] && continue
    if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
    rm -f "$work/path" "$work/flash.bin"
    port=
    if [[ $simargs != "--personality am62"* ]]; then
        # shellcheck disable=SC2086
        "$unitsim" --personality at91 --flash-file "$work/flash.bin" --path-file "$work/path" $simargs \
            >/dev/null 2>"$work/unitsim.log" &
        sim_pid=$!
        for _ in $(seq 200); do [ -s "$work/path" ] && break; sleep 0.05; done
        port=$(cat "$work/path")
    fi
    words=()
    for word in $(trim "$margs"); do
        case $word in
        {port}) words+=("$port") ;;
        {fw}) words+=("$(trim "$fw")") ;;
        *) words+=("$word") ;;
        esac
    done
    rm -f "$here/$name.rec"
    set +e
    if [ -z "$port" ]; then
        # An AM62 unit: the run goes inside the simulator's emulated USB bus.
        # shellcheck disable=SC2086
        (cd "$here" && "$unitsim" $simargs --am62-flash "$work/flash.bin" -- \
            "$miramend" --record "$name.rec" "${words[@]}" </dev/null >"$work/out" 2>"$work/err")
    else
        (cd "$here" && MIRAMEND_ALLOW_STAND_IN_IMAGES=1 "$miramend" --record "$name.rec" "${words[@]}" \
            </dev/null >"$work/out" 2>"$work/err")
    fi
    got=$?
    set -e
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    sim_pid=
    echo "$name: exit status $got (table: $(trim "$status")), $(wc -c <"$here/$name.rec") bytes"
done <"$here/recordings.txt"
