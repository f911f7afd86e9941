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
#   test-windows.sh [LINUX_BUILD_DIR]      (default: build)
#   test-windows.sh --tools-only           installs the tools and stops
# Skips with a message and status 0 where mingw-w64 or Wine cannot be had.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tools_only=0
if [ "${1:-}" = "--tools-only" ]; then
  tools_only=1
  shift
fi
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
linux_build=$(mkdir -p "${1:-build}" && cd "${1:-build}" && pwd)

# --- build ---------------------------------------------------------------
echo "== Windows build (mingw-w64) =="
# The same build date as the Linux build's: the usage is compared with its.
. "$root/scripts/source-date.sh"
scripts/build-windows-deps.sh "$win/deps"
# The trust root is left to its default (-U drops one an older cache holds):
# the tests check that the executable has the documented one compiled in.
cmake -S "$root" -B "$win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DMIRAMEND_WINDOWS_DEPS="$win/deps" \
  -UMIRAMEND_TRUST_ROOT -DMIRAMEND_BENCH=OFF -DMIRAMEND_WERROR=ON >/dev/null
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

echo "== Wine prefix =="
rm -rf "$WINEPREFIX"
wineboot --init >/dev/null 2>&1
wineserver -w

# Maps COM port $1 to the device $2; Wine reads the mapping when its server starts.
map_port() {
  wine reg add 'HKLM\Software\Wine\Ports' /v "$1" /t REG_SZ /d "$2" /f >/dev/null 2>&1
  wineserver -k 2>/dev/null || true
  wineserver -w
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

# --- unit tests ----------------------------------------------------------
echo "== Windows unit tests under Wine =="
work="$win/wine-tests"
rm -rf "$work" && mkdir -p "$work"
python3 tests/windows/pty_echo.py "$work/echo.path" &
helpers+=($!)
map_port COM20 "$(wait_for_path "$work/echo.path")"
MIRAMEND_ECHO_PORT=COM20 CTEST_OUTPUT_ON_FAILURE=1 ctest --test-dir "$win" --timeout 300

# --- the Linux side: reference usage, simulator, recovery driver ----------
[ -f "$linux_build/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRAMEND_WERROR=ON >/dev/null
cmake --build "$linux_build" -j "$jobs" --target miramend miramend-unitsim wine_recovery_tests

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

# --- whole recoveries -------------------------------------------------------
echo "== whole recoveries by miramend.exe under Wine =="
MIRAMEND_WINDOWS_EXE="$exe" MIRAMEND_WINE="$(command -v wine)" MIRAMEND_WINESERVER="$(command -v wineserver)" \
  MIRAMEND_BUILD_DIR="$linux_build" MIRAMEND_SOURCE_DIR="$root" \
  "$linux_build/tests/windows/wine_recovery_tests"

# --- packages ---------------------------------------------------------------
# The release packages as a build without a code-signing certificate makes
# them; the tests make signed ones with trust files and install them.
echo "== Windows packages =="
scripts/package-windows.sh "$win" "$win/packages"
echo "== Windows packages under Wine: signing, installer, zip =="
cmake --build "$linux_build" -j "$jobs" --target wine_package_tests
rm -rf "$package_prefix"
WINEPREFIX="$package_prefix" wineboot --init >/dev/null 2>&1
WINEPREFIX="$package_prefix" wineserver -w
WINEPREFIX="$package_prefix" MIRAMEND_WINDOWS_BUILD="$win" \
  MIRAMEND_WINDOWS_EXE="$exe" MIRAMEND_WINE="$(command -v wine)" MIRAMEND_WINESERVER="$(command -v wineserver)" \
  MIRAMEND_BUILD_DIR="$linux_build" MIRAMEND_SOURCE_DIR="$root" \
  "$linux_build/tests/windows/wine_package_tests"
echo "== Windows build and tests passed =="
