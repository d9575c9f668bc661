#!/usr/bin/env bash
# Sets up the machine, builds everything with tests and runs them all:
#   1. every test in an AddressSanitizer + UndefinedBehaviorSanitizer build
#      (build/asan; the integration tests run the sanitized qor binary);
#   2. every fuzz target for QOR_FUZZ_SECONDS seconds (default 20) from its
#      seeds (build/fuzz, clang with libFuzzer).
# QOR_SANITIZE=0 runs the tests in a plain build (build/test) instead;
# QOR_FUZZ_SECONDS=0 leaves out the fuzzing.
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

fuzz_seconds=${QOR_FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" != "0" ]; then
  scripts/fuzz.sh "$fuzz_seconds" </dev/null
fi
