#!/usr/bin/env bash
# Sets up, builds and runs miramend as a technician would, answering its
# prompts. Without a unit attached the search ends with the cable and button
# hint.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

set +e
printf '\n' | build/app/miramend
status=$?
set -e
echo "miramend ended with status $status"
