#!/usr/bin/env bash
# Builds qor for the guest (a plain release build, build/release), the A/B
# test disk (build/ab) and runs the given scenarios, or all of them.
# Usage: tests/system/ab/check.sh [SCENARIO...]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../../.." && pwd)
cd "$repo"
export CCACHE_BASEDIR="$repo" CCACHE_NOHASHDIR=1
start=$SECONDS
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target qor qor-manifest
echo "== A/B: agent built in $((SECONDS - start)) s"
start=$SECONDS
tests/system/ab/build-image.sh build/ab build/release/qor build/release/tools/qor-manifest
echo "== A/B: disk image built in $((SECONDS - start)) s"
if [ $# -eq 0 ]; then
  set -- rollback morvane-rollback post-reboot-fails custom-round ab-round morvane-round files-round
fi
exec tests/system/ab/run.sh build/ab "$@"
