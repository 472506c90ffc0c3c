#!/usr/bin/env bash
# Builds every deliverable that exists as a Windows binary, for 64-bit
# Windows in build-windows/x64 and for 32-bit Windows in build-windows/x86
# (mingw-w64, the platform's own headers, warnings as errors), checks each
# image's headers, imports, entry point and exports, and runs the Windows
# tests of both word sizes under Wine.
#   scripts/build-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --windows

# Wine runs a 32-bit Windows program through its 32-bit loader (Debian's
# wine32:i386), itself a 32-bit Linux program. On a machine whose kernel runs
# no 32-bit programs (this project's machines) install-deps.sh leaves it out:
# the 32-bit images are still built and checked, and their Wine tests are
# reported skipped, with the reason. Where the kernel runs them, the loader
# must be there and start, or the build fails.
wine32=/usr/lib/wine/wine
skip32=
if ! skip32=$(scripts/runs-32bit.sh); then
  :
elif [ ! -x "$wine32" ]; then
  echo "error: Wine's 32-bit loader ($wine32, Debian's wine32:i386) is missing: the 32-bit Windows tests cannot run" >&2
  exit 1
elif ! "$wine32" --version >/dev/null 2>&1; then
  echo "error: Wine's 32-bit loader ($wine32) does not start" >&2
  exit 1
fi

status=0
fail() {
  echo "    error: $*" >&2
  status=1
}

# The DLLs a kernel driver may import from: the kernel and the kernel-mode
# components it is written against (a driver not listed may import nothing);
# the WaveRT driver binds to the kernel-mode framework through the framework
# loader (WDFLDR.SYS).
allowed_imports() {
  case "$(basename "$1")" in
    KolvIvuWdmRt.sys) echo '^(ntoskrnl\.exe|hal\.dll|portcls\.sys|wdfldr\.sys)$' ;;
    kolvIvuDrv.sys) echo '^(ntoskrnl\.exe|hal\.dll|usbd\.sys)$' ;;
    *) echo '^$' ;;
  esac
}

# imports_from HEADERS DLL: the routines the headers list as imported from DLL.
imports_from() {
  awk -v dll="$2" 'tolower($0) ~ /dll name:/ { inside = (tolower($3) == tolower(dll)); next }
                   inside && NF == 0 { inside = 0 }
                   inside && $1 ~ /^[0-9a-f]+$/ && NF >= 3 { print $3 }' <<<"$1"
}

