#!/usr/bin/env bash
# Makes the Windows packages from a Windows build tree: the stripped
# executable, a portable zip and an NSIS installer (64-bit Unicode), signed
# with Authenticode when a code-signing certificate is given.
#
#   package-windows.sh [OPTIONS] BUILD_DIR OUT_DIR
#
# Options (each also read from the environment variable beside it):
#   --cert FILE          MIRAMEND_SIGN_CERT      code-signing certificate (PEM; the chain may follow it)
#   --key FILE           MIRAMEND_SIGN_KEY       its private key (PEM)
#   --pkcs12 FILE        MIRAMEND_SIGN_PKCS12    certificate and key as PKCS#12, instead of the two above
#   --pass-file FILE     MIRAMEND_SIGN_PASS_FILE password of the key or the PKCS#12 file
#   --timestamp URL      MIRAMEND_SIGN_TIMESTAMP RFC 3161 time-stamp server (a signature then outlives its certificate)
#   --trust-cert FILE    MIRAMEND_TRUST_CERT     becomes etc\pki\fw-signing\fw_signing_cert_2030.pem
#   --trust-ca FILE      MIRAMEND_TRUST_CA       becomes etc\pki\ca_cert_default.pem
#   --driver-catalog FILE MIRAMEND_DRIVER_CATALOG the signed catalog of packaging/windows/driver/miramend-am62.inf
#
# OUT_DIR receives miramend-VERSION-windows-x64.zip, miramend-VERSION-setup.exe
# and the stripped (and signed) miramend.exe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

cert=${MIRAMEND_SIGN_CERT:-}
key=${MIRAMEND_SIGN_KEY:-}
pkcs12=${MIRAMEND_SIGN_PKCS12:-}
pass_file=${MIRAMEND_SIGN_PASS_FILE:-}
timestamp=${MIRAMEND_SIGN_TIMESTAMP:-}
trust_cert=${MIRAMEND_TRUST_CERT:-}
trust_ca=${MIRAMEND_TRUST_CA:-}
catalog=${MIRAMEND_DRIVER_CATALOG:-}
while [ $# -gt 0 ]; do
  case "$1" in
    --cert) cert=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --pkcs12) pkcs12=$2; shift 2 ;;
    --pass-file) pass_file=$2; shift 2 ;;
    --timestamp) timestamp=$2; shift 2 ;;
    --trust-cert) trust_cert=$2; shift 2 ;;
    --trust-ca) trust_ca=$2; shift 2 ;;
    --driver-catalog) catalog=$2; shift 2 ;;
    -h|--help) usage ;;
    -*) echo "package-windows.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

fail() {
  echo "package-windows.sh: $*" >&2
  exit 1
}

exe="$build/app/miramend.exe"
[ -f "$exe" ] || fail "no $exe: build the Windows executable first (README.md, Windows build)"
for tool in x86_64-w64-mingw32-strip makensis zip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/test-windows.sh --tools-only installs it)"
done
# The version the executable's resources carry: the CMake project version.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || version=$(sed -n 's/^project(miramend VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "cannot tell the project version"

# --- what is given --------------------------------------------------------
if [ -n "$trust_cert" ] || [ -n "$trust_ca" ]; then
  [ -n "$trust_cert" ] && [ -n "$trust_ca" ] || fail "--trust-cert and --trust-ca go together"
  for f in "$trust_cert" "$trust_ca"; do
    grep -q -- '-----BEGIN CERTIFICATE-----' "$f" || fail "$f holds no PEM certificate"
  done
fi
[ -z "$catalog" ] || [ -s "$catalog" ] || fail "no driver catalog $catalog"
signing=0
if [ -n "$pkcs12" ]; then
  [ -z "$cert$key" ] || fail "give either --pkcs12 or --cert and --key"
  [ -f "$pkcs12" ] || fail "no PKCS#12 file $pkcs12"
  signing=1
elif [ -n "$cert$key" ]; then
  [ -f "$cert" ] && [ -f "$key" ] || fail "--cert and --key go together and must name files"
  signing=1
fi
if [ "$signing" -eq 1 ]; then
  command -v osslsigncode >/dev/null || fail "osslsigncode is missing (scripts/test-windows.sh --tools-only installs it)"
fi
[ -z "$pass_file" ] || [ -f "$pass_file" ] || fail "no password file $pass_file"

