#!/usr/bin/env bash
# Builds the threaded tests and what they run with ThreadSanitizer (build/tsan),
# nothing else, and runs them: the test files tests/CMakeLists.txt names in
# QOR_THREADED_TESTS, whose tests are labelled "unit-threads" and
# "integration-threads" (the reporting worker and the state it saves, the MQTT
# client thread, a connection pool used from another thread, the download
# writer and syncer threads, and the agent binary whose main loop shares the
# status, the queue and the MQTT client with them, up to its stop).
# A data race fails the test that saw it (the agent binary exits with 66).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

build_dir=build/tsan
cmake -S . -B "$build_dir" -G Ninja -DQOR_BUILD_TESTS=ON -DQOR_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$(nproc)" --target qor_threaded_tests

# A selection that came out empty would pass without checking anything.
count=$(ctest --test-dir "$build_dir" -N -L threads | sed -n 's/^Total Tests: //p')
if [ "${count:-0}" -eq 0 ]; then
  echo "tsan.sh: no test is labelled threads in $build_dir" >&2
  exit 1
fi

# tests/tsan.supp: what the uninstrumented test server library is excused.
export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1 history_size=4} suppressions=$PWD/tests/tsan.supp"
ctest --test-dir "$build_dir" -L threads --output-on-failure -j "$(nproc)" </dev/null
