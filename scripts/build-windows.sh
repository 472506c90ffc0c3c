#!/usr/bin/env bash
# Builds every deliverable that exists as a Windows binary in build-windows/
# (mingw-w64, the platform's own headers, warnings as errors), checks what
# each kernel driver imports, and runs the Windows tests under Wine.
#   scripts/build-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --windows

dir=build-windows
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=windows/toolchain-mingw64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j"$(nproc)"

# A kernel driver is a native image entered at DriverEntry that imports only
# from the kernel and the kernel-mode components it is written against; the
# WaveRT driver binds to the kernel-mode framework through the framework
# loader, so it imports the version bind and unbind from WDFLDR.SYS.
objdump=x86_64-w64-mingw32-objdump
allowedImports() {
  case "$(basename "$1")" in
    KolvIvuWdmRt.sys) echo '^(ntoskrnl\.exe|hal\.dll|portcls\.sys|wdfldr\.sys)$' ;;
    *) echo '^(ntoskrnl\.exe|hal\.dll|usbd\.sys|ks\.sys|portcls\.sys)$' ;;
  esac
}
# The routines the headers ($1) list as imported from one DLL ($2).
importsFrom() {
  awk -v dll="$2" 'tolower($0) ~ /dll name:/ { inside = (tolower($3) == tolower(dll)); next }
                   inside && NF == 0 { inside = 0 }
                   inside && $1 ~ /^[0-9a-f]+$/ && NF >= 3 { print $3 }' <<<"$1"
}
status=0
echo "Windows binaries in $dir:"
while IFS= read -r binary; do
  headers=$("$objdump" -p "$binary")
  imports=$(awk '/DLL Name:/ {print $3}' <<<"$headers" | sort -f | uniq | tr '\n' ' ')
  printf '  %-28s %8d bytes  imports: %s\n' "$(basename "$binary")" "$(stat -c %s "$binary")" "$imports"
  case "$binary" in
    *.sys)
      allowed=$(allowedImports "$binary")
      for dll in $imports; do
        if ! grep -qiE "$allowed" <<<"$dll"; then
          echo "    error: a kernel driver imports from $dll" >&2
          status=1
        fi
      done
      if [ "$(basename "$binary")" = KolvIvuWdmRt.sys ]; then
        bind=$(importsFrom "$headers" WDFLDR.SYS | sort | tr '\n' ' ')
        if [ "$bind" != "WdfVersionBind WdfVersionUnbind " ]; then
          echo "    error: imports from WDFLDR.SYS: '$bind', not the version bind and unbind" >&2
          status=1
        fi
      fi
      grep -q 'Subsystem.*(NT native)' <<<"$headers" || { echo "    error: not a native image" >&2; status=1; }
      entry=$(awk '/AddressOfEntryPoint/ {print $2}' <<<"$headers")
      driverEntry=$(x86_64-w64-mingw32-nm "$binary" | awk '$3 == "DriverEntry" {print $1}')
      base=$(awk '/^ImageBase/ {print $2}' <<<"$headers")
      if [ -z "$driverEntry" ] || [ $((16#$base + 16#$entry)) -ne $((16#$driverEntry)) ]; then
        echo "    error: the entry point is not DriverEntry" >&2
        status=1
      fi
      ;;
  esac
done < <(find "$dir" -maxdepth 3 \( -name '*.sys' -o -name '*.dll' -o -name '*.exe' \) -not -path '*/CMakeFiles/*' -not -path '*/tests/*' | sort)
[ "$status" -eq 0 ] || exit "$status"

ctest --test-dir "$dir" --output-on-failure --timeout 300
