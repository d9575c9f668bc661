#!/usr/bin/env bash
# Builds the Debian package of the agent for one architecture:
#   scripts/package.sh [amd64|arm64|armhf]      (default: this machine's)
# installs what that architecture needs (for a foreign one: the cross
# compiler, the target's -dev packages and the emulator), makes a release
# build in build/deb-ARCH and writes build/deb/qor_{version}_{arch}.deb.
#   scripts/package.sh --deps [--tests] ARCH
# only installs the packages (--tests: also those the unit tests link).
# Extra arguments after ARCH go to the CMake configure step, e.g.
#   scripts/package.sh arm64 -DQOR_DEFAULT_BACKEND_URL=https://api.example.com/device/
set -euo pipefail
cd "$(dirname "$0")/.."

deps_only=0
with_tests=0
while [ $# -gt 0 ]; do
  case $1 in
    --deps) deps_only=1 ;;
    --tests) with_tests=1 ;;
    *) break ;;
  esac
  shift
done
native=$(dpkg --print-architecture)
arch=${1:-$native}
[ $# -gt 0 ] && shift

case $arch in
  amd64) triplet=x86_64-linux-gnu toolchain= ;;
  arm64) triplet=aarch64-linux-gnu toolchain=cmake/toolchains/arm64.cmake ;;
  armhf) triplet=arm-linux-gnueabihf toolchain=cmake/toolchains/armhf.cmake ;;
  *)
    echo "usage: scripts/package.sh [--deps [--tests]] [amd64|arm64|armhf] [cmake options]" >&2
    exit 2
    ;;
esac

# The build machine's tools (cmake, ninja, openssl, dpkg-dev, minisign, ...).
scripts/setup.sh

install_foreign() {
  # The libraries the agent links, for the target.
  local wanted=(
    "crossbuild-essential-$arch" qemu-user-static
    "libcurl4-openssl-dev:$arch" "libssl-dev:$arch" "libmosquitto-dev:$arch"
    "libzip-dev:$arch" "libbz2-dev:$arch" "libzstd-dev:$arch" "libfmt-dev:$arch" "libubootenv-dev:$arch"
  )
  if [ "$with_tests" = 1 ]; then
    wanted+=("libgtest-dev:$arch" "libgmock-dev:$arch" "libcpp-httplib-dev:$arch")
  fi
  local missing=() p
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
  fi
  $sudo apt-get update -q </dev/null
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
}

if [ "$arch" != "$native" ]; then
  install_foreign
fi
if [ "$deps_only" = 1 ]; then
  exit 0
fi

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build_dir=build/deb-$arch
options=(-G Ninja -DCMAKE_BUILD_TYPE=Release)
if [ -n "$toolchain" ]; then
  options+=("-DCMAKE_TOOLCHAIN_FILE=$PWD/$toolchain")
fi
cmake -S . -B "$build_dir" "${options[@]}" "$@"
cmake --build "$build_dir" -j "$(nproc)" --target qor qor-manifest

# dpkg-shlibdeps looks up the target's libraries and uses its objdump.
mkdir -p build/deb
out=$(mktemp -d "$PWD/build/deb/.cpack.XXXXXX")
trap 'rm -rf "$out"' EXIT
if ! DEB_HOST_ARCH=$arch DEB_HOST_MULTIARCH=$triplet \
  cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log" >&2
  exit 1
fi
shopt -s nullglob
debs=("$out"/qor_*_"$arch".deb)
if [ ${#debs[@]} -ne 1 ]; then
  cat "$out/cpack.log" >&2
  echo "expected one qor_*_$arch.deb from cpack" >&2
  exit 1
fi
deb=build/deb/$(basename "${debs[0]}")
mv -f "${debs[0]}" "$deb"
echo "$deb"
