#!/usr/bin/env bash
# Installs the dependencies, builds the system and runs it on the simulated
# device with the command-line front end; arguments go to it (for example
# --seconds 10 --rate 96000 --record out.wav). Until the machine has its USB
# host controller the front end is not built and the benchmarks run instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
if [ -x build/tools/kolvivu-sim ]; then
  exec build/tools/kolvivu-sim "$@"
fi
for b in build/bench/bench_*; do
  [ -x "$b" ] && "$b" --benchmark_min_time=0.2
done
