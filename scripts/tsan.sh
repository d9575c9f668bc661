#!/usr/bin/env bash
# Builds what the threaded tests need with ThreadSanitizer (build/tsan) and runs
# the tests where threads meet: the reporting worker and the state it saves, the
# MQTT client thread, a connection pool used from another thread, the download
# writer and syncer threads (resumed downloads too), and the agent binary whose main loop shares the status, the
# queue and the MQTT client with them.
# A data race fails the test that saw it (the agent binary exits with 66).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

build_dir=build/tsan
unit_filter='Reporting.*:BackgroundWriter.*:ResumeTest.*:HttpDownloadTest.*:ConnectionPoolTest.*:MqttConnection.*:MqttRequestQueue.*:StateInit.*'
integration_filter='AgentLifecycleTest.*:AgentTest.*:AgentResumeTest.*:TelemetryBinary.*:BackendReportQueue.*'

cmake -S . -B "$build_dir" -G Ninja -DQOR_BUILD_TESTS=ON -DQOR_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$(nproc)" --target qor_unit_tests qor_integration_tests

export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1 history_size=4}"
# The two binaries side by side: most of their time is spent waiting on the agent.
"$build_dir/tests/qor_unit_tests" --gtest_filter="$unit_filter" &
unit=$!
"$build_dir/tests/qor_integration_tests" --gtest_filter="$integration_filter" &
integration=$!
status=0
wait "$unit" || status=1
wait "$integration" || status=1
exit "$status"
