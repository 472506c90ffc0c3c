#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh --tsan       ThreadSanitizer in build-tsan/
#   scripts/test.sh --release    optimised Release build in build-release/
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

dir=build
flags=(-DKOLVIVU_WERROR=ON)
case "${1:-}" in
  --sanitize) dir=build-asan; flags+=(-DKOLVIVU_SANITIZE=ON -DKOLVIVU_BENCH=OFF) ;;
  --tsan)     dir=build-tsan; flags+=(-DKOLVIVU_TSAN=ON -DKOLVIVU_BENCH=OFF) ;;
  --release)  dir=build-release; flags+=(-DCMAKE_BUILD_TYPE=Release -DKOLVIVU_BENCH=OFF) ;;
  "") ;;
  *) echo "usage: $0 [--sanitize|--tsan|--release]" >&2; exit 2 ;;
esac

jobs=$(nproc)
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 600
