#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a fixed time each:
# fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
dir=$1
seconds=$2
shopt -s nullglob
targets=("$dir"/tests/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets built" >&2
  exit 1
fi
passed=0
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus=$(mktemp -d)
  echo "-- $name (${seconds}s)"
  if "$t" -max_total_time="$seconds" -print_final_stats=0 "$corpus" >"$corpus.log" 2>&1; then
    passed=$((passed + 1))
  else
    tail -n 60 "$corpus.log" >&2
    echo "fuzz target $name found a fault" >&2
    exit 1
  fi
  rm -rf "$corpus" "$corpus.log"
done
echo "fuzz targets: $passed ran without a finding"
