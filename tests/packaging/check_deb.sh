#!/usr/bin/env bash
# Packs the Debian package from a finished build tree configured for the
# package's layout (scripts/build-deb.sh makes one), unpacks it and checks
# that everything lands where the system and the program look for it, that
# the executable reads its trust files under /etc, and that lintian passes.
# Usage: check_deb.sh BUILD_DIR INSTALL_PREFIX TRUST_ROOT [OUT_DIR]
# With OUT_DIR the checked package is kept there.
set -uo pipefail

build=$1 prefix=${2%/} trust=$3 out=${4:-}
skip=77
for tool in cpack dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit $skip; }
done
if [ "$prefix" != /usr ] || [ "$(printf '%s' "$trust" | tr -s /)" != / ]; then
  echo "SKIP: this build installs under $prefix with its trust root at $trust; the package needs /usr and /" \
       "(scripts/build-deb.sh configures a build for it)"
  exit $skip
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack did not build the package"
  exit 1
fi
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one .deb, got: ${debs[*]}"; exit 1; }
deb=${debs[0]}
dpkg-deb -x "$deb" "$work/root" || { echo "FAIL: dpkg-deb -x"; exit 1; }
root=$work/root

exe=$root/usr/bin/miramend
if [ -x "$exe" ]; then
  # The packaged (stripped) executable still starts and shows its usage.
  "$exe" -h >/dev/null 2>"$work/usage" || fail "packaged miramend -h did not exit with 0"
  grep -q "Usage:" "$work/usage" || fail "packaged miramend -h printed no usage"
  # It is this build's executable, stripped.
  strip -o "$work/stripped" "$build/app/miramend" && cmp -s "$work/stripped" "$exe" ||
    fail "the packaged executable is not $build/app/miramend"
else
  fail "no executable at /usr/bin/miramend"
fi

[ -f "$root/usr/lib/udev/rules.d/60-miramend.rules" ] || fail "no udev rules at /usr/lib/udev/rules.d/60-miramend.rules"

man=$root/usr/share/man/man1/miramend.1.gz
if [ -f "$man" ]; then
  gzip -dc "$man" | grep -q '^\.TH MIRAMEND 1' || fail "man page does not unpack to miramend(1)"
else
  fail "no man page at /usr/share/man/man1/miramend.1.gz"
fi

doc=$root/usr/share/doc/miramend
[ -f "$doc/copyright" ] || fail "no /usr/share/doc/miramend/copyright"
version=$(dpkg-deb -f "$deb" Version)
if [ -f "$doc/changelog.gz" ]; then
  top=$(gzip -dc "$doc/changelog.gz" | sed -n '1s/^miramend (\([^)]*\)).*/\1/p')
  [ "$top" = "$version" ] || fail "the changelog's latest entry is for ${top:-nothing}, the package is $version"
else
  fail "no /usr/share/doc/miramend/changelog.gz"
fi

# The signature check reads /etc/pki/fw-signing/fw_signing_cert_2030.pem and
# /etc/pki/ca_cert_default.pem: the folders are there, the certificates are the site's.
[ -d "$root/etc/pki/fw-signing" ] || fail "no trust folder /etc/pki/fw-signing"
if find "$root" -name '*.pem' | grep -q .; then
  fail "the package ships certificates: $(find "$root" -name '*.pem')"
fi
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null | grep -qx /etc/pki/README.miramend ||
  fail "/etc/pki/README.miramend is not a conffile"
# ...and the executable was compiled with that root.
python3 - "$build/compile_commands.json" <<'PY' || fail "FirmwareSignature.cpp was not compiled with the trust root /"
import json, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"].endswith("firmware/FirmwareSignature.cpp"):
        sys.exit(0 if '-DMIRAMEND_TRUST_ROOT=\\"/\\"' in entry["command"] else 1)
sys.exit(1)
PY

# Nothing outside /usr and the trust folder (a stray absolute install).
while IFS= read -r file; do
  path=${file#"$root"}
  case $path in
    /usr/*|/etc/pki/*) ;;
    *) fail "unexpected file in the package: $path" ;;
  esac
done < <(find "$root" -type f)

info=$(dpkg-deb -I "$deb")
depends=$(printf '%s\n' "$info" | sed -n 's/^ Depends: //p')
[ -n "$depends" ] || fail "dpkg-deb -I lists no Depends"
names=$(printf '%s\n' "$depends" | tr ',|' '\n\n' | sed 's/^ *//; s/[ (].*//')
for lib in libc6 libstdc++6 libssl3 libusb-1.0-0 zlib1g; do
  printf '%s\n' "$names" | grep -Fxq "$lib" || fail "Depends lacks $lib: $depends"
done
printf '%s\n' "$info" | grep -Eq '^ Package: miramend$' || fail "package name is not miramend"

# Debian's package checker: no errors and no warnings. Its notes (I:) are
# shown; README.md names the ones that stay, with their reason.
if command -v lintian >/dev/null; then
  if ! lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.out" 2>&1; then
    fail "lintian:"$'\n'"$(grep -v 'running with root privileges' "$work/lintian.out")"
  else
    grep -v 'running with root privileges' "$work/lintian.out" | sed 's/^/lintian: /'
  fi
else
  echo "NOTE: lintian is not installed (scripts/setup.sh installs it); the package was not checked with it"
fi

if [ $failures -ne 0 ]; then
  echo "--- contents of $(basename "$deb")"
  dpkg-deb -c "$deb"
  exit 1
fi
[ -n "$out" ] && mkdir -p "$out" && cp "$deb" "$out/"
echo "OK: $(basename "$deb"): $depends"
