#!/usr/bin/env bash
# Installs what the build needs on a Debian machine and builds wvunek.
#   scripts/setup.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
shift || true

# The tests write MTZ files with gemmi and cctbx as well, through Debian's /usr/bin/python3.
packages=(g++ cmake make libgtest-dev libclipper-dev libccp4-dev libsvm-dev ghostscript lmodern
          python3-gemmi python3-cctbx python3-numpy)
"$top/scripts/install-packages.sh" "${packages[@]}"

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