# check_image ARCH TRIPLE IMAGE: the checks every image of the word size
# ARCH (x64 or x86) passes.
check_image() {
  local arch=$1 triple=$2 binary=$3
  local headers imports flags
  headers=$("$triple-objdump" -p "$binary")
  imports=$(awk '/DLL Name:/ {print $3}' <<<"$headers" | sort -f | uniq | tr '\n' ' ')
  printf '  %-28s %8d bytes  imports: %s\n' "$arch/$(basename "$binary")" "$(stat -c %s "$binary")" "$imports"

  # The image's kind and the loader's protections: relocatable at any base
  # (with the relocations to do it), no execution of data, no section both
  # writable and executable, and on 64-bit Windows a base anywhere in the
  # address space. A 32-bit image must not refuse exception handlers
  # (NO_SEH): the control driver's user accesses rely on its own.
  if [ "$arch" = x64 ]; then
    grep -q '^Magic.*(PE32+)' <<<"$headers" || fail "not a 64-bit image"
    flags='HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT'
  else
    grep -q '^Magic.*(PE32)$' <<<"$headers" || fail "not a 32-bit image"
    flags='DYNAMIC_BASE NX_COMPAT'
    ! grep -qx '[[:space:]]*NO_SEH' <<<"$headers" || fail "NO_SEH is set"
  fi
  for flag in $flags; do
    grep -qx "[[:space:]]*$flag" <<<"$headers" || fail "$flag is not set"
  done
  awk '/Base Relocation Directory/ && $4 !~ /^0+$/ {found = 1} END {exit !found}' <<<"$headers" ||
    fail "no base relocations"
  "$triple-objdump" -h "$binary" | awk '/CODE/ && !/READONLY/ {found = 1} END {exit found}' ||
    fail "a section is both writable and executable"

  case "$binary" in
    *.sys)
      # A kernel driver is a native image entered at DriverEntry (a stdcall
      # routine of two arguments on 32-bit Windows) that imports only from
      # the kernel and the kernel-mode components it is written against; the
      # WaveRT driver imports the framework loader's version bind and unbind.
      local allowed bind
      allowed=$(allowed_imports "$binary")
      for dll in $imports; do
        grep -qiE "$allowed" <<<"$dll" || fail "a kernel driver imports from $dll"
      done
      if [ "$(basename "$binary")" = KolvIvuWdmRt.sys ]; then
        bind=$(imports_from "$headers" WDFLDR.SYS | sort | tr '\n' ' ')
        [ "$bind" = "WdfVersionBind WdfVersionUnbind " ] ||
          fail "imports '$bind' from WDFLDR.SYS, not WdfVersionBind and WdfVersionUnbind"
      fi
      grep -q 'Subsystem.*(NT native)' <<<"$headers" || fail "not a native image"
      local entrySymbol=DriverEntry entry base driverEntry
      [ "$arch" = x86 ] && entrySymbol=_DriverEntry@8
      entry=$(awk '/AddressOfEntryPoint/ {print $2}' <<<"$headers")
      base=$(awk '/^ImageBase/ {print $2}' <<<"$headers")
      driverEntry=$("$triple-nm" "$binary" | awk -v s="$entrySymbol" '$3 == s {print $1}')
      if [ -z "$driverEntry" ] || [ $((16#$base + 16#$entry)) -ne $((16#$driverEntry)) ]; then
        fail "the entry point is not $entrySymbol"
      fi
      ;;
    *.dll)
      # The COM server's three entry points, by their undecorated names on
      # both word sizes, and nothing else.
      local exports
      exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {t = 1; next} t && NF == 0 {t = 0} t {print $NF}' <<<"$headers" |
        sort | tr '\n' ' ')
      [ "$exports" = "DllCanUnloadNow DllGetClassObject DllMain " ] ||
        fail "exports '$exports', not DllCanUnloadNow DllGetClassObject DllMain"
      ;;
  esac
}

# build ARCH TOOLCHAIN TRIPLE
build() {
  local arch=$1 toolchain=$2 triple=$3 dir=build-windows/$1
  cmake -S . -B "$dir" --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE="windows/$toolchain" -DCMAKE_BUILD_TYPE=Release \
    >/dev/null
  cmake --build "$dir" -j"$(nproc)"
  echo "Windows binaries in $dir:"
  while IFS= read -r binary; do
    check_image "$arch" "$triple" "$binary"
  done < <(find "$dir" -maxdepth 3 \( -name '*.sys' -o -name '*.dll' -o -name '*.exe' \) -not -path '*/CMakeFiles/*' \
             -not -path '*/tests/*' | sort)
}

build x64 toolchain-mingw64.cmake x86_64-w64-mingw32
build x86 toolchain-mingw32.cmake i686-w64-mingw32
[ "$status" -eq 0 ] || exit "$status"

# The 32-bit tests run first and the 64-bit ones last, so the run closes on
# tests that ran; where the 32-bit ones cannot run, ctest is not started for
# them at all.
if [ -n "$skip32" ]; then
  echo "SKIPPED: the 32-bit Windows tests under Wine: $skip32" >&2
else
  ctest --test-dir build-windows/x86 --output-on-failure --timeout 300
fi
ctest --test-dir build-windows/x64 --output-on-failure --timeout 300

# ctest counts a skipped test among those that did not fail: the last word
# counts the skipped ones apart.
count() { ctest --test-dir "build-windows/$1" -N | awk '/Total Tests:/ {print $3}'; }
if [ -n "$skip32" ]; then
  echo "Windows: $(count x64) passed, 0 failed, $(count x86) skipped"
else
  echo "Windows: $(($(count x64) + $(count x86))) passed, 0 failed"
fi