work=$(mktemp -d "${TMPDIR:-/tmp}/miramend-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Signs the file $1 in place. makensis calls it (as a separate process) for
# the installer and the uninstaller, so it is written out as a script.
signer="$work/sign.sh"
[ "$signing" -eq 0 ] || {
  echo '#!/usr/bin/env bash'
  echo 'set -e'
  printf 'set -- "$1" osslsigncode sign -h sha256 -n %q -i %q' "miramend $version" "https://miramend.invalid/"
  if [ -n "$pkcs12" ]; then
    printf ' -pkcs12 %q' "$(realpath "$pkcs12")"
  else
    printf ' -certs %q -key %q' "$(realpath "$cert")" "$(realpath "$key")"
  fi
  [ -z "$pass_file" ] || printf ' -readpass %q' "$(realpath "$pass_file")"
  [ -z "$timestamp" ] || printf ' -ts %q' "$timestamp"
  echo
  echo 'file=$1; shift'
  echo '"$@" -in "$file" -out "$file.signed" >"$file.sign.log" 2>&1 || { cat "$file.sign.log" >&2; rm -f "$file.signed" "$file.sign.log"; exit 1; }'
  echo 'mv -f "$file.signed" "$file"; rm -f "$file.sign.log"'
} >"$signer"
[ "$signing" -eq 0 ] || chmod +x "$signer"

# --- the folder the zip and the installer are made from -------------------
name="miramend-$version"
stage="$work/$name"
mkdir -p "$stage/etc/pki/fw-signing" "$stage/driver"
x86_64-w64-mingw32-strip --strip-all -o "$stage/miramend.exe" "$exe"
[ "$signing" -eq 0 ] || "$signer" "$stage/miramend.exe"

# Text files with Windows line ends. README.txt is the README's section for
# technicians on Windows.
crlf() { sed 's/\r$//; s/$/\r/' "$1" >"$2"; }
awk '/^## Windows: /{keep=1} keep && /^## / && !/^## Windows: /{exit} keep' "$root/README.md" >"$work/README.txt"
[ -s "$work/README.txt" ] || fail "README.md has no \"## Windows: \" section"
crlf "$work/README.txt" "$stage/README.txt"
crlf "$root/packaging/trust/README.miramend" "$stage/etc/pki/README.txt"
cp "$root/packaging/windows/driver/miramend-am62.inf" "$stage/driver/"
nsis_defines=()
if [ -n "$trust_cert" ]; then
  cp "$trust_cert" "$stage/etc/pki/fw-signing/fw_signing_cert_2030.pem"
  cp "$trust_ca" "$stage/etc/pki/ca_cert_default.pem"
  nsis_defines+=(-DMIRAMEND_TRUST_FILES)
fi
if [ -n "$catalog" ]; then
  cp "$catalog" "$stage/driver/miramend-am62.cat"
  nsis_defines+=(-DMIRAMEND_DRIVER_CATALOG)
fi
[ "$signing" -eq 0 ] || nsis_defines+=(-DMIRAMEND_SIGN="$signer")

# --- zip ------------------------------------------------------------------
zipfile="$out/$name-windows-x64.zip"
rm -f "$zipfile"
(cd "$work" && zip -q -X -r "$zipfile" "$name")

# --- installer ------------------------------------------------------------
installer="$out/$name-setup.exe"
rm -f "$installer"
makensis -V2 -NOCD -DMIRAMEND_VERSION="$version" -DMIRAMEND_STAGE="$stage" -DMIRAMEND_OUT="$installer" \
  "${nsis_defines[@]}" "$root/packaging/windows/miramend.nsi" >"$work/makensis.log" 2>&1 ||
  { cat "$work/makensis.log" >&2; fail "makensis failed"; }
cp "$stage/miramend.exe" "$out/miramend.exe"

if [ "$signing" -eq 1 ]; then
  echo "package-windows.sh: signed executable, installer and uninstaller"
else
  echo "package-windows.sh: no code-signing certificate given: executable, installer and uninstaller are NOT signed"
fi
[ -n "$trust_cert" ] || echo "package-windows.sh: no trust files given: etc\\pki holds only its README"
[ -n "$catalog" ] || echo "package-windows.sh: no signed driver catalog given: the installer does not install the AM62 driver"
echo "package-windows.sh: $zipfile"
echo "package-windows.sh: $installer"
