#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: the suite, a Release
# build with the tests and the Debian package checked with lintian, the
# Windows executable under Wine, the suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the fuzz targets for a short fixed time.
# Every build treats warnings as errors (scripts/build.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh

jobs=${MIRAMEND_JOBS:-2}
# Whole runs against the simulator mostly wait on the simulated unit, so
# more of them run at once than there are cores.
ctest_jobs=${MIRAMEND_CTEST_JOBS:-4}
export CTEST_OUTPUT_ON_FAILURE=1

echo "== build and test =="
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build -j "$ctest_jobs" --timeout 600

echo "== Release build (GCC, -O3) with the tests, and the Debian package =="
# Optimisation brings warnings of its own; the package needs a build of its
# own layout anyway, so one build serves both.
scripts/build-deb.sh build-deb -DMIRAMEND_TESTS=ON

echo "== Windows build, tested under Wine =="
scripts/test-windows.sh build

echo "== build and test under AddressSanitizer + UndefinedBehaviorSanitizer =="
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DMIRAMEND_SANITIZE=ON -DMIRAMEND_BENCH=OFF
# umockdev's preload library comes before the sanitizer runtime.
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$ctest_jobs" --timeout 900

if [ -f tests/fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets =="
  CC=clang CXX=clang++ scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRAMEND_FUZZ=ON
  tests/fuzz/run-fuzzers.sh build-fuzz "${MIRAMEND_FUZZ_SECONDS:-20}"
fi
