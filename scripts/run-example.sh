#!/usr/bin/env bash
# Builds wvunek and runs it on the bundled example data with the bundled installation data.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" "$top/build" >/dev/null
export WVUNEK="$top"
"$top/build/wvunek" -mtzin "$top/examples/example.mtz" -f FP -sigf SIGFP -mode vunek \
  -psout "$top/build/example.eps" || true  # every run ends with status 1
