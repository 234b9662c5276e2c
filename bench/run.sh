#!/usr/bin/env bash
# Benchmark: times the full text run of wvunek against the floor (reading the MTZ file
# through Clipper and computing E values) on generated inputs, alternating the two.
#   bash bench/run.sh [runs]      (default 5 runs of each per case)
# Builds into build-bench/ and keeps the generated inputs there between calls.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
build=$top/build-bench
inputs=$build/inputs

if [ ! -x /usr/bin/time ]; then
  apt-get update -qq && apt-get install -y -qq time > /dev/null
fi
cmake -S "$top" -B "$build" -DWVUNEK_BENCH=ON -DBUILD_TESTING=OFF > /dev/null
cmake --build "$build" -j4 --target wvunek wvunek_floor wvunek_bench_inputs \
  wvunek_bench_mtz_check > /dev/null

# name, space group, cell, resolution
cases=(
  "p212121_250|P 21 21 21|250 250 250 90 90 90|2.0"
  "p1_150|P 1|150 155 165 80 85 95|2.0"
  "p212121_70|P 21 21 21|60 70 80 90 90 90|2.0"
)
mkdir -p "$inputs"
for c in "${cases[@]}"; do
  IFS='|' read -r name sg cell res <<< "$c"
  [ -s "$inputs/$name.mtz" ] || "$build/bench/wvunek_bench_inputs" "$inputs/$name.mtz" "$sg" $cell "$res"
done

# Installation roots: the project's data files, and the same with a covering of no
# direction, whose difference gives the cost of the disc averaging.
root=$build/root
root_nodirs=$build/root_nodirs
rm -rf "$root" "$root_nodirs"
mkdir -p "$root/data" "$root_nodirs/data"
[ -d "$top/data" ] && cp -r "$top/data/." "$root/data/"
echo "no directions" > "$root_nodirs/data/data_ico.dat"
have_covering=no
[ -s "$root/data/data_ico.dat" ] && have_covering=yes
have_model=no
[ -s "$root/data/vunek_model.dat" ] && have_model=yes

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Runs a command once; prints its wall time in seconds and its peak resident memory in MB.
measure() {
  local t0=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$tmp/mem" "$@" > "$tmp/out" 2> "$tmp/err" || true
  local t1=$EPOCHREALTIME
  awk -v t0="$t0" -v t1="$t1" -v kb="$(tail -n 1 "$tmp/mem")" \
    'BEGIN { printf "%.4f %.1f\n", t1 - t0, kb / 1024 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

full_run() {
  measure env WVUNEK="$1" "$build/wvunek" -mtzin "$2" -f FP -sigf SIGFP -mode vunek
}

echo "wvunek benchmark: $runs alternating runs per case; times are medians of wall time"
echo "covering file: $have_covering; DNA model: $have_model"
printf "%-14s %9s %9s %9s %7s %9s %9s %9s %10s %12s\n" case reflections floor_s full_s \
  ratio floor_MB full_MB mem_ratio check_s ms/direction
for c in "${cases[@]}"; do
  IFS='|' read -r name sg cell res <<< "$c"
  mtz=$inputs/$name.mtz
  : > "$tmp/floor"; : > "$tmp/full"; : > "$tmp/nodirs"; : > "$tmp/check"
  for ((i = 0; i < runs; ++i)); do
    measure "$build/bench/wvunek_floor" "$mtz" FP SIGFP >> "$tmp/floor"
    reflections=$(awk '{ print $1 }' "$tmp/out")
    full_run "$root" "$mtz" >> "$tmp/full"
    cp "$tmp/out" "$tmp/full_log"
    full_run "$root_nodirs" "$mtz" >> "$tmp/nodirs"
    measure "$build/bench/wvunek_bench_mtz_check" "$mtz" >> "$tmp/check"
  done
  floor_s=$(awk '{ print $1 }' "$tmp/floor" | median)
  full_s=$(awk '{ print $1 }' "$tmp/full" | median)
  nodirs_s=$(awk '{ print $1 }' "$tmp/nodirs" | median)
  check_s=$(awk '{ print $1 }' "$tmp/check" | median)
  floor_mb=$(awk '{ print $2 }' "$tmp/floor" | median)
  full_mb=$(awk '{ print $2 }' "$tmp/full" | median)
  directions=$(sed -n 's/.* will calculate *\([0-9]*\) average intensities.*/\1/p' "$tmp/full_log")
  per_direction=n/a
  if [ -n "$directions" ] && [ "$directions" -gt 0 ]; then
    per_direction=$(awk -v a="$full_s" -v b="$nodirs_s" -v n="$directions" \
      'BEGIN { printf "%.3f", 1000 * (a - b) / n }')
  fi
  awk -v name="$name" -v n="$reflections" -v fl="$floor_s" -v fu="$full_s" -v fm="$floor_mb" \
    -v um="$full_mb" -v ck="$check_s" -v pd="$per_direction" -v nd="${directions:-0}" \
    'BEGIN { printf "%-14s %9d %9.3f %9.3f %7.2f %9.1f %9.1f %9.2f %10.3f %12s\n",
             name, n, fl, fu, fu / fl, fm, um, um / fm, ck, pd " (" nd ")" }'
  last=$(grep -v '^ *$' "$tmp/full_log" | tail -n 1)
  echo "    full run ends with: $last"
done
