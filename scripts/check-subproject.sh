#!/usr/bin/env bash
# Builds the project as a subdirectory of another project: a throw-away
# wrapper project in a temporary folder adds this tree with add_subdirectory,
# configures it, builds both driver images and an end-to-end test program
# (the control driver and a driver on its child device, on the simulated
# machine), and runs that program's tests through the wrapper's ctest. It
# catches paths taken from the top of the build (CMAKE_SOURCE_DIR,
# CMAKE_BINARY_DIR), which then name the wrapper's folders, not ours.
# Nothing of build/ is used.
#   scripts/check-subproject.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(Wrapper LANGUAGES C CXX)
enable_testing()
add_subdirectory("$source" kolvivu)
EOF

cmake -S "$work" -B "$work/build" -DKOLVIVU_WERROR=ON -DKOLVIVU_BENCH=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j"$(nproc)" --target kolvIvuDrv KolvIvuWdmRt test_link_e2e
# The program's own tests, by their suites (the wrapper's ctest lists every
# test program of the tree, built or not); none found is a failure.
ctest --test-dir "$work/build" -j"$(nproc)" --output-on-failure --timeout 300 --no-tests=error \
  -R '^(ChildDeviceTest|DmaAdapterTest|LinkDispatchTest)\.'
echo "The project builds and tests as a subdirectory of another project."
