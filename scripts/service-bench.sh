#!/bin/bash
# Service bench: recovers every unit that `miramend --list --json` shows with
# one firmware file, one miramend process per unit, each chosen by its USB
# port path and writing its own log file; prints a summary table at the end.
#
#   scripts/service-bench.sh [-m MIRAMEND] [-o LOG_DIR] FW_FILE [-- OPTIONS...]
#
# OPTIONS go to every miramend run (e.g. --verify). The exit status is 0 when
# every unit completed, 1 otherwise (or when no unit was found).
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

# One value of a line of --list --json (our own flat objects, no nesting).
field() {
    sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" <<<"$2"
}

ports=()
units=()
while IFS= read -r line; do
    [ -n "$line" ] || continue
    port=$(field port_path "$line")
    unit="$(field kind "$line") $(field device "$line")"
    if [ -z "$port" ]; then
        echo "Left out $unit: the system does not tell its USB port path" >&2
        continue
    fi
    stem="$logDir/unit-${port}"
    ports+=("$port")
    units+=("$unit")
    (
        start=$(date +%s%N)
        "$miramend" --yes --usb-port "$port" --log-file "$stem.log" "${options[@]}" "$firmware" \
            </dev/null >"$stem.out" 2>&1
        status=$?
        echo "$status $(( ($(date +%s%N) - start) / 1000000 ))" >"$stem.status"
    ) &
done <<<"$list"
wait

failed=0
printf '%-12s %-30s %-10s %9s\n' "PORT PATH" "UNIT" "STATUS" "TIME"
for i in "${!ports[@]}"; do
    stem="$logDir/unit-${ports[$i]}"
    read -r status milliseconds <"$stem.status" 2>/dev/null || { status=255; milliseconds=0; }
    if [ "$status" = 0 ]; then
        result=completed
    else
        result=FAILED
        failed=1
    fi
    printf '%-12s %-30s %-10s %7d.%01ds\n' "${ports[$i]}" "${units[$i]}" "$result" \
        $((milliseconds / 1000)) $((milliseconds % 1000 / 100))
done
echo "Logs: $logDir (unit-PORT.log: debug log, unit-PORT.out: what the run printed)"
[ ${#ports[@]} -gt 0 ] || exit 1
exit $failed
