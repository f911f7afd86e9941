#!/bin/bash
# Service bench: recovers every unit that `miramend --list --json` shows with
# one firmware file, one miramend process per unit, each chosen by its USB
# port path and writing its own log file; prints a summary table at the end.
#
#   scripts/service-bench.sh [-m MIRAMEND] [-o LOG_DIR] FW_FILE [-- OPTIONS...]
#
# OPTIONS go to every miramend run (e.g. --verify). Every listed unit is a
# row of the summary: a unit that cannot be run (no USB port path) or that
# was gone when its run began is LEFT OUT, with the reason. The exit status
# is 0 when every listed unit completed, 1 otherwise (or when no unit was
# found). Needs python3 (installed by scripts/setup.sh) to read the listing.
set -u

usage() {
    echo "Usage: $0 [-m MIRAMEND] [-o LOG_DIR] FW_FILE [-- OPTIONS...]" >&2
    exit 2
}

miramend=${MIRAMEND:-miramend}
logDir=bench-logs/$(date +%Y%m%d-%H%M%S)
while getopts m:o:h opt; do
    case $opt in
    m) miramend=$OPTARG ;;
    o) logDir=$OPTARG ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || usage
firmware=$1
shift
[ "${1:-}" = "--" ] && shift
options=("$@")

mkdir -p "$logDir" || exit 1
if ! list=$("$miramend" --list --json); then
    echo "No units found" >&2
    exit 1
fi

# Each line of --list --json as three NUL-ended fields: the port path, the
# unit as the summary shows it (kind and device, the device as JSON writes it:
# printable ASCII whatever bytes its name holds), and why it is left out
# (empty when it runs). Read with a JSON parser: a value may hold escaped
# quotes and backslashes.
units_of() {
    /usr/bin/python3 -c '
import json, sys
for line in sys.stdin.buffer.read().decode("ascii", "replace").split("\n"):
    if not line.strip():
        continue
    try:
        unit = json.loads(line)
        port = unit.get("port_path", "")
        shown = "%s %s" % (unit.get("kind", "?"), json.dumps(unit.get("device", ""))[1:-1])
        why = "" if port else "the system does not tell its USB port path"
        if port and not all(c.isdigit() or c in "-." for c in port):
            port, why = "", "its USB port path %s is not one miramend takes" % json.dumps(port)
    except (ValueError, AttributeError, TypeError):
        port, shown, why = "", json.dumps(line)[1:-1][:30], "its line of --list --json does not parse"
    for field in (port, shown, why):
        sys.stdout.write(field + "\0")
'
}

ports=()
units=()
reasons=()
stems=()
while IFS= read -r -d '' port && IFS= read -r -d '' unit && IFS= read -r -d '' why; do
    i=${#units[@]}
    ports+=("$port")
    units+=("$unit")
    reasons+=("$why")
    stems+=("")
    if [ -n "$why" ]; then
        echo "Left out $unit: $why" >&2
        continue
    fi
    stem="$logDir/unit-${port}"
    stems[$i]=$stem
    (
        start=$(date +%s%N)
        "$miramend" --yes --usb-port "$port" --log-file "$stem.log" "${options[@]}" "$firmware" \
            </dev/null >"$stem.out" 2>&1
        status=$?
        echo "$status $(( ($(date +%s%N) - start) / 1000000 ))" >"$stem.status"
    ) &
done < <(units_of <<<"$list")
wait

# Every listed unit is a row; any unit not completed makes the status 1.
failed=0
printf '%-12s %-30s %-10s %9s\n' "PORT PATH" "UNIT" "STATUS" "TIME"
for i in "${!units[@]}"; do
    port=${ports[$i]:--}
    if [ -n "${reasons[$i]}" ]; then
        printf '%-12s %-30s %-10s %9s  %s\n' "$port" "${units[$i]}" "LEFT OUT" "-" "${reasons[$i]}"
        failed=1
        continue
    fi
    stem=${stems[$i]}
    read -r status milliseconds <"$stem.status" 2>/dev/null || { status=255; milliseconds=0; }
    if [ "$status" = 0 ]; then
        result=completed
    elif grep -q '^\[ERR\]:No connected devices found$' "$stem.out" 2>/dev/null; then
        # Gone between the listing and its run: nothing was done to it.
        printf '%-12s %-30s %-10s %9s  %s\n' "$port" "${units[$i]}" "LEFT OUT" "-" \
            "no unit at its port any more when its run began (see $stem.out)"
        failed=1
        continue
    else
        result=FAILED
        failed=1
    fi
    printf '%-12s %-30s %-10s %7d.%01ds\n' "$port" "${units[$i]}" "$result" \
        $((milliseconds / 1000)) $((milliseconds % 1000 / 100))
done
echo "Logs: $logDir (unit-PORT.log: debug log, unit-PORT.out: what the run printed)"
[ ${#units[@]} -gt 0 ] || exit 1
exit $failed
