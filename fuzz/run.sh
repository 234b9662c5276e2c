#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for the given time, or only those named.
#   fuzz/run.sh [SECONDS_PER_TARGET [TARGET...]]   (default 60 s, every target)
# Corpora grow in build-fuzz/corpus/TARGET; inputs that crash, leak or hang are kept in
# build-fuzz/findings/TARGET. Ends with status 1 when any target found something.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build=$top/build-fuzz

# libFuzzer comes with clang's runtime libraries, a package of its own on Debian.
packages=(clang libclang-rt-14-dev cmake make libclipper-dev libccp4-dev libsvm-dev)
"$top/scripts/install-packages.sh" "${packages[@]}"

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWVUNEK_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j4 >/dev/null

# The installation's covering, region and curve files join the seeds.
"$build/fuzz/make_fuzz_seeds" "$build/seeds" "$top/data"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A leak counts as a finding like a crash: libccp4 leaks what it read of a header it gives up on.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TMPDIR=$scratch

found=0
printf '%-22s %12s %8s\n' target inputs findings
for seeds in "$build"/seeds/*/; do
  name=$(basename "$seeds")
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then
    continue
  fi
  target=$build/fuzz/fuzz_$name
  corpus=$build/corpus/$name
  findings=$build/findings/$name
  mkdir -p "$corpus" "$findings"
  log=$build/fuzz_$name.log
  # The MTZ input's child allocates what a damaged header asks for; a malloc beyond the
  # fuzzer's limit there would be taken for a finding of the fuzzer's own process. The
  # step stops a child that hangs after 20 s and more, so a hang of this target is one that
  # outlasts a minute.
  limits=(-timeout=10)
  [ "$name" != mtz_input ] ||
    limits=(-timeout=60 -report_slow_units=60 -malloc_limit_mb=1048576)
  # Fork mode goes on after a finding, so the whole time is used; one input running longer
  # than the timeout counts as a hang.
  "$target" "$corpus" "$seeds" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -rss_limit_mb=4096 -max_len=65536 "${limits[@]}" \
    -artifact_prefix="$findings/" >"$log" 2>&1 || true
  runs=$(sed -n 's/^#\([0-9]*\): cov.*/\1/p' "$log" | tail -1)
  count=$(find "$findings" -type f | wc -l)
  printf '%-22s %12s %8s\n' "$name" "${runs:-?}" "$count"
  [ "$count" -eq 0 ] || found=1
done
[ "$found" -eq 0 ] || { echo "Findings kept in $build/findings (logs: $build/fuzz_*.log)"; exit 1; }
