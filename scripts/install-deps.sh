#!/usr/bin/env bash
# Installs the build and test dependencies from Debian packages.
# Idempotent: when every package is already present it returns at once.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config clang-format
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  libboost-dev
  libsndfile1-dev
  # the control panel: JUCE's modules, the system libraries they build
  # against, a private X server for the window tests and the one font the
  # reference pictures are drawn with
  juce-modules-source libfreetype-dev
  libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev libxcomposite-dev libxrender-dev
  libpng-dev libjpeg-dev zlib1g-dev
  xvfb fonts-dejavu-core
)

# The Windows build (scripts/build-windows.sh passes --windows): the mingw-w64
# cross compilers for 64-bit and 32-bit Windows with the platform's headers
# and import libraries, and Wine for the user-mode tests of both word sizes.
# Wine's 32-bit loader is an i386 package (the machine gains that
# architecture) and itself a 32-bit Linux program: it is installed only where
# the kernel runs such programs (scripts/runs-32bit.sh), since elsewhere it
# could not start and would only cost the install.
if [ "${1:-}" = "--windows" ]; then
  PACKAGES+=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev g++-mingw-w64-i686-posix mingw-w64-i686-dev
             wine64)
  if "$(dirname "$0")/runs-32bit.sh" >/dev/null; then
    PACKAGES+=(wine32:i386)
  fi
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
for p in "${missing[@]}"; do
  case "$p" in
    *:i386)
      dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
      break
      ;;
  esac
done
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
