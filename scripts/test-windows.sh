#!/usr/bin/env bash
# Builds the Windows executable with mingw-w64 and tests it under Wine: the
# Windows unit tests, "miramend.exe -h" against the usage of the Linux build,
# and whole recoveries of simulated SAM-BA units through COM ports that Wine
# maps to the simulator's pseudo-terminal; in a real console (Wine's, on a
# pseudo-terminal): file names of any characters and length, the window of
# its own that waits for Enter, and \\.\COMn as the port; then makes the
# packages (scripts/package-windows.sh) and tests them: signing, a silent
# install into a fresh Wine prefix, the installed program's recovery, the
# uninstall, and the zip.
#   test-windows.sh [--linux-build-ready FILE] [LINUX_BUILD_DIR]   (default: build)
#   test-windows.sh --tools-only           installs the tools and stops
# With --linux-build-ready the Windows side is built and its unit tests run
# at once, and the Linux build is used only once FILE exists (its builder
# creates it), so that the two builds can go side by side.
# Skips with a message and status 0 where mingw-w64 or Wine cannot be had.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tools_only=0
linux_ready=""
while [ $# -gt 0 ]; do
  case "$1" in
    --tools-only) tools_only=1; shift ;;
    --linux-build-ready) linux_ready=$2; shift 2 ;;
    *) break ;;
  esac
done
win="$root/build-windows"
jobs=${MIRAMEND_JOBS:-2}

skip() {
  echo "== Windows build and tests SKIPPED: $* =="
  exit 0
}

# --- tools ---------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
          wine wine64 libgtest-dev libgmock-dev
          nsis osslsigncode zip unzip)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  { $sudo apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; } ||
    skip "cannot install ${missing[*]}"
fi
command -v x86_64-w64-mingw32-g++-posix >/dev/null || skip "no mingw-w64 compiler"
command -v wine >/dev/null || skip "no Wine"
[ "$tools_only" -eq 1 ] && exit 0
linux_build_arg=${1:-build}

# --- build ---------------------------------------------------------------
echo "== Windows build (mingw-w64) =="
# The same build date as the Linux build's: the usage is compared with its.
. "$root/scripts/source-date.sh"
scripts/build-windows-deps.sh "$win/deps"
# The trust root is left to its default (-U drops one an older cache holds):
# the tests check that the executable has the documented one compiled in.
cmake -S "$root" -B "$win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DMIRAMEND_WINDOWS_DEPS="$win/deps" \
  -UMIRAMEND_TRUST_ROOT -DMIRAMEND_BENCH=OFF -DMIRAMEND_WERROR=ON -DMIRAMEND_QUICK_TEST_CODE=ON >/dev/null
cmake --build "$win" -j "$jobs"
exe="$win/app/miramend.exe"

# --- trust root: only an absolute path with a drive letter ------------------
echo "== Windows configure refuses a trust root without a drive letter =="
for bad in /usr/local usr/local "C:miramend" '\\server\share'; do
  scratch="$win/refused-trust-root"
  rm -rf "$scratch"
  status=0
  cmake -S "$root" -B "$scratch" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DMIRAMEND_WINDOWS_DEPS="$win/deps" -DMIRAMEND_TRUST_ROOT:STRING="$bad" >"$scratch.log" 2>&1 || status=$?
  expected="MIRAMEND_TRUST_ROOT is '$bad': the Windows executable needs an absolute path with a drive letter"
  # CMake wraps the message: compare with runs of blanks and line ends as one blank.
  if [ "$status" -eq 0 ] || ! tr -s ' \n' ' ' <"$scratch.log" | grep -qF "$expected"; then
    echo "configure with MIRAMEND_TRUST_ROOT=$bad: status $status, expected a refusal naming it:"
    cat "$scratch.log"
    exit 1
  fi
  rm -rf "$scratch" "$scratch.log"
done
grep -q '^MIRAMEND_TRUST_ROOT:PATH=C:/Program Files/miramend$' "$win/CMakeCache.txt" ||
  { echo "the Windows build's trust root is not the documented default"; exit 1; }
echo "trust root: refused without a drive letter; the default is C:/Program Files/miramend"

