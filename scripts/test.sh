#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: the suite on the Release
# build that also makes the Debian package (checked with lintian), the
# Windows executable under Wine, the suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the fuzz targets for a short fixed time.
# Every build treats warnings as errors (scripts/build.sh). Each tree is
# built once; the stage times are printed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

started=$SECONDS
stage_start=$SECONDS
stage_name=""
stage_times=()
stage() {
  [ -n "$stage_name" ] && stage_times+=("$(printf '%5ds  %s' $((SECONDS - stage_start)) "$stage_name")")
  stage_name=$1
  stage_start=$SECONDS
  [ -n "$stage_name" ] && echo "== $stage_name =="
  return 0
}

stage "setup"
scripts/setup.sh

jobs=${MIRAMEND_JOBS:-2}
# Whole runs against the simulator mostly wait on the simulated unit (a
# recovery of a SAM-BA unit spends nearly all its time in the applet's
# completion waits), so many more of them run at once than there are cores.
ctest_jobs=${MIRAMEND_CTEST_JOBS:-8}
export CTEST_OUTPUT_ON_FAILURE=1

# The suite runs on the Release build that also makes the package: one tree
# serves the tests, the optimiser's warnings and the package's layout.
stage "Release build (GCC, -O3) with the tests, and the Debian package"
scripts/build-deb.sh build-deb -DMIRAMEND_TESTS=ON
stage "test suite"
ctest --test-dir build-deb -j "$ctest_jobs" --timeout 600

stage "Windows build, tested under Wine"
scripts/test-windows.sh build-deb

stage "build under AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DMIRAMEND_SANITIZE=ON -DMIRAMEND_BENCH=OFF
stage "test suite under AddressSanitizer + UndefinedBehaviorSanitizer"
# umockdev's preload library comes before the sanitizer runtime.
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$ctest_jobs" --timeout 900

if [ -f tests/fuzz/CMakeLists.txt ]; then
  stage "fuzz targets"
  # Only the targets and the seed writer: the rest of a fuzzing tree is
  # never run.
  CC=clang CXX=clang++ cmake -S "$root" -B build-fuzz -G Ninja -DMIRAMEND_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRAMEND_FUZZ=ON >/dev/null
  mapfile -t fuzz_targets < <(sed -n 's/^miramend_add_fuzzer(\(fuzz_[a-z0-9_]*\) .*/\1/p' tests/fuzz/CMakeLists.txt)
  cmake --build build-fuzz -j "$jobs" --target fwpack "${fuzz_targets[@]}"
  MIRAMEND_FUZZ_JOBS=$jobs tests/fuzz/run-fuzzers.sh build-fuzz "${MIRAMEND_FUZZ_SECONDS:-20}"
fi

stage ""
echo "== stage times =="
printf '%s\n' "${stage_times[@]}"
printf '%5ds  all\n' $((SECONDS - started))
