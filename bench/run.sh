#!/usr/bin/env bash
# Benchmark: times the full text run of wvunek against the floor (reading the MTZ file
# through Clipper and computing E values, bench/floor.cpp) on inputs that it generates,
# alternating the two, and prints per case the medians of wall time, their ratio, the
# medians of peak memory (/usr/bin/time) and their ratio, the ratio of the medians of
# processor time, the median times of the reading step in process and in its child
# process, and the median time of each step of the full run (timed in process).
#   bash bench/run.sh [runs]      (default 5 runs of each per case)
# Builds into build-bench/ and keeps the generated inputs there between calls. The full run
# uses the project's data/ as its installation: it goes as far as those files allow, and
# its last line is shown.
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
  wvunek_bench_mtz_read wvunek_bench_step_timing > /dev/null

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

# The installation root of the full runs: the project's data files.
root=$build/root
rm -rf "$root"
mkdir -p "$root/data"
[ -d "$top/data" ] && cp -r "$top/data/." "$root/data/"
have_covering=no
[ -s "$root/data/data_ico.dat" ] && have_covering=yes
have_model=no
[ -s "$root/data/vunek_model.dat" ] && have_model=yes

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Runs a command once; prints its wall time in seconds, its peak resident memory in MB and
# its processor time (user and system) in seconds, which a shared machine's load disturbs
# less than the wall time.
measure() {
  local t0=$EPOCHREALTIME
  /usr/bin/time -f "%M %U %S" -o "$tmp/mem" "$@" > "$tmp/out" 2> "$tmp/err" || true
  local t1=$EPOCHREALTIME
  tail -n 1 "$tmp/mem" | awk -v t0="$t0" -v t1="$t1" \
    '{ printf "%.4f %.1f %.2f\n", t1 - t0, $1 / 1024, $2 + $3 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

full_run() {
  measure env WVUNEK="$1" "$build/wvunek" -mtzin "$2" -f FP -sigf SIGFP -mode vunek
}

echo "wvunek benchmark: $runs alternating runs per case; times are medians of wall time"
echo "threads: ${WVUNEK_THREADS:-default} (of $(nproc) cores); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "covering file: $have_covering; DNA model: $have_model"
printf "%-14s %9s %9s %9s %7s %9s %9s %9s %7s %9s %9s\n" case reflections floor_s full_s \
  ratio floor_MB full_MB mem_ratio cpu_ratio read_s child_s
for c in "${cases[@]}"; do
  IFS='|' read -r name sg cell res <<< "$c"
  mtz=$inputs/$name.mtz
  : > "$tmp/floor"; : > "$tmp/full"; : > "$tmp/read"; : > "$tmp/steps"
  for ((i = 0; i < runs; ++i)); do
    measure "$build/bench/wvunek_floor" "$mtz" FP SIGFP >> "$tmp/floor"
    reflections=$(awk '{ print $1 }' "$tmp/out")
    full_run "$root" "$mtz" >> "$tmp/full"
    cp "$tmp/out" "$tmp/full_log"
    "$build/bench/wvunek_bench_mtz_read" "$mtz" FP SIGFP >> "$tmp/read"
    WVUNEK=$root "$build/bench/wvunek_bench_step_timing" "$mtz" >> "$tmp/steps" 2> /dev/null || true
  done
  floor_s=$(awk '{ print $1 }' "$tmp/floor" | median)
  full_s=$(awk '{ print $1 }' "$tmp/full" | median)
  read_s=$(awk '{ print $1 }' "$tmp/read" | median)
  child_s=$(awk '{ print $2 }' "$tmp/read" | median)
  floor_mb=$(awk '{ print $2 }' "$tmp/floor" | median)
  full_mb=$(awk '{ print $2 }' "$tmp/full" | median)
  floor_cpu=$(awk '{ print $3 }' "$tmp/floor" | median)
  full_cpu=$(awk '{ print $3 }' "$tmp/full" | median)
  awk -v name="$name" -v n="$reflections" -v fl="$floor_s" -v fu="$full_s" -v fm="$floor_mb" \
    -v um="$full_mb" -v fc="$floor_cpu" -v uc="$full_cpu" -v rd="$read_s" -v ch="$child_s" \
    'BEGIN { printf "%-14s %9d %9.3f %9.3f %7.2f %9.1f %9.1f %9.2f %7.2f %9.3f %9.3f\n",
             name, n, fl, fu, fu / fl, fm, um, um / fm, uc / fc, rd, ch }'
  # the steps of the full run, each timed in process: medians over the runs
  steps=""
  for step in read anisotropy E_values P1_copy covering discs classification; do
    steps="$steps $step $(awk -v s="$step" '$1 == s { print $2 }' "$tmp/steps" | median)"
  done
  echo "    steps (s):$steps"
  echo "    disc ms/direction: $(awk '$1 == "directions" { print $4 }' "$tmp/steps" | median)" \
    "($(awk '$1 == "directions" { print $2; exit }' "$tmp/steps") directions)"
  last=$(grep -v '^ *$' "$tmp/full_log" | tail -n 1)
  echo "    full run ends with: $last"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
