#!/usr/bin/env bash
# Runs clang-tidy-22 over every C++ source under src/, tools/ and tests/, each
# with the .clang-tidy nearest to it (tests/ has its own); any finding fails.
# Usage: scripts/tidy.sh BUILD_DIR (a configured tree with tests and its
# compile_commands.json; nothing in it has to be built).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:?usage: $0 BUILD_DIR}
jobs=${QOR_TIDY_JOBS:-$(nproc)}
# Headers are checked through the sources that include them (HeaderFilterRegex).
# Version 22 leaves system headers out of its matching, which made up most of
# the time of 19: the whole run takes a third of the time it did.
run-clang-tidy-22 -p "$build_dir" -j "$jobs" -quiet -warnings-as-errors='*' \
  "^$PWD/(src|tools|tests)/.*\.cpp$"
