#!/bin/sh
# Runs every libFuzzer target of a fuzzing build for a fixed time each.
#
#   tests/fuzz/run-fuzzers.sh BUILD_DIR SECONDS [TARGET...]
#
# MIRAMEND_FUZZ_JOBS targets run at once (default 1).
# BUILD_DIR is a build configured with CC=clang CXX=clang++ -DMIRAMEND_FUZZ=ON
# (targets built); without TARGET names every fuzz_* executable found in
# BUILD_DIR/tests/fuzz runs. Seeds are made with BUILD_DIR's fwpack when it
# is there. Exit status 0 only when no target found a crash, leak or
# sanitizer report; findings are kept in BUILD_DIR/fuzz-findings/.
set -eu

if [ $# -lt 2 ]; then
    echo "usage: $0 BUILD_DIR SECONDS [TARGET...]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
shift 2

if [ $# -gt 0 ]; then
    targets=$*
else
    targets=$(find "$build/tests/fuzz" -maxdepth 1 -type f -perm -u+x -name 'fuzz_*' -exec basename {} \; | sort)
fi
if [ -z "$targets" ]; then
    echo "no fuzz targets in $build/tests/fuzz" >&2
    exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings="$build/fuzz-findings"
mkdir -p "$findings"

# Seeds: control bytes of the target followed by a file made by fwpack.
fwpack="$build/tools/fwpack/fwpack"
seed() {  # seed TARGET NAME CONTROL_HEX FILE
    mkdir -p "$work/corpus/$1"
    printf "$3" > "$work/corpus/$1/$2"
    cat "$4" >> "$work/corpus/$1/$2"
}
if [ -x "$fwpack" ]; then
    head -c 3000 /dev/urandom > "$work/a"
    head -c 200 /dev/urandom > "$work/b"
    : > "$work/empty"
    "$fwpack" bundle -o "$work/bundle" --elem 1:2:"$work/a" --trailing-elem 3:2:"$work/b" --elem 2:30:"$work/b" --end
    "$fwpack" firmware -o "$work/fw" --part 1:0:"$work/a" --part 3:1:"$work/bundle" --part 4:0:"$work/empty"
    "$fwpack" firmware -o "$work/fwsig" --part 1:0:"$work/b" --part 99:0:"$work/b" --part 99:2:"$work/b"
    "$fwpack" firmware -o "$work/fwhdr"
    seed fuzz_firmware_reader valid '\014\007\001' "$work/fw"
    seed fuzz_firmware_reader signed '\034\003\001' "$work/fwsig"
    seed fuzz_firmware_reader header '\001\005\000' "$work/fwhdr"
    # A file signed with a real key, so that mutations start from PEM and a
    # signature that verifies.
    if command -v openssl > /dev/null; then
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
            -subj "/O=Fuzz/CN=Fuzz Signer" -keyout "$work/key.pem" -out "$work/cert.pem" 2> /dev/null
        "$fwpack" firmware -o "$work/fwsigned" --part 1:0:"$work/b" --sign-key "$work/key.pem" --sign-cert "$work/cert.pem"
        seed fuzz_firmware_reader realsig '\035\003\001' "$work/fwsigned"
    fi
    seed fuzz_bundle recovery '\013' "$work/bundle"
    seed fuzz_bundle strict '\016' "$work/bundle"
    seed fuzz_bundle nomap '\031' "$work/bundle"
fi

# DFU status replies (idle, busy with a poll timeout, a vendor error) and the
# alternate settings of a boot ROM (two DFU mode settings, the functional
# descriptor behind the last, after a descriptor of another kind).
mkdir -p "$work/corpus/fuzz_dfu_status" "$work/corpus/fuzz_dfu_descriptors"
printf '\000\000\000\000\002\000\000\144\000\000\004\000\013\000\000\000\012\002' \
    > "$work/corpus/fuzz_dfu_status/replies"
printf '\376\001\002\000\376\001\002\016\005\044\000\001\002\011\041\007\377\000\000\002\020\001' \
    > "$work/corpus/fuzz_dfu_descriptors/rom"

# A whole secure monitor conversation: version, applet upload, mailbox out,
# execution, mailbox in, a 1024-byte buffer in (1023 + 1) and out.
mkdir -p "$work/corpus/fuzz_secure_replies"
{
    printf '\000\003\377'
    printf 'SVER,00000000,00000004#v1.6'
    printf 'CACK,00000000,00000040#CACK,00000000,00000000#'
    printf 'CACK,00000000,00000080#CACK,00000000,00000000#'
    printf 'ASTA,00000000,00000000#'
    printf 'CACK,00000000,00000080#'; head -c 128 /dev/zero
    printf 'CACK,00000000,000003ff#'; head -c 1023 /dev/zero
    printf 'CACK,00000000,00000001#x'
    printf 'CACK,00000000,00000400#CACK,00000000,00000000#'
} > "$work/corpus/fuzz_secure_replies/conversation"

# Records of runs: the committed ones of tests/recordings/.
mkdir -p "$work/corpus/fuzz_run_record"
for record in "$(dirname "$0")"/../recordings/*.rec; do
    [ -f "$record" ] && head -c 65536 "$record" > "$work/corpus/fuzz_run_record/$(basename "$record")"
done

# Targets run MIRAMEND_FUZZ_JOBS at a time (default 1), each for the full
# time on a core of its own.
jobs=${MIRAMEND_FUZZ_JOBS:-1}
run_one() {  # run_one TARGET: its log, and a .failed mark when it found something
    corpus="$work/corpus/$1"
    mkdir -p "$corpus"
    if ! ( cd "$work" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
           "$build/tests/fuzz/$1" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
           -print_final_stats=1 -artifact_prefix="$findings/$1-" "$corpus" \
           > "$work/$1.log" 2>&1 ); then
        : > "$work/$1.failed"
    fi
}

running=0
for target in $targets; do
    echo "== $target: ${seconds}s"
    run_one "$target" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait
        running=0
    fi
done
wait

status=0
for target in $targets; do
    if [ -e "$work/$target.failed" ]; then
        status=1
        echo "!! $target failed; last lines of its log:" >&2
        tail -n 40 "$work/$target.log" >&2
    else
        echo "-- $target"
        grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$work/$target.log" || true
    fi
done
exit $status
