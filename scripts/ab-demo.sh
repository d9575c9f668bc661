#!/usr/bin/env bash
# An A/B update of a whole root file system on a QEMU device with U-Boot,
# without outside service: the agent in part a installs a signed release
# into part b and reboots; b comes up and is confirmed (ab-round). Then a
# release whose init fails: U-Boot tries it bootlimit times, falls back to a,
# and the agent records the failure and puts its files back (rollback).
# The full log and each run's disk are kept in build/ab (see
# tests/system/ab/run.sh). Usage: scripts/ab-demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
mkdir -p build/ab
echo "== building the agent and the test disk, then booting it (log: build/ab/demo.log)"
set +e
tests/system/ab/check.sh ab-round rollback </dev/null 2>&1 | tee build/ab/demo.log |
  grep --line-buffered -E '^== (scenario|A/B)|^   (boot [0-9]|boots|agent|U-Boot env|FAIL)'
status=${PIPESTATUS[0]}
set -e
exit "$status"
