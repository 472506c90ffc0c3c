#!/usr/bin/env bash
# The seam between the product and the simulated machine: the deliverables'
# sources see the platform only through its Windows-shaped headers
# (sim/include), never the machine's own API (sim/machine/sim/*.h: the clock,
# processes, Plug and Play, the USB port, faults and records). The product
# targets do not have that folder on their include path; this check also
# catches a source that reaches the machine some other way: an include that
# names a header through a folder called sim (`sim/...`, `../sim/...`), and
# code that names the machine's namespaces (`sim::`, `simdev::`, `namespace
# sim`) or its own C routines (`sim_...`) outside a // comment. One line per
# finding, and a non-zero exit when there is one.
#   scripts/check-seam.sh [TREE]   (TREE: the project's own when left out)
set -euo pipefail
root=${1:-$(dirname "$0")/..}
if [ ! -d "$root" ]; then
  echo "check-seam: no folder $root" >&2
  exit 2
fi
cd "$root"

folders=()
for folder in Cntrldrv WaveRTDrv client AsioDrv panel; do
  [ -d "$folder" ] && folders+=("$folder")
done
if [ ${#folders[@]} -eq 0 ]; then
  echo "check-seam: no product folder in $root" >&2
  exit 2
fi

findings=$(
  find "${folders[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' \) \
    -print0 | sort -z | xargs -0 -r awk '
      /^[ \t]*#[ \t]*include[ \t]*[<"]/ {
        path = $0
        sub(/^[ \t]*#[ \t]*include[ \t]*[<"]/, "", path)
        sub(/[>"].*$/, "", path)
        if (path ~ /(^|\/)sim\//) print FILENAME ":" FNR ": includes the machine'"'"'s " path
        next
      }
      {
        code = $0
        sub(/\/\/.*$/, "", code)
        if (code ~ /(^|[^A-Za-z0-9_])(sim|simdev)::/ || code ~ /namespace[ \t]+(sim|simdev)([^A-Za-z0-9_]|$)/ ||
            code ~ /(^|[^A-Za-z0-9_])sim_[A-Za-z]/)
          print FILENAME ":" FNR ": names the machine in: " $0
      }'
)
if [ -n "$findings" ]; then
  echo "$findings" >&2
  echo "check-seam: $(wc -l <<<"$findings") product source line(s) reach the simulated machine's own API;" \
       "product code sees only the Windows-shaped headers (sim/include)" >&2
  exit 1
fi
