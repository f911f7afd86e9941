#!/usr/bin/env bash
# Installs what building and testing miramend needs on Debian 12; packages
# already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev openssl libusb-1.0-0-dev zlib1g-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  squashfs-tools
  umockdev libumockdev-dev libumockdev0 gir1.2-umockdev-1.0
  dfu-util
  groff-base man-db python3 dpkg-dev file lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
