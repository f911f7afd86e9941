#!/usr/bin/env bash
# Builds the static Windows (mingw-w64) libraries that Debian does not ship
# for that target: libusb-1.0, OpenSSL 3 (libcrypto only) and GoogleTest.
# Sources come from Debian's archive (apt-get source); the results go to
# DEPS_DIR and are reused as long as the stamp of a library is there.
#   build-windows-deps.sh DEPS_DIR
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
deps=$(mkdir -p "$1" && cd "$1" && pwd)
jobs=${MIRAMEND_JOBS:-2}
host=x86_64-w64-mingw32
src="$deps/src"
mkdir -p "$src"

log() { echo "[windows-deps] $*" >&2; }

# apt-get source needs deb-src entries; mirror the archive this machine
# already uses for its binary packages.
ensure_deb_src() {
  if apt-get source --print-uris openssl >/dev/null 2>&1 &&
     [ -n "$(apt-get source --print-uris openssl 2>/dev/null | grep -o "orig.tar")" ]; then
    return
  fi
  local list=/etc/apt/sources.list.d/miramend-deb-src.sources
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  log "adding deb-src entries in $list"
  local tmp
  tmp=$(mktemp)
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # Same stanzas as the binary archive, as source archives.
    awk '/^Types:/ { print "Types: deb-src"; next } { print }' /etc/apt/sources.list.d/debian.sources >"$tmp"
  else
    grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' >"$tmp"
    list=/etc/apt/sources.list.d/miramend-deb-src.list
  fi
  $sudo install -m 0644 "$tmp" "$list"
  rm -f "$tmp"
  $sudo apt-get update -qq
}

# Unpacks the upstream archive of Debian source package $1 into $src/$1 and
# prints that folder.
fetch_source() {
  local package=$1
  local dest="$src/$package"
  if [ ! -d "$dest" ]; then
    ensure_deb_src
    local dl="$src/$package.download"
    rm -rf "$dl" && mkdir -p "$dl"
    # Only the upstream archive is used; a mirror that lacks Debian's own
    # files of the newest upload still serves it, else the release suite does.
    local orig=""
    local codename
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    for spec in "$package" ${codename:+"$package/$codename"}; do
      (cd "$dl" && apt-get source --download-only -qq "$spec" >/dev/null 2>&1) || true
      orig=$(ls "$dl"/*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1 || true)
      [ -n "$orig" ] && break
    done
    if [ -z "$orig" ]; then
      echo "cannot fetch the source of $package with apt-get source" >&2
      exit 1
    fi
    mkdir -p "$dest.tmp"
    tar -xf "$orig" -C "$dest.tmp" --strip-components=1
    rm -rf "$dl"
    mv "$dest.tmp" "$dest"
  fi
  echo "$dest"
}

build_libusb() {
  [ -f "$deps/.libusb.done" ] && { log "libusb-1.0: cached"; return; }
  log "libusb-1.0: building"
  local dir
  dir=$(fetch_source libusb-1.0)
  rm -rf "$dir/build" && mkdir -p "$dir/build"
  [ -x "$dir/configure" ] || (cd "$dir" && autoreconf -fi >/dev/null)
  local out="$deps/libusb-build.log"
  (cd "$dir/build" &&
    ../configure --host=$host --prefix="$deps" --enable-static --disable-shared \
      --disable-examples-build --disable-tests-build &&
    make -j"$jobs" && make install) >"$out" 2>&1 || { tail -n 30 "$out" >&2; exit 1; }
  touch "$deps/.libusb.done"
}

build_openssl() {
  [ -f "$deps/.openssl.done" ] && { log "openssl: cached"; return; }
  log "openssl: building (libcrypto only)"
  local dir
  dir=$(fetch_source openssl)
  # Only what the program uses: digests, keys, X.509 and PEM. No TLS, no
  # engines or modules, no programs or tests.
  local out="$deps/openssl-build.log"
  # -O1 compiles much faster than the default -O3; digests of a firmware file
  # are nowhere near a bottleneck.
  (cd "$dir" &&
    CFLAGS="-O1" ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$deps" --libdir=lib \
      no-shared no-tests no-asm no-dso no-engine no-module no-legacy \
      no-ssl no-tls no-dtls no-ssl-trace no-srp no-psk no-ocsp no-ct no-cms no-ts \
      no-comp no-capieng no-autoload-config no-async no-ui-console no-sock \
      no-idea no-seed no-rc2 no-rc4 no-rc5 no-md2 no-md4 no-mdc2 no-whirlpool \
      no-camellia no-aria no-bf no-cast no-sm2 no-sm3 no-sm4 no-siphash no-scrypt \
      no-gost no-rmd160 no-blake2 no-chacha no-poly1305 no-ocb no-siv no-cmac \
      no-des no-dsa no-dh no-sctp no-srtp no-nextprotoneg no-cmp no-rfc3779 no-ec2m &&
    make -j"$jobs" build_generated &&
    make -j"$jobs" libcrypto.a) >"$out" 2>&1 || { tail -n 30 "$out" >&2; exit 1; }
  # Headers and the library by hand: the install targets want libssl too.
  mkdir -p "$deps/lib" "$deps/include"
  cp "$dir/libcrypto.a" "$deps/lib/"
  rm -rf "$deps/include/openssl"
  cp -r "$dir/include/openssl" "$deps/include/"
  [ -f "$deps/lib/libcrypto.a" ] || [ -f "$deps/lib64/libcrypto.a" ]
  touch "$deps/.openssl.done"
}

build_googletest() {
  [ -f "$deps/.googletest.done" ] && { log "googletest: cached"; return; }
  log "googletest: building"
  [ -d /usr/src/googletest ] || { echo "googletest sources missing (libgtest-dev)" >&2; exit 1; }
  cmake -S /usr/src/googletest -B "$deps/build-googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" \
    -Dgtest_disable_pthreads=OFF -DBUILD_SHARED_LIBS=OFF >/dev/null
  cmake --build "$deps/build-googletest" -j "$jobs" >/dev/null
  cmake --install "$deps/build-googletest" >/dev/null
  rm -rf "$deps/build-googletest"
  touch "$deps/.googletest.done"
}

build_libusb
build_openssl
build_googletest
log "ready in $deps"
