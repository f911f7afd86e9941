#!/usr/bin/env bash
# Renders miramend(1) with every groff warning on and through man -l, and
# checks that it documents each option the program's usage text offers.
# Usage: check_manpage.sh MAN_PAGE MIRAMEND_EXECUTABLE
set -uo pipefail

page=$1 exe=$2
command -v groff >/dev/null || { echo "SKIP: groff is not installed"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! groff -ww -man -Tutf8 "$page" >"$work/groff.out" 2>"$work/groff.err"; then
  fail "groff failed"
fi
[ -s "$work/groff.err" ] && fail "groff -ww warns:"$'\n'"$(cat "$work/groff.err")"

if command -v man >/dev/null; then
  MANPAGER=cat MANWIDTH=80 man --warnings=w -l "$page" >"$work/man.out" 2>"$work/man.err" || fail "man -l failed"
  [ -s "$work/man.err" ] && fail "man -l warns:"$'\n'"$(cat "$work/man.err")"
  [ -s "$work/man.out" ] || fail "man -l rendered nothing"
else
  echo "man is not installed; groff alone checked the page"
fi

# Plain text of the page without overstrike or hyphenation at line ends.
text=$(groff -man -Tascii -P-cbou -rHY=0 "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS DIALOGUE "FACTORY RESET" "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  grep -q "^$section\$" <<<"$text" || fail "no $section section"
done
for needle in DIAG_LOG_LEVEL 60-miramend.rules fw_signing_cert_2030.pem ca_cert_default.pem uaccess ID_MM_DEVICE_IGNORE; do
  grep -qF -- "$needle" <<<"$text" || fail "the page does not mention $needle"
done

# Every option of the program's own usage text is documented.
"$exe" -h 2>"$work/usage" >/dev/null || fail "$exe -h did not exit with 0"
options=$(sed -n 's/^  \(-[^ ].*\)$/\1/p' "$work/usage" | sed 's/  .*//' | tr ',' '\n' | awk '{print $1}')
[ -n "$options" ] || fail "no options found in the usage text of $exe"
for option in $options; do
  grep -qF -- "$option" <<<"$text" || fail "option $option of the usage text is not in the page"
done

[ $failures -eq 0 ] || exit 1
echo "OK: page renders quietly and documents" $options
