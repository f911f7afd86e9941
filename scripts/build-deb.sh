#!/usr/bin/env bash
# Builds the Debian package in a build tree of its own, configured for the
# package's layout whatever other build trees use: prefix /usr and the trust
# files of the signature check under /etc/pki (the executable has that root
# compiled in). Release build with Debian's hardening flags; the package is
# checked (paths, trust root, dependencies, lintian) and left in BUILD_DIR.
#   build-deb.sh [BUILD_DIR] [cmake options...]      (default BUILD_DIR: build-deb)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=${1:-build-deb}
[ $# -gt 0 ] && shift

flags=()
if command -v dpkg-buildflags >/dev/null; then
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  # -Wdate-time would reject the banner's build date (__DATE__ by design);
  # SOURCE_DATE_EPOCH below keeps it reproducible instead.
  cppflags=$(dpkg-buildflags --get CPPFLAGS)
  cppflags=${cppflags//-Wdate-time/}
  flags=(-DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
         -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
         -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)")
fi
. "$root/scripts/source-date.sh"

scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DMIRAMEND_TRUST_ROOT=/ \
  -DMIRAMEND_TESTS=OFF -DMIRAMEND_BENCH=OFF "${flags[@]}" "$@"
bash tests/packaging/check_deb.sh "$dir" /usr / "$dir"
