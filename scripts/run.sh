#!/usr/bin/env bash
# Installs the dependencies, builds the system and runs it on the simulated
# device with the command-line front end; arguments go to it (for example
# --seconds 10 --rate 96000 --record out.wav).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
exec build/tools/kolvivu-sim "$@"
