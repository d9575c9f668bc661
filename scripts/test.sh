#!/usr/bin/env bash
# Sets up the machine, builds every target with tests and runs them all.
# Usage: scripts/test.sh            (normal build)
#        QOR_SANITIZE=1 scripts/test.sh   (AddressSanitizer + UBSan build)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

build_dir=build/test
extra=()
if [ "${QOR_SANITIZE:-0}" = "1" ]; then
  build_dir=build/asan
  extra+=(-DQOR_SANITIZE=ON)
fi

cmake -S . -B "$build_dir" -G Ninja -DQOR_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}"
cmake --build "$build_dir" -j "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" </dev/null
