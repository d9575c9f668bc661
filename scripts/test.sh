#!/usr/bin/env bash
# Sets up the machine, builds everything with tests and runs them all:
#   1. every test in an AddressSanitizer + UndefinedBehaviorSanitizer build
#      (build/asan; the integration tests run the sanitized qor binary);
#   2. every fuzz target for QOR_FUZZ_SECONDS seconds (default 20) from its
#      seeds (build/fuzz, clang with libFuzzer);
#   3. for each of QOR_CROSS_ARCHS (default "arm64 armhf"): the release
#      package from scripts/package.sh, checked and run on the signed demo
#      release, and the unit tests (build/cross-ARCH), all under qemu.
#   4. the A/B scenarios on a QEMU device with U-Boot (tests/system/ab/check.sh):
#      a release build of qor boots, updates its root part and falls back.
# QOR_SANITIZE=0 runs the tests in a plain build (build/test) instead;
# QOR_FUZZ_SECONDS=0 leaves out the fuzzing; QOR_CROSS_ARCHS= leaves out 3;
# QOR_CHECK_AB=0 leaves out 4.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# Let a fresh checkout in another directory reuse earlier compilations.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

# The sanitizer build is unoptimised: it compiles several times faster and
# the sanitizers check just as much.
build_dir=build/asan
extra=(-DQOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
if [ "${QOR_SANITIZE:-1}" = "0" ]; then
  build_dir=build/test
  extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi

cmake -S . -B "$build_dir" -G Ninja -DQOR_BUILD_TESTS=ON "${extra[@]}"
cmake --build "$build_dir" -j "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" </dev/null

# ---- Static checks and ThreadSanitizer ------------------------------------
# Each stage is on unless its switch is 0:
#   QOR_CHECK_FORMAT  every C++ file as clang-format-19 would write it
#                     (scripts/format.sh --check; scripts/format.sh fixes);
#   QOR_CHECK_TIDY    clang-tidy-19 with .clang-tidy over src/ and tools/,
#                     from the compile commands of the build above;
#   QOR_CHECK_TSAN    the tests where threads meet (reporting worker, MQTT,
#                     download writer, the agent's main loop) in a
#                     ThreadSanitizer build (build/tsan).
stage_time() { echo "== $1 took $(($SECONDS - $2)) s"; }

if [ "${QOR_CHECK_FORMAT:-1}" != "0" ]; then
  start=$SECONDS
  scripts/format.sh --check </dev/null
  stage_time "format check" "$start"
fi

if [ "${QOR_CHECK_TIDY:-1}" != "0" ]; then
  start=$SECONDS
  scripts/tidy.sh "$build_dir" </dev/null
  stage_time "clang-tidy" "$start"
fi

if [ "${QOR_CHECK_TSAN:-1}" != "0" ]; then
  start=$SECONDS
  scripts/tsan.sh </dev/null
  stage_time "ThreadSanitizer tests" "$start"
fi
# ---- end of static checks and ThreadSanitizer -----------------------------

fuzz_seconds=${QOR_FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" != "0" ]; then
  scripts/fuzz.sh "$fuzz_seconds" </dev/null
fi

# Runs what a device would: the package's programs and the unit tests, each
# through the emulator named explicitly (binfmt may not be registered).
cross_stage() {
  local arch=$1 qemu
  case $arch in
    arm64) qemu=qemu-aarch64-static ;;
    armhf) qemu=qemu-arm-static ;;
    *) echo "no cross stage for $arch" >&2; return 1 ;;
  esac
  # The multiarch loader and libraries (see cmake/toolchains/debian-cross.cmake).
  local emulator="/usr/bin/$qemu -L /"
  echo "== $arch: package"
  scripts/package.sh --deps --tests "$arch" </dev/null
  # package.sh ends with the path of the package it wrote.
  # Its output goes to standard error as it is, through the descriptor the
  # script already holds: reopening /dev/stderr would truncate a log file.
  local deb out
  out=$(mktemp)
  scripts/package.sh "$arch" </dev/null >"$out"
  cat "$out" >&2
  deb=$(tail -n 1 "$out")
  rm -f "$out"
  bash tests/package/package_test.sh --deb "$deb" --arch "$arch" --emulator "$emulator" \
    "build/deb-$arch" "build/deb-$arch/qor" cpack

  echo "== $arch: the packaged agent installs the signed demo release"
  local root
  root=$(mktemp -d)
  dpkg-deb -x "$deb" "$root/pkg"
  mkdir "$root/bin" "$root/bin/tools"
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$emulator" "$root/pkg/usr/bin/qor" >"$root/bin/qor"
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$emulator" "$root/pkg/usr/bin/qor-manifest" >"$root/bin/tools/qor-manifest"
  chmod +x "$root/bin/qor" "$root/bin/tools/qor-manifest"
  scripts/demo.sh "$root/bin/qor" "$root/bin/tools/qor-manifest" </dev/null
  rm -rf "$root"

  echo "== $arch: unit tests"
  local dir=build/cross-$arch
  # Same build type as the package, so ccache already holds the agent's objects.
  cmake -S . -B "$dir" -G Ninja -DQOR_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchains/$arch.cmake"
  cmake --build "$dir" -j "$(nproc)" --target qor_unit_tests
  # Left out: package_deb and demo_update, checked above the device's way;
  # the integration tests, not built (they start qor as a child process);
  # two ProcessTest cases, since qemu-user runs posix_spawn as fork and exec,
  # so a program that cannot be started shows as exit status 127, not its error.
  local skip=(package_deb demo_update qor_integration_tests_NOT_BUILT
    'ProcessTest\.StartFailuresCarryTheOsError' 'ProcessTest\.RunCapturePassesArgumentsAndReportsSignals')
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" \
    -E "^($(IFS='|'; echo "${skip[*]}"))\$" </dev/null
}

for arch in ${QOR_CROSS_ARCHS-arm64 armhf}; do
  cross_stage "$arch"
done

if [ "${QOR_CHECK_AB:-1}" != "0" ]; then
  start=$SECONDS
  tests/system/ab/check.sh </dev/null
  stage_time "A/B scenarios in QEMU" "$start"
fi
