#!/usr/bin/env bash
# Runs a Windows test program under Wine in a throw-away prefix of its own,
# headless, and returns the program's exit status. A 64-bit prefix runs the
# programs of both word sizes (a 32-bit one through Wine's 32-bit loader), as
# 64-bit Windows does.
#   windows/run-wine.sh PROGRAM.exe [ARGS...]
set -euo pipefail
# A caller that knows this machine cannot run the program says why in
# KOLVIVU_WINE_SKIP (scripts/build-windows.sh, for the 32-bit programs on a
# machine that runs no 32-bit programs); the test is then reported skipped
# (exit 77, its SKIP_RETURN_CODE), never passed.
if [ -n "${KOLVIVU_WINE_SKIP:-}" ]; then
  echo "skipped: $KOLVIVU_WINE_SKIP" >&2
  exit 77
fi
WINE=${WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
WINESERVER=${WINESERVER:-$(command -v wineserver || echo /usr/lib/wine/wineserver)}
prefix=$(mktemp -d "${TMPDIR:-/tmp}/kolvivu-wine.XXXXXX")
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT
# Create the prefix first, so its set-up messages stay out of the output.
"$WINE" wineboot --init >/dev/null 2>&1 || true
"$WINE" "$@"
