#!/usr/bin/env bash
# Sets up the machine, builds everything with tests and runs them all:
#   1. every test in an AddressSanitizer + UndefinedBehaviorSanitizer build
#      (build/asan; the integration tests run the sanitized qor binary);
#   2. the format check, clang-tidy over src/, tools/ and tests/, and the
#      threaded tests in a ThreadSanitizer build of only what they need;
#   3. every fuzz target for QOR_FUZZ_SECONDS seconds (default 20) from its
#      seeds (build/fuzz, clang with libFuzzer);
#   4. the release package of each of QOR_CROSS_ARCHS (default "arm64
#      armhf"), built by scripts/package.sh and checked as installed; on arm64
#      the packaged agent installs the signed demo release, on armhf (the
#      32-bit target) the unit tests run (build/cross-armhf), both under qemu;
#   5. the A/B scenarios on a QEMU device with U-Boot (tests/system/ab/check.sh):
#      a release build of qor boots, updates its root part and falls back.
# Each stage's time is printed at the end, also when one fails.
# QOR_SANITIZE=0 runs the tests in a plain build (build/test) instead;
# QOR_FUZZ_SECONDS=0 leaves out the fuzzing; QOR_CROSS_ARCHS= leaves out 4;
# QOR_CHECK_AB=0 leaves out 5.
set -euo pipefail
cd "$(dirname "$0")/.."

# ---- Stage times -------------------------------------------------------------
stage_times=()
stage_name=
stage_start=0
# Runs one stage: its name, then the command; its time is kept for the end.
stage() {
  stage_name=$1
  stage_start=$SECONDS
  shift
  echo "== $stage_name"
  "$@"
  stage_times+=("$(printf '%5d s  %s' $((SECONDS - stage_start)) "$stage_name")")
  stage_name=
}
print_stage_times() {
  local status=$?
  echo "== stage times"
  local line
  for line in "${stage_times[@]}"; do
    echo "$line"
  done
  if [ -n "$stage_name" ]; then
    printf '%5d s  %s (failed)\n' $((SECONDS - stage_start)) "$stage_name"
  fi
  printf '%5d s  in all\n' "$SECONDS"
  return "$status"
}
trap print_stage_times EXIT

stage "setup" scripts/setup.sh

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

build_and_test() {
  cmake -S . -B "$build_dir" -G Ninja -DQOR_BUILD_TESTS=ON "${extra[@]}"
  cmake --build "$build_dir" -j "$(nproc)"
  ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" </dev/null
}
stage "build and every test ($build_dir)" build_and_test

# ---- Static checks and ThreadSanitizer ------------------------------------
# Each stage is on unless its switch is 0:
#   QOR_CHECK_FORMAT  every C++ file as clang-format-19 would write it
#                     (scripts/format.sh --check; scripts/format.sh fixes);
#   QOR_CHECK_TIDY    clang-tidy-22 with .clang-tidy over src/, tools/ and
#                     tests/, from the compile commands of the build above;
#   QOR_CHECK_TSAN    the threaded tests (reporting worker, MQTT, download
#                     writer, the agent's main loop and its stop) in a
#                     ThreadSanitizer build (build/tsan).
if [ "${QOR_CHECK_FORMAT:-1}" != "0" ]; then
  stage "format check" scripts/format.sh --check </dev/null
fi
if [ "${QOR_CHECK_TIDY:-1}" != "0" ]; then
  stage "clang-tidy" scripts/tidy.sh "$build_dir" </dev/null
fi
if [ "${QOR_CHECK_TSAN:-1}" != "0" ]; then
  stage "ThreadSanitizer tests" scripts/tsan.sh </dev/null
fi
# ---- end of static checks and ThreadSanitizer -----------------------------

fuzz_seconds=${QOR_FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" != "0" ]; then
  stage "fuzzing, ${fuzz_seconds} s a target" scripts/fuzz.sh "$fuzz_seconds" </dev/null
fi

# The emulator for ARCH, named explicitly (binfmt may not be registered),
# with the multiarch loader and libraries (see cmake/toolchains/debian-cross.cmake).
emulator_for() {
  case $1 in
    arm64) echo "/usr/bin/qemu-aarch64-static -L /" ;;
    armhf) echo "/usr/bin/qemu-arm-static -L /" ;;
    *) echo "no cross stage for $1" >&2; return 1 ;;
  esac
}

# Builds ARCH's release package and checks what it installs, its programs run
# under the emulator; sets `deb` to the package's path.
cross_package() {
  local arch=$1 emulator out
  emulator=$(emulator_for "$arch")
  # package.sh ends with the path of the package it wrote. Its output goes
  # to standard error as it is, through the descriptor the script already
  # holds: reopening /dev/stderr would truncate a log file.
  out=$(mktemp)
  scripts/package.sh "$arch" </dev/null >"$out"
  cat "$out" >&2
  deb=$(tail -n 1 "$out")
  rm -f "$out"
  bash tests/package/package_test.sh --deb "$deb" --arch "$arch" --emulator "$emulator" \
    "build/deb-$arch" "build/deb-$arch/qor" cpack
}

# The packaged agent of ARCH installs the signed demo release.
cross_demo() {
  local arch=$1 emulator root
  emulator=$(emulator_for "$arch")
  root=$(mktemp -d)
  dpkg-deb -x "$deb" "$root/pkg"
  mkdir "$root/bin" "$root/bin/tools"
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$emulator" "$root/pkg/usr/bin/qor" >"$root/bin/qor"
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$emulator" "$root/pkg/usr/bin/qor-manifest" >"$root/bin/tools/qor-manifest"
  chmod +x "$root/bin/qor" "$root/bin/tools/qor-manifest"
  scripts/demo.sh "$root/bin/qor" "$root/bin/tools/qor-manifest" </dev/null
  rm -rf "$root"
}

# ARCH's unit tests, built as the package is (so ccache already holds the
# agent's objects) and run under the emulator (the toolchain file names it).
# Left out: two ProcessTest cases, since qemu-user runs posix_spawn as fork
# and exec, so a program that cannot be started shows as exit status 127,
# not its error.
cross_unit_tests() {
  local arch=$1 dir=build/cross-$1
  cmake -S . -B "$dir" -G Ninja -DQOR_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchains/$arch.cmake"
  cmake --build "$dir" -j "$(nproc)" --target qor_unit_tests
  local skip=('ProcessTest\.StartFailuresCarryTheOsError' 'ProcessTest\.RunCapturePassesArgumentsAndReportsSignals')
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -L unit \
    -E "^($(IFS='|'; echo "${skip[*]}"))\$" </dev/null
}

# Every target gets its package checked; the demo runs on arm64, the unit
# tests on armhf, where 32-bit sizes and times can go wrong.
for arch in ${QOR_CROSS_ARCHS-arm64 armhf}; do
  deps=(--deps)
  [ "$arch" = armhf ] && deps+=(--tests)
  stage "$arch: packages for the target" scripts/package.sh "${deps[@]}" "$arch" </dev/null
  stage "$arch: release package" cross_package "$arch"
  case $arch in
    arm64) stage "$arch: the packaged agent installs the signed demo release" cross_demo "$arch" ;;
    armhf) stage "$arch: unit tests" cross_unit_tests "$arch" ;;
  esac
done

if [ "${QOR_CHECK_AB:-1}" != "0" ]; then
  stage "A/B scenarios in QEMU" tests/system/ab/check.sh </dev/null
fi
