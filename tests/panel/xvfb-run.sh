#!/usr/bin/env bash
# Runs a panel test program on a private Xvfb display (24-bit screen), so no
# window opens on a user's desktop and the pictures do not depend on one.
# Listing the tests needs no display. A missing Xvfb is a failure.
set -euo pipefail

for arg in "$@"; do
  if [[ $arg == --gtest_list_tests ]]; then exec "$@"; fi
done

if ! command -v Xvfb >/dev/null; then
  echo "xvfb-run.sh: Xvfb is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

number_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$number_file" 2>/dev/null &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; rm -f "$number_file"' EXIT

# Xvfb writes its display number once it accepts clients. One start takes
# under a second, but many at once (ctest -j) on a loaded machine take many
# seconds each, so the wait has a deadline in time, not in tries.
deadline=$((SECONDS + 60))
until [[ -s $number_file ]] && grep -q '^[0-9]' "$number_file"; do
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "xvfb-run.sh: Xvfb did not start" >&2
    exit 1
  fi
  if (( SECONDS >= deadline )); then
    echo "xvfb-run.sh: Xvfb gave no display number within 60 s" >&2
    exit 1
  fi
  sleep 0.05
done

export DISPLAY=":$(head -n1 "$number_file")"
"$@"
