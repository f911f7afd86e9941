#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: the suite on the Release
# build that also makes the Debian package (checked with lintian), the
# Windows executable under Wine, the suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the fuzz targets (built in the sanitizer
# tree) for a short fixed time each.
# Every build treats warnings as errors (scripts/build.sh). Each tree is
# built once; the stage times are printed at the end.
#
# The suites mostly wait on simulated units, the builds keep both cores
# busy: so the Windows stage runs in the background from the start (its
# build beside the Release build) and the Release suite in the background
# while the sanitizer tree builds and its suite runs. A background stage's
# output is printed whole when it ends, and its failure fails the run.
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

logs="$root/build-test-logs"
rm -rf "$logs" && mkdir -p "$logs"
# Each background stage is a process group of its own, so that a failed run
# stops all of it.
set -m
bg_pids=()
bg_names=()
bg_logs=()
# background NAME COMMAND...: runs the command with its output in a log of
# its own and its time beside it.
background() {
  local name=$1
  shift
  local log
  log="$logs/$(printf '%s' "$name" | tr -c 'A-Za-z0-9' '_').log"
  (
    set +e
    begin=$SECONDS
    "$@" >"$log" 2>&1
    status=$?
    echo "$((SECONDS - begin))" >"$log.seconds"
    exit "$status"
  ) &
  bg_pids+=($!)
  bg_names+=("$name")
  bg_logs+=("$log")
  echo "== $name: in the background (log: ${log#"$root"/}) =="
}
# finish INDEX: waits for a background stage, prints its output and fails
# the run when it failed.
finish() {
  local i=$1 status=0
  wait "${bg_pids[$i]}" || status=$?
  echo "== ${bg_names[$i]} (ran in the background) =="
  cat "${bg_logs[$i]}"
  stage_times+=("$(printf '%5ds  %s (background)' "$(cat "${bg_logs[$i]}.seconds" 2>/dev/null || echo 0)" "${bg_names[$i]}")")
  bg_pids[$i]=""
  if [ "$status" -ne 0 ]; then
    echo "== ${bg_names[$i]} FAILED (status $status) =="
    return "$status"
  fi
}
stop_background() {
  local pid
  for pid in "${bg_pids[@]}"; do
    [ -n "$pid" ] && kill -- "-$pid" 2>/dev/null || true
  done
}
trap stop_background EXIT

stage "setup"
scripts/setup.sh

jobs=${MIRAMEND_JOBS:-2}
# Whole runs against the simulator mostly wait on the simulated unit (a
# recovery of a SAM-BA unit spends nearly all its time in the applet's
# completion waits), so many more of them run at once than there are cores.
# The builds and the fuzz targets that go beside a suite run at a lower
# priority, so that the suite's units answer in their time.
ctest_jobs=${MIRAMEND_CTEST_JOBS:-16}
export CTEST_OUTPUT_ON_FAILURE=1

# The Windows side (its tools, libraries and build, then its unit tests)
# goes beside the Linux builds from the start; it uses the Release tree
# (the simulator, the reference usage, the Wine test drivers) only once the
# marker says the tree is built.
release_ready="$logs/release-tree.ready"
background "Windows build, tested under Wine" scripts/test-windows.sh --linux-build-ready "$release_ready" build-deb
windows=$((${#bg_pids[@]} - 1))

# The suite runs on the Release build that also makes the package: one tree
# serves the tests, the optimiser's warnings and the package's layout. The
# tests' own code and the simulator are built at -O1 without debug
# information; the code under test keeps the package's flags. The
# benchmark programs are built too: each benchmark script has a smoke run
# in the suite.
stage "Release build (GCC, -O3) with the tests, and the Debian package"
scripts/build-deb.sh build-deb -DMIRAMEND_TESTS=ON -DMIRAMEND_QUICK_TEST_CODE=ON -DMIRAMEND_BENCH=ON
# The Windows stage drives miramend.exe from this tree: its test drivers
# are built here, so that no two builds share the tree.
cmake --build build-deb -j "$jobs" --target wine_recovery_tests wine_package_tests
touch "$release_ready"

background "test suite" ctest --test-dir build-deb -j "$ctest_jobs" --timeout 600
suite=$((${#bg_pids[@]} - 1))

# Line tables are all the sanitizers' reports need. The fuzz targets are
# built in this tree too, with coverage for the code they run.
stage "build under AddressSanitizer + UndefinedBehaviorSanitizer (clang), with the fuzz targets"
CC=clang CXX=clang++ nice -n 10 scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DMIRAMEND_SANITIZE=ON -DMIRAMEND_FUZZ=ON \
  -DMIRAMEND_BENCH=OFF

# The fuzz targets run one at a time for their fixed time each beside the
# sanitizer suite, which mostly waits on its simulated units.
background "fuzz targets" nice -n 10 env MIRAMEND_FUZZ_JOBS="${MIRAMEND_FUZZ_JOBS:-1}" \
  tests/fuzz/run-fuzzers.sh build-asan "${MIRAMEND_FUZZ_SECONDS:-20}"
fuzz=$((${#bg_pids[@]} - 1))

stage "test suite under AddressSanitizer + UndefinedBehaviorSanitizer"
# umockdev's preload library comes before the sanitizer runtime.
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$ctest_jobs" --timeout 900

stage ""
finish "$fuzz"
finish "$suite"
finish "$windows"
echo "== stage times =="
printf '%s\n' "${stage_times[@]}"
printf '%5ds  all\n' $((SECONDS - started))
