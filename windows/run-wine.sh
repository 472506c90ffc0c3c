#!/usr/bin/env bash
# Runs a Windows test program under Wine in a throw-away prefix of its own,
# headless, and returns the program's exit status.
#   windows/run-wine.sh PROGRAM.exe [ARGS...]
set -euo pipefail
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
