#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-19 with ASan + UBSan) and runs each for
# SECONDS (default 20) from its seeds, as many at once as there are cores.
# Fails on any crash, leak, time-out or sanitizer report; the input that
# caused it is kept in $build_dir/artifacts/.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (TARGET: json, url, unzip, ...)
# QOR_FUZZ_BUILD_DIR chooses the build tree (default build/fuzz); the test
# script shares its sanitizer tree this way.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
shift || true

scripts/setup.sh

build_dir=${QOR_FUZZ_BUILD_DIR:-build/fuzz}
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

# Runs one target; its verdict goes to logs/NAME.result.
fuzz_one() {
  local name=$1 bin="$build_dir/fuzz/fuzz_$1" corpus="$build_dir/corpus/$1" log="$build_dir/logs/$1.log"
  local seeds=() options=() status=0
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  case "$name" in
    json | config | identity | state | resume_record | manifest*) options+=(-dict=fuzz/json.dict) ;;
  esac
  "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build_dir/artifacts/$name-" "${options[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log"; then
    echo "fail" > "$build_dir/logs/$name.result"
  else
    echo "pass" > "$build_dir/logs/$name.result"
  fi
}

echo "== fuzzing ${#targets[@]} targets for ${seconds}s each, $(nproc) at a time"
running=0
for name in "${targets[@]}"; do
  rm -f "$build_dir/logs/$name.result"
  fuzz_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=()
for name in "${targets[@]}"; do
  log="$build_dir/logs/$name.log"
  if [ "$(cat "$build_dir/logs/$name.result" 2>/dev/null)" = "pass" ]; then
    printf 'fuzz_%-16s ' "$name"
    grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' "$log" | tr '\n' ' '
    grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1
  else
    echo "fuzz_$name FAILED; log: $log"
    grep -E 'ERROR:|runtime error:|fuzz check failed|Test unit written' "$log" | head -20 || true
    failed+=("$name")
  fi
done

echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
