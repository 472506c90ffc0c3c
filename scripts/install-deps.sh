#!/usr/bin/env bash
# Installs the build and test dependencies from Debian packages.
# Idempotent: when every package is already present it returns at once.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  libboost-dev
  libsndfile1-dev
)

# The Windows build (scripts/build-windows.sh passes --windows): the mingw-w64
# cross compiler with the platform's headers and import libraries, and Wine
# for the user-mode tests.
if [ "${1:-}" = "--windows" ]; then
  PACKAGES+=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
