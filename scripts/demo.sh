#!/usr/bin/env bash
# Runs the agent on the example configuration in a scratch directory.
set -uo pipefail
cd "$(dirname "$0")/.."
qor="${1:-build/release/qor}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|@WORK@|$work|g" examples/config.json > "$work/config.json"
echo "== running: $qor --config $work/config.json --log-level info"
"$qor" --config "$work/config.json" --log-level info
status=$?
echo "== agent exited with status $status"
exit $status
