#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent and non-interactive; needs root (or sudo) for apt-get.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang clang-format clang-tidy libclang-rt-14-dev clang-19 libclang-rt-19-dev
  clang-tidy-22 clang-format-19
  libgtest-dev libgmock-dev googletest
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  libmosquitto-dev mosquitto mosquitto-clients
  libfmt-dev
  libzip-dev libbz2-dev libzstd-dev libubootenv-dev libubootenv-tool
  libcpp-httplib-dev
  minisign zip unzip zstd bzip2 python3 ccache
  nginx apache2 time strace
  dpkg-dev file
  # the A/B test device (tests/system/ab): QEMU, U-Boot, the disk image tools
  qemu-system-x86 u-boot-qemu u-boot-tools busybox-static
  e2fsprogs dosfstools mtools fdisk cpio
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q </dev/null
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
