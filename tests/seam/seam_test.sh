#!/usr/bin/env bash
# The seam check (scripts/check-seam.sh) and the product include path, shown
# on throw-away sources: each case writes one product-like source into a
# temporary tree (removed at the end, whatever happens), runs the check on
# that tree and expects it to refuse or accept the source. Then a source that
# includes the machine's API or its device model must not compile with a
# product target's include path (the control driver's), while one with only
# Windows-shaped headers does.
#   seam_test.sh CHECK COMPILER INCLUDE_DIR...
set -euo pipefail
check=$1 compiler=$2
shift 2
includes=()
for dir in "$@"; do
  includes+=("-I$dir")
done

tree=$(mktemp -d "${TMPDIR:-/tmp}/kolvivu-seam.XXXXXX")
trap 'rm -rf "$tree"' EXIT
failed=0

# expect refuse|accept FILE TEXT
expect() {
  local want=$1 file=$2 text=$3 output status=0
  rm -rf "${tree:?}"/*
  mkdir -p "$tree"/{Cntrldrv,WaveRTDrv,client,AsioDrv,panel} "$tree/$(dirname "$file")"
  printf '%s\n' "$text" >"$tree/$file"
  output=$("$check" "$tree" 2>&1) || status=$?
  if [ "$want" = refuse ] && { [ "$status" -ne 1 ] || ! grep -q "^$file:" <<<"$output"; }; then
    echo "FAIL: the check did not refuse $file (exit $status): $text" >&2
    echo "$output" >&2
    failed=1
  elif [ "$want" = accept ] && [ "$status" -ne 0 ]; then
    echo "FAIL: the check refused $file (exit $status): $text" >&2
    echo "$output" >&2
    failed=1
  fi
}

expect refuse Cntrldrv/Leak.cpp '#include <sim/machine.h>'
expect refuse WaveRTDrv/Leak.h '  #  include "sim/pnp.h"'
expect refuse panel/deeper/Leak.cpp '#include "../../sim/machine/sim/user.h"'
expect refuse AsioDrv/Leak.cpp '#include <../sim/kernel/internal.h>'
expect refuse client/Leak.cpp 'void f() { sim::settle(); }'
expect refuse client/Leak.h 'namespace sim { struct Process; }'
expect refuse Cntrldrv/Leak.cpp 'struct X { simdev::AudioDevice* device; };'
expect refuse Cntrldrv/Leak.cpp 'NTSTATUS s = sim_copy_to_user(to, from, 4);'
expect accept Cntrldrv/Clean.cpp '#include <wdm.h>
#include "simple/Header.h"
// sim::settle() is what a test calls, never the driver.
int simulated::x = asim::y;'
expect accept tools/Host.cpp '#include <sim/machine.h>'

# The include path: a product target finds the Windows-shaped headers, and
# neither the machine's API nor its device model.
printf '#include <wdm.h>\n' >"$tree/clean.cpp"
if ! "$compiler" -std=c++20 -fsyntax-only "${includes[@]}" "$tree/clean.cpp"; then
  echo "FAIL: <wdm.h> does not compile with the control driver's include path" >&2
  failed=1
fi
for header in sim/machine.h AudioDevice.h; do
  printf '#include <wdm.h>\n#include <%s>\n' "$header" >"$tree/leak.cpp"
  if output=$("$compiler" -std=c++20 -fsyntax-only "${includes[@]}" "$tree/leak.cpp" 2>&1); then
    echo "FAIL: <$header> compiles with the control driver's include path" >&2
    failed=1
  elif ! grep -q "$header: No such file" <<<"$output"; then
    echo "FAIL: a source including <$header> failed to compile for another reason:" >&2
    echo "$output" >&2
    failed=1
  fi
done

[ "$failed" -eq 0 ] && echo "seam: every case as expected"
exit "$failed"
