#!/usr/bin/env bash
# Checks that every C and C++ source of the tree is formatted as .clang-format
# describes (clang-format --dry-run --Werror); lists the files that are not.
#   scripts/check-format.sh          check
#   scripts/check-format.sh --fix    format them in place
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "error: clang-format is not installed (scripts/install-deps.sh)" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
[ $# -eq 0 ] || { echo "usage: $0 [--fix]" >&2; exit 2; }
clang-format --dry-run --Werror "${files[@]}"
echo "Formatting: ${#files[@]} files as .clang-format describes."
