#!/usr/bin/env bash
# Configures and builds one build folder: build.sh DIR [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
# Our own builds treat warnings as errors (a later option can turn that off).
cmake -S "$root" -B "$dir" -G Ninja -DMIRAMEND_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j "${MIRAMEND_JOBS:-2}"
