#!/usr/bin/env bash
# Builds the libFuzzer targets (build/fuzz, clang-19 with ASan + UBSan) and
# runs each for SECONDS (default 20) from its seeds. Fails on any crash,
# leak, time-out or sanitizer report; the input that caused it is kept in
# build/fuzz/artifacts/.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (TARGET: json, url, unzip, ...)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
shift || true

scripts/setup.sh

build_dir=build/fuzz
cmake -S . -B "$build_dir" -G Ninja -DQOR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target qor_fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build_dir"/fuzz/fuzz_*; do
    targets+=("$(basename "$bin" | sed 's/^fuzz_//')")
  done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
mkdir -p "$build_dir/artifacts" "$build_dir/logs"
failed=()
passed=0
for name in "${targets[@]}"; do
  bin="$build_dir/fuzz/fuzz_$name"
  corpus="$build_dir/corpus/$name"
  log="$build_dir/logs/$name.log"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  options=()
  case "$name" in
    json | config | identity | state | manifest*) options+=(-dict=fuzz/json.dict) ;;
  esac
  echo "== fuzz_$name for ${seconds}s"
  status=0
  "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build_dir/artifacts/$name-" "${options[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log"; then
    echo "fuzz_$name FAILED (exit $status); log: $log"
    grep -E 'ERROR:|runtime error:|fuzz check failed|Test unit written' "$log" | head -20 || true
    failed+=("$name")
  else
    passed=$((passed + 1))
    grep -E '^(#[0-9]+\s+DONE|stat::number_of_executed_units|stat::average_exec_per_sec)' "$log" | tr '\n' ' '
    echo
  fi
done

echo "fuzz: ${passed} passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
