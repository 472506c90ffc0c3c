#!/usr/bin/env bash
# Installs the dependencies, builds the system and runs it on the simulated
# device. Until the command-line front end lands this builds and runs the
# benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
for b in build/bench/bench_*; do
  [ -x "$b" ] && "$b" --benchmark_min_time=0.2
done