# --- Wine ----------------------------------------------------------------
export WINEPREFIX="$win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
helpers=()
package_prefix="$win/wineprefix-packages"
cleanup() {
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  [ ! -d "$package_prefix" ] || WINEPREFIX="$package_prefix" wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

echo "== Wine prefixes =="
rm -rf "$WINEPREFIX" "$package_prefix"
wineboot --init >/dev/null 2>&1 &
WINEPREFIX="$package_prefix" wineboot --init >/dev/null 2>&1 &
wait
wineserver -w
WINEPREFIX="$package_prefix" wineserver -w
# One server for every run in the main prefix until the end: the tests
# start Wine many times, side by side, and each start of a server of its
# own would start Wine's services anew. (The package tests wait for their
# prefix's server to end, so theirs is not kept.)
wineserver -p </dev/null >/dev/null 2>&1
# The first program started under it starts Wine's services, which then
# hold that program's standard output as long as they run (a test's pipe
# would never close): they are started here with nowhere to write.
wine cmd /c exit </dev/null >/dev/null 2>&1

# Points COM port $1 of the main prefix at the device $2: Wine follows the
# prefix's dosdevices link at each open, so no server restarts for it.
map_port() {
  ln -sfn "$2" "$WINEPREFIX/dosdevices/$(printf '%s' "$1" | tr 'A-Z' 'a-z')"
}

# Waits for a helper to write its pseudo-terminal path into file $1.
wait_for_path() {
  for _ in $(seq 1 100); do
    [ -s "$1" ] && { cat "$1"; return 0; }
    sleep 0.1
  done
  echo "no pseudo-terminal path in $1" >&2
  return 1
}

work="$win/wine-tests"
rm -rf "$work" && mkdir -p "$work"
# The parts below run side by side, each with its output in a log of its
# own under $work, printed whole at the end; any that fails fails the run.
parts=()
part_pids=()
part() {
  local name=$1
  shift
  ( set +e; "$@" >"$work/$name.log" 2>&1; echo $? >"$work/$name.status" ) &
  parts+=("$name")
  part_pids+=($!)
}

# --- unit tests ----------------------------------------------------------
# One program at a time: Wine's C runtime names the files of tmpfile() in a
# way two processes can both take, and the capture of standard error in
# these tests uses it.
unit_tests() {
  echo "== Windows unit tests under Wine =="
  MIRAMEND_ECHO_PORT=COM20 CTEST_OUTPUT_ON_FAILURE=1 ctest --test-dir "$win" --timeout 300
}
python3 tests/windows/pty_echo.py "$work/echo.path" &
helpers+=($!)
map_port COM20 "$(wait_for_path "$work/echo.path")"
part unit-tests unit_tests

# --- the Linux side: reference usage, simulator, test drivers -------------
if [ -n "$linux_ready" ]; then
  echo "== waiting for the Linux build =="
  waited=0
  until [ -e "$linux_ready" ]; do
    sleep 1
    waited=$((waited + 1))
    [ "$waited" -lt 3600 ] || { echo "the Linux build was not ready within an hour"; exit 1; }
  done
fi
linux_build=$(mkdir -p "$linux_build_arg" && cd "$linux_build_arg" && pwd)
[ -f "$linux_build/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRAMEND_WERROR=ON >/dev/null
cmake --build "$linux_build" -j "$jobs" --target miramend miramend-unitsim wine_recovery_tests wine_package_tests

# --- the executable: usage --------------------------------------------------
echo "== miramend.exe -h under Wine =="
"$linux_build/app/miramend" -h >"$work/usage.linux.out" 2>"$work/usage.linux.err"
# The C runtime writes text streams with CRLF line ends on Windows.
sed 's/$/\r/' "$work/usage.linux.err" >"$work/usage.expected"
status=0
wine "$exe" -h >"$work/usage.out" 2>"$work/usage.err" </dev/null || status=$?
[ "$status" -eq 0 ] || { echo "miramend.exe -h ended with $status"; exit 1; }
[ ! -s "$work/usage.out" ] || { echo "miramend.exe -h wrote to standard output"; exit 1; }
if ! cmp "$work/usage.expected" "$work/usage.err"; then
  diff <(od -c "$work/usage.expected") <(od -c "$work/usage.err") | head -20
  exit 1
fi
echo "usage: identical to the Linux build's (CRLF line ends)"

export MIRAMEND_WINDOWS_EXE="$exe" MIRAMEND_WINE="$(command -v wine)" MIRAMEND_WINESERVER="$(command -v wineserver)" \
  MIRAMEND_BUILD_DIR="$linux_build" MIRAMEND_SOURCE_DIR="$root"

# --- whole recoveries and the console ---------------------------------------
# Each test in a program of its own (a gtest shard of one), a few at once,
# each with a COM port of its own; the last ones, the whole recoveries,
# start first, as they take longest.
recoveries() {
  echo "== whole recoveries and the console, miramend.exe under Wine =="
  local binary="$linux_build/tests/windows/wine_recovery_tests"
  local total
  total=$("$binary" --gtest_list_tests | grep -c '^  ')
  local status=0
  seq $((total - 1)) -1 0 | xargs -P "${MIRAMEND_WINE_JOBS:-3}" -I{} sh -c \
    'GTEST_TOTAL_SHARDS=$1 GTEST_SHARD_INDEX=$2 MIRAMEND_WINE_COM_PORT=COM$((30 + $2)) "$3" >"$4/recovery-$2.log" 2>&1' \
    sh "$total" {} "$binary" "$work" || status=1
  local i
  for ((i = 0; i < total; i++)); do
    grep -E '^\[ +(OK|FAILED|SKIPPED) +\]' "$work/recovery-$i.log" || true
  done
  if [ "$status" -ne 0 ]; then
    for ((i = 0; i < total; i++)); do
      grep -q '^\[  PASSED  \]' "$work/recovery-$i.log" || cat "$work/recovery-$i.log"
    done
  fi
  return "$status"
}
part recoveries recoveries

# --- packages ---------------------------------------------------------------
# The release packages as a build without a code-signing certificate makes
# them; the tests make signed ones with trust files and install them, in a
# prefix of their own.
packages() {
  echo "== Windows packages =="
  scripts/package-windows.sh "$win" "$win/packages" || return 1
  echo "== Windows packages under Wine: signing, installer, zip =="
  WINEPREFIX="$package_prefix" MIRAMEND_WINDOWS_BUILD="$win" "$linux_build/tests/windows/wine_package_tests"
}
part packages packages

failed=0
for i in "${!parts[@]}"; do
  wait "${part_pids[$i]}" || true
  cat "$work/${parts[$i]}.log"
  if [ "$(cat "$work/${parts[$i]}.status" 2>/dev/null || echo 1)" -ne 0 ]; then
    echo "== ${parts[$i]} FAILED =="
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "== Windows build and tests passed =="
