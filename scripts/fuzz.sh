#!/usr/bin/env bash
# Builds the control-message fuzzing target with clang (libFuzzer, ASan, UBSan)
# in build-fuzz/ and runs it for a bounded time from its generated seeds.
#   scripts/fuzz.sh [SECONDS] [JOBS]   default 60 s and 1 job; any finding fails
#   the run. With JOBS > 1, that many fuzzing processes share the corpus
#   (libFuzzer -jobs/-workers), each for SECONDS; their logs are
#   build-fuzz/fuzz-run/fuzz-N.log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

seconds=${1:-60}
jobs=${2:-1}
case "$jobs" in
  ''|*[!0-9]*|0) echo "usage: $0 [SECONDS] [JOBS]" >&2; exit 2 ;;
esac
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DKOLVIVU_FUZZ=ON -DKOLVIVU_WERROR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target fuzz_control_messages fuzz_control_messages_seeds

work="$dir/fuzz-run"
rm -rf "$work"
mkdir -p "$work/seeds" "$work/corpus" "$work/findings"
"$dir/tests/cntrldrv/fuzz/fuzz_control_messages_seeds" "$work/seeds"

# Every check stays on. The quarantine that keeps freed memory from reuse
# holds 64 MB (some thousands of inputs' frees) instead of 256, and a freed
# block's allocation and free stacks keep 16 frames instead of 30: the run
# then needs half the memory and less time per allocation.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:quarantine_size_mb=64:malloc_context_size=16}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Up to 16 steps of 138 bytes per input; a fixed seed keeps runs repeatable
# for the same build.
# Leaks are looked for when the process ends (detect_leaks=1 above), not after
# every input: the machine keeps tables (pool blocks, quarantine, streams)
# that one input fills and a later one empties, so an input's allocations
# and frees rarely balance. libFuzzer then runs a whole-heap leak scan after
# most inputs, which took over half the time, and stops after a thousand
# such scans in any case.
args=(-seed=20240601 -max_total_time="$seconds" -max_len=2208 -timeout=30 -detect_leaks=0
      -artifact_prefix="$PWD/$work/findings/" -print_final_stats=1)
if [ "$jobs" -gt 1 ]; then
  # Each job is one fuzzing process; its log lands in the run's folder.
  args+=(-jobs="$jobs" -workers="$jobs")
fi
target="$PWD/$dir/tests/cntrldrv/fuzz/fuzz_control_messages"
pushd "$work" >/dev/null
"$target" "${args[@]}" corpus seeds
if [ "$jobs" -gt 1 ]; then
  # The jobs' own lines: a finding in any of them fails the run.
  if grep -l "ERROR: libFuzzer\|ERROR: AddressSanitizer\|runtime error" fuzz-*.log; then exit 1; fi
fi
popd >/dev/null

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
