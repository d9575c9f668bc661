#!/usr/bin/env bash
# Sets up the machine, builds the agent and runs it on the example configuration.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)"
exec scripts/demo.sh build/release/qor
