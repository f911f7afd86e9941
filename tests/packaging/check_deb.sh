#!/usr/bin/env bash
# Builds the Debian package from a finished build tree, unpacks it and checks
# that everything lands where the system and the program look for it.
# Usage: check_deb.sh BUILD_DIR INSTALL_PREFIX TRUST_ROOT
set -uo pipefail

build=$1 prefix=${2%/} trust=${3%/}
skip=77
for tool in cpack dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit $skip; }
done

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

exe=$root$prefix/bin/miramend
if [ -x "$exe" ]; then
  # The packaged (stripped) executable still starts and shows its usage.
  "$exe" -h >/dev/null 2>"$work/usage" || fail "packaged miramend -h did not exit with 0"
  grep -q "Usage:" "$work/usage" || fail "packaged miramend -h printed no usage"
else
  fail "no executable at $prefix/bin/miramend"
fi

rules=$root$prefix/lib/udev/rules.d/60-miramend.rules
[ -f "$rules" ] || fail "no udev rules at $prefix/lib/udev/rules.d/60-miramend.rules"

man=$root$prefix/share/man/man1/miramend.1.gz
if [ -f "$man" ]; then
  gzip -dc "$man" | grep -q '^\.TH MIRAMEND 1' || fail "man page does not unpack to miramend(1)"
else
  fail "no man page at $prefix/share/man/man1/miramend.1.gz"
fi

# The signature check reads <trust root>/etc/pki/fw-signing/fw_signing_cert_2030.pem
# and <trust root>/etc/pki/ca_cert_default.pem.
[ -d "$root$trust/etc/pki" ] || fail "no trust folder $trust/etc/pki"
[ -d "$root$trust/etc/pki/fw-signing" ] || fail "no trust folder $trust/etc/pki/fw-signing"
if find "$root" -name '*.pem' | grep -q .; then
  fail "the package ships certificates: $(find "$root" -name '*.pem')"
fi

# Nothing outside the prefix and the trust root (a stray absolute install).
while IFS= read -r file; do
  path=${file#"$root"}
  case $path in
    "$prefix"/*|"$trust"/*) ;;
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

if [ $failures -ne 0 ]; then
  echo "--- contents of $(basename "$deb")"
  dpkg-deb -c "$deb"
  exit 1
fi
echo "OK: $(basename "$deb"): $depends"
