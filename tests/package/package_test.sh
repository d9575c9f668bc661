#!/usr/bin/env bash
# Builds the Debian package from this build tree, unpacks it into a scratch
# root (no root rights needed) and checks what an operator would install.
# Usage: package_test.sh [--deb DEB] [--arch ARCH] [--emulator CMD] BUILD_DIR QOR_BINARY CPACK
#   --deb       check this package instead of building one with CPACK
#   --arch      the Debian architecture it must be for (default: this machine's)
#   --emulator  runs the binaries, e.g. "qemu-aarch64-static -L /"
set -euo pipefail

given_deb=
arch=$(dpkg --print-architecture)
emulator=()
while [ $# -gt 0 ]; do
  case $1 in
    --deb) given_deb=$2 ;;
    --arch) arch=$2 ;;
    --emulator) read -r -a emulator <<<"$2" ;;
    *) break ;;
  esac
  shift 2
done
build_dir=$1
qor=$2
cpack=$3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qor-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

if [ -n "$given_deb" ]; then
  deb=$given_deb
else
  if ! "$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log" >&2
    fail "cpack could not build the package"
  fi
  shopt -s nullglob
  # A test tree's package warns that it trusts the test CA; nothing else may.
  if grep -E "CMake (Warning|Error)" "$scratch/cpack.log" | grep -v "warn_test_ca.cmake"; then
    cat "$scratch/cpack.log" >&2
    fail "cpack printed a CMake warning"
  fi
  debs=("$scratch"/out/*.deb)
  [ ${#debs[@]} -eq 1 ] || fail "expected one .deb in $scratch/out, found ${#debs[@]}"
  deb=${debs[0]}
fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = qor ] || fail "package name: $(field Package)"
[ "$(field Architecture)" = "$arch" ] || fail "architecture: $(field Architecture), expected $arch"
[ "$(basename "$deb")" = "qor_$(field Version)_$arch.deb" ] || fail "file name: $(basename "$deb")"
[ "$(field Section)" = admin ] || fail "section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no maintainer"

# dpkg-shlibdeps names the runtime packages of every linked library.
depends=$(field Depends)
for lib in libcurl libssl libzip libzstd libmosquitto libfmt; do
  grep -Eq "(^|[,|] *)${lib}[0-9]" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root"
expected="./usr/bin/qor
./usr/bin/qor-manifest
./usr/lib/systemd/system/qor.service
./usr/share/doc/qor/README.md
./usr/share/doc/qor/changelog.Debian.gz
./usr/share/doc/qor/copyright
./usr/share/doc/qor/examples/config.json
./usr/share/doc/qor/examples/hardening.conf
./usr/share/doc/qor/examples/qor.default"
actual=$(cd "$root" && find . ! -type d | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "package contents differ:
$(diff <(echo "$expected") <(echo "$actual") || true)"
[ -x "$root/usr/bin/qor-manifest" ] || fail "qor-manifest is not executable"

# Both programs are built for the package's architecture (armhf: hard-float loader).
case $arch in
  amd64) machine="x86-64" loader=/lib64/ld-linux-x86-64.so.2 ;;
  arm64) machine="ARM aarch64" loader=/lib/ld-linux-aarch64.so.1 ;;
  armhf) machine="ARM, EABI5" loader=/lib/ld-linux-armhf.so.3 ;;
  *) fail "no check for architecture $arch" ;;
esac
for program in qor qor-manifest; do
  kind=$(file -b "$root/usr/bin/$program")
  grep -Fq "$machine" <<<"$kind" && grep -Fq "interpreter $loader" <<<"$kind" ||
    fail "$program is not an $arch program: $kind"
done

"${emulator[@]}" "$qor" --version >"$scratch/version.build"
"${emulator[@]}" "$root/usr/bin/qor" --version >"$scratch/version.package"
cmp -s "$scratch/version.build" "$scratch/version.package" ||
  fail "packaged qor --version: '$(cat "$scratch/version.package")', build tree: '$(cat "$scratch/version.build")'"

unit=$root/usr/lib/systemd/system/qor.service
# shellcheck disable=SC2016 # the unit expands the variable, not the shell
grep -Fqx 'ExecStart=/usr/bin/qor --config /etc/qor/config.json --log-level ${QOR_LOG_LEVEL}' "$unit" ||
  fail "unexpected ExecStart in $(grep ExecStart "$unit")"
grep -Fqx 'ConditionPathExists=/etc/qor/config.json' "$unit" || fail "unit lacks the config condition"
state_dir=$(sed -n 's/^StateDirectory=//p' "$unit")
example_dir=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["persistent_directory"])' \
  "$root/usr/share/doc/qor/examples/config.json")
[ "$example_dir" = "/var/lib/$state_dir" ] ||
  fail "example persistent_directory $example_dir is not the unit's state directory /var/lib/$state_dir"

# Maintainer scripts must never enable or start the service: it needs a config.
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "$script missing or not executable"
  sh -n "$scratch/control/$script" || fail "$script is not valid sh"
done
grep -Fq "qor-manifest check-config /etc/qor/config.json" "$scratch/control/postinst" ||
  fail "postinst does not point to qor-manifest check-config"
if grep -En 'systemctl +(enable|start|restart|reload-or-restart|try-restart)' \
     "$scratch/control/postinst" "$scratch/control/postrm"; then
  fail "a maintainer script starts or enables the service"
fi

if command -v systemd-analyze >/dev/null; then
  # Point ExecStart at the unpacked binary: the host has no /usr/bin/qor.
  mkdir "$scratch/units"
  sed "s|^ExecStart=/usr/bin/qor |ExecStart=$root/usr/bin/qor |" "$unit" >"$scratch/units/qor.service"
  if ! systemd-analyze verify --man=no "$scratch/units/qor.service" >"$scratch/verify.log" 2>&1; then
    cat "$scratch/verify.log" >&2
    fail "systemd-analyze verify rejected the unit"
  fi
  if grep -F "qor.service" "$scratch/verify.log"; then
    fail "systemd-analyze verify warned about the unit"
  fi
else
  echo "systemd-analyze not found: unit not verified"
fi
# Debian's own checks, where lintian is installed. The test tree's package
# trusts the test CA (and says so), which is no packaging fault.
if command -v lintian >/dev/null; then
  lintian --no-tag-display-limit "$deb" >"$scratch/lintian.log" 2>&1 || true
  if grep -E '^E: ' "$scratch/lintian.log"; then
    fail "lintian reported errors"
  fi
  gzip -dc "$root/usr/share/doc/qor/changelog.Debian.gz" | head -1 | grep -Fq "qor ($(field Version))" ||
    fail "changelog does not start with this version"
else
  echo "lintian not found: package not checked by Debian's rules"
fi
echo "package $(basename "$deb") OK"
