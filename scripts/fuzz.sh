#!/usr/bin/env bash
# Builds the control-message fuzzing target with clang (libFuzzer, ASan, UBSan)
# in build-fuzz/ and runs it for a bounded time from its generated seeds.
#   scripts/fuzz.sh [SECONDS]    default 60; any finding fails the run
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

seconds=${1:-60}
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DKOLVIVU_FUZZ=ON -DKOLVIVU_WERROR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target fuzz_control_messages fuzz_control_messages_seeds

work="$dir/fuzz-run"
rm -rf "$work"
mkdir -p "$work/seeds" "$work/corpus" "$work/findings"
"$dir/tests/cntrldrv/fuzz/fuzz_control_messages_seeds" "$work/seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Up to 16 steps of 138 bytes per input; a fixed seed keeps runs repeatable
# for the same build.
"$dir/tests/cntrldrv/fuzz/fuzz_control_messages" \
  -seed=20240601 -max_total_time="$seconds" -max_len=2208 -timeout=30 \
  -artifact_prefix="$work/findings/" -print_final_stats=1 \
  "$work/corpus" "$work/seeds"

# The WaveRT driver's wave filters: data formats with attribute lists and pin
# property requests, for a third of the time (at least 10 seconds).
wave_seconds=$(( seconds / 3 > 10 ? seconds / 3 : 10 ))
cmake --build "$dir" -j"$(nproc)" --target fuzz_wave_filters fuzz_wave_filters_seeds
wave="$dir/fuzz-wave"
rm -rf "$wave"
mkdir -p "$wave/seeds" "$wave/corpus" "$wave/findings"
"$dir/tests/wavert/fuzz/fuzz_wave_filters_seeds" "$wave/seeds"
"$dir/tests/wavert/fuzz/fuzz_wave_filters" \
  -seed=20240601 -max_total_time="$wave_seconds" -max_len=4096 -timeout=30 -detect_leaks=0 \
  -artifact_prefix="$wave/findings/" -print_final_stats=1 \
  "$wave/corpus" "$wave/seeds"
