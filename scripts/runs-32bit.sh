#!/usr/bin/env bash
# Exits 0 when this machine's kernel runs 32-bit x86 Linux programs, as
# Wine's 32-bit loader is one; else prints why not and exits 1. The probe is
# the smallest such program: an ELF32 header, one loadable segment and the
# three instructions of exit(0) (mov eax,1; xor ebx,ebx; int 0x80).
set -euo pipefail
probe=$(mktemp)
trap 'rm -f "$probe"' EXIT
printf '\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80' >"$probe"
chmod +x "$probe"
status=0
"$probe" 2>/dev/null || status=$?
if [ "$status" -ne 0 ]; then
  echo "this machine's kernel runs no 32-bit Linux programs (a 32-bit probe exits with $status)"
  exit 1
fi
