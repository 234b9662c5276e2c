#!/usr/bin/env bash
# Makes the installation's data files from the deposited structures in ../shared/data:
# data/fiber_11bp.pdb, the three SVM models with their training ranges, data/vunek3_paths/*,
# the training picture and examples/example.mtz, and writes the numbers that data/README.md
# reports.
#   bash tools/training/make_data.sh
# Environment: WVUNEK_SHARED_DATA (default ../shared/data beside the checkout),
# WVUNEK_TRAINING_WORK (scratch, default build/training), WVUNEK_TRAINING_JOBS (default 6).
# Every random choice comes from a fixed seed, so the outputs are the same on every run.
set -euo pipefail
source "$(dirname "$0")/training_env.sh"
work=${WVUNEK_TRAINING_WORK:-$top/build/training}
[ -f "$manifest" ] || { echo "no $manifest" >&2; exit 1; }
bash "$top/scripts/setup.sh" "$top/build" >/dev/null
rm -rf "$work"
mkdir -p "$work/coords" "$work/mtz" "$work/lists" "$top/data/vunek3_paths" "$top/examples"

# The poorest high-resolution limit that gets a verdict (tools/training/resolution_study.sh
# measures where the classes stop separating); every model is trained up to it.
poorest_limit=3.4
# Poorer resolution limits added to each entry's own; entries without one start at 2.5 A,
# entries whose own limit is poorer than the accepted one are cut at it.
extra_limits="2.5 3.0 3.3 $poorest_limit"
# Noise variants per resolution limit: more for the classes with few entries.
variants_of() {
  case $1 in
    protein | protein_dna) echo 2 ;; rna) echo 3 ;; dna | protein_rna) echo 6 ;;
  esac
}
limits_of() {
  local own=${1:-2.5} out=$1
  if awk -v r="$own" -v p="$poorest_limit" 'BEGIN { exit !(r > p) }'; then
    echo "$poorest_limit"
    return
  fi
  for d in $extra_limits; do
    awk -v d="$d" -v r="$own" 'BEGIN { exit !(d > r + 0.05) }' && out="$out $d"
  done
  echo ${out:-2.5}
}

echo "== fibre search model"
"$bin/wvunek_make_fiber_model" "$top/data/fiber_11bp.pdb"

echo "== amplitudes of the deposited structures"
# awk keeps empty fields (a missing resolution) where read with IFS=tab would merge them.
awk -F'\t' 'NR > 1 { print $1 "\t" $2 "\t" ($13 == "" ? "-" : $13) }' "$manifest" |
  while read -r id class res; do
    [ "$res" = - ] && res=
    file=$(ls "$shared/structures/$id".*.gz)
    ext=${file%.gz}; ext=${ext##*.}
    echo "$id $ext $(seed_of "$id") $(variants_of "$class") $(limits_of "$res")"
  done > "$work/real_jobs.txt"
simulate_real() {
  local id=$1 ext=$2 seed=$3 variants=$4; shift 4
  zcat "$shared/structures/$id.$ext.gz" > "$work/coords/$id.$ext"
  "$bin/wvunek_simulate_amplitudes" "$work/coords/$id.$ext" "$work/mtz/$id" "$seed" \
    "$variants" "$@" > "$work/lists/$id.txt" 2> "$work/lists/$id.err" || true
  rm "$work/coords/$id.$ext"
}
export -f simulate_real
export shared work bin
xargs -P "$jobs" -L 1 bash -c 'simulate_real "$@"' _ < "$work/real_jobs.txt"

echo "== simulated duplex crystals"
# B-DNA ("sim_") in the cells of the dna entries (along each axis, two placements each),
# A-form RNA ("simr_", from the pairs of the 1RNA duplex) in the cells of the rna entries
# (along one axis each, in turn), both in small oligonucleotide-like cells ("small1" ...)
# and in large cells ("large1" ...) along each axis, so that every cell size of the window
# has nucleic acid with strong stacking. One noise variant each: the simulated crystals
# stay fewer than the real nucleic-acid data sets, whose share of the training data is the
# models' prior.
zcat "$shared/structures/1RNA.cif.gz" > "$work/rna_template.cif"
small_cells=(
  "P 21 21 21|26.0 34.0 81.0 90 90 90" "P 21 21 21|30.0 30.5 101.0 90 90 90"
  "P 21 21 21|22.0 45.0 70.0 90 90 90" "P 1 21 1|30.0 40.0 55.0 90 100 90"
  "C 1 2 1|60.0 25.0 40.0 90 110 90" "P 32 2 1|40.0 40.0 70.0 90 90 120"
  "P 1|25.0 30.0 45.0 80 85 95" "P 43 21 2|35.0 35.0 90.0 90 90 90"
  "P 21 21 21|32.0 50.0 110.0 90 90 90" "P 61 2 2|38.0 38.0 120.0 90 90 120"
  "P 1|20.0 21.0 24.0 90 90 90" "P 1|21.0 22.0 27.0 85 95 90" "P 1 21 1|21.0 23.0 30.0 90 95 90"
  "P 21 21 21|24.0 28.0 44.0 90 90 90" "P 21 21 21|23.0 27.0 38.0 90 90 90"
  "P 1 21 1|22.0 26.0 33.0 90 100 90" "P 1|19.5 20.0 21.8 90 90 90"
)
# From the largest cells of the window (1/cuberoot(V) 0.0029) to those of the complexes;
# no data to 2.0 A, to keep the maps of these cells small.
large_cells=(
  "P 61 2 2|300.0 300.0 555.0 90 90 120" "P 21 21 21|200.0 220.0 250.0 90 90 90"
  "P 43 21 2|160.0 160.0 190.0 90 90 90" "C 1 2 1|180.0 110.0 130.0 90 105 90"
  "P 32 2 1|110.0 110.0 140.0 90 90 120" "P 21 21 21|80.0 95.0 130.0 90 90 90"
  "P 1 21 1|70.0 85.0 110.0 90 100 90" "P 21 21 21|60.0 75.0 100.0 90 90 90"
  "P 21 21 21|55.0 62.0 90.0 90 90 90"
)
small_limits="2.0 3.0 $poorest_limit" large_limits="3.0 $poorest_limit"
rna_entries=0
{
  awk -F'\t' -v limits="$small_limits" 'NR > 1 && ($2 == "dna" || $2 == "rna") {
    print $1 "|" $2 "|" $6 "|" $7 " " $8 " " $9 " " $10 " " $11 " " $12 "|" limits }' "$manifest"
  for k in "${!small_cells[@]}"; do
    echo "small$((k + 1))|dna|${small_cells[$k]}|$small_limits"
    echo "small$((k + 1))|rna|${small_cells[$k]}|$small_limits"
  done
  for k in "${!large_cells[@]}"; do
    echo "large$((k + 1))|dna|${large_cells[$k]}|$large_limits"
    echo "large$((k + 1))|rna|${large_cells[$k]}|$large_limits"
  done
} | while IFS='|' read -r id class sg cell limits; do
  axes="0 1 2" placements=0
  case $id-$class in
    small* | large*) ;;
    *-dna) placements="0 1" ;;
    *) axes=$((rna_entries++ % 3)) ;;
  esac
  for axis in $axes; do
    for placement in $placements; do
      echo "$id|$class|$sg|$cell|$axis|$(seed_of "$id-$class-$axis-$placement")|$placement|$limits"
    done
  done
done > "$work/sim_jobs.txt"
simulate_duplexes() {
  IFS='|' read -r id class sg cell axis seed placement limits <<< "$1"
  local form=bdna name=sim_${id}_a${axis}_p$placement
  [ "$class" = rna ] && form=arna=$work/rna_template.cif name=simr_${id}_a${axis}_p$placement
  # shellcheck disable=SC2086 # the cell and the limits are words
  "$bin/wvunek_simulate_duplex_crystal" "$form" "$sg" $cell "$axis" "$seed" 1 "$work/mtz/$name" \
    $limits > "$work/lists/$name.txt" 2> "$work/lists/$name.err"
}
export -f simulate_duplexes
tr '\n' '\0' < "$work/sim_jobs.txt" | xargs -0 -P "$jobs" -n 1 bash -c 'simulate_duplexes "$1"' _
sort -u "$work"/lists/simr_*.err > "$work/rna_template.txt"

echo "== entries used and left out"
for id in $(awk -F'\t' 'NR > 1 { print $1 }' "$manifest"); do
  if [ -s "$work/lists/$id.txt" ]; then
    echo "$id	used	$(wc -l < "$work/lists/$id.txt") data sets"
  else
    echo "$id	left out	$(head -n 1 "$work/lists/$id.err")"
  fi
done > "$work/entries.tsv"

echo "== features, computed by the project's own library"
extract_features_of_lists

echo "== training sets"
# features.tsv: path, resolution limit, DNA-mode cell root and maximum, RNA-mode cell root
# and maximum. The entry of a data set is its file name up to the first "_" (simulated: the
# entry or small cell whose cell it uses); the class comes from the manifest. Simulated
# B-DNA crystals are nucleic acid only in DNA mode, and those of the small and large cells
# also in RNA mode, so that strong stacking is never taken for protein; simulated RNA crystals
# count in RNA mode only. A data set that a
# run stops on ("nan") or whose features are not finite is left out and listed.
awk -F'\t' -v work="$work" '
  function finite(v) { return v ~ /^-?[0-9]/ }
  FNR == NR { if (FNR > 1) class[$1] = $2; next }
  {
    name = $1; sub(".*/", "", name)
    origin = "real"
    if (sub(/^sim_/, "", name)) { origin = "simulated"; c = "dna" }
    else if (sub(/^simr_/, "", name)) { origin = "simulated"; c = "rna" }
    entry = name; sub(/_.*/, "", entry)
    if (origin == "real") c = class[entry]
    dna = (c == "protein_dna") ? 1 : (c == "dna") ? 2 : (c == "protein") ? 3 : 0
    strong_stack = c == "dna" && origin == "simulated" && entry ~ /^(small|large)/
    rna = (c == "protein_rna") ? 1 : (c == "rna" || strong_stack) ? 2 : (c == "protein") ? 3 : 0
    if (dna && finite($3) && finite($4))
      print entry "\t" dna "\t" origin "\t" $2 "\t" $3 "\t" $4 > (work "/train_vunek.tsv")
    else if (dna) print $1 "\tDNA mode\t" $3 "\t" $4 > (work "/dropped.tsv")
    if (rna && finite($5) && finite($6))
      print entry "\t" rna "\t" origin "\t" $2 "\t" $5 "\t" $6 > (work "/train_wunek.tsv")
    else if (rna) print $1 "\tRNA mode\t" $5 "\t" $6 > (work "/dropped.tsv")
  }' "$manifest" "$work/features.tsv"
touch "$work/dropped.tsv"
# A stronger stacking peak than a nucleic-acid data set has makes it no less nucleic acid:
# each one above the proteins' band is repeated with its strongest mean 1.5 to 10 times as
# high (no higher than the strongest of all), as a simulated data set of its entry, so that
# the models keep their verdict where the data thin out instead of falling back to their
# prior. Complexes are not raised: a peak far above theirs means more nucleic acid, and
# raised complexes piled at the window's top pulled the nucleic acid's probability down
# across it.
raise_stacking() {
  awk -F'\t' 'BEGIN { OFS = "\t"; n = split("1.5 2.5 4 6 10", factor, " ") }
    { print; line[NR] = $0; if ($6 > top) top = $6 }
    END {
      for (i = 1; i <= NR; i++) {
        split(line[i], f, "\t")
        if (f[2] != 2 || f[6] < 2.5) continue
        for (k = 1; k <= n; k++) {
          raised = f[6] * factor[k]
          if (raised > top) raised = top
          print f[1], f[2], "simulated", f[4], f[5], raised
        }
      }
    }' "$1"
}
header='entry\tlabel\torigin\tresolution\toneovercrVol\tmax_average'
for mode in vunek wunek; do
  { printf "%b\\n" "$header"; raise_stacking "$work/train_$mode.tsv" | sort; } \
    > "$work/training_$mode.tsv"
done
# The Phaser model: every DNA-mode data set at gains from -200 to 400.
phaser_gains="-200 -100 0 100 200 300 400"
{
  printf "%b\\tllg\\n" "$header"
  tail -n +2 "$work/training_vunek.tsv" | while IFS=$'\t' read -r line; do
    for llg in $phaser_gains; do printf '%s\t%s\n' "$line" "$llg"; done
  done
} > "$work/training_vunekphaser.tsv"

echo "== training ranges"
# Per model the range of each feature over its training data sets. The bounds are widened
# by a few parts in a million so that, printed to six digits, they still hold every
# training value.
ranges_of() {
  awk -F'\t' -v model="$1" '
    function outward(v, up) { return v + (up ? 1 : -1) * 5e-6 * (v < 0 ? -v : v) }
    NR > 1 {
      for (k = 4; k <= NF; k++) {
        if (NR == 2 || $k < lo[k]) lo[k] = $k
        if (NR == 2 || $k > hi[k]) hi[k] = $k
      }
    }
    END {
      split("- - - resolution oneovercrtvol max_average phaser_llg", name, " ")
      for (k = 4; k <= 7; k++)
        if (k in lo)
          printf "%-23s %-16s %-12.6g %.6g\n", model, name[k], outward(lo[k], 0), outward(hi[k], 1)
    }' "$2"
}
{
  echo "# The range of every feature over the data sets that each model was trained on"
  echo "# (written by tools/training/make_data.sh). Resolution: high-resolution limit in A;"
  echo "# oneovercrtvol: 1/cuberoot(cell volume) in 1/A; max_average: the strongest mean E^2;"
  echo "# phaser_llg: the Phaser gain."
  echo "# model file            feature          min          max"
  ranges_of vunek_model.dat "$work/training_vunek.tsv"
  ranges_of wunek_model.dat "$work/training_wunek.tsv"
  ranges_of vunekphaser_model.dat "$work/training_vunekphaser.tsv"
} > "$top/data/training_ranges.dat"

echo "== models"
export OMP_NUM_THREADS=1
"$bin/wvunek_train_svm" "$work/training_vunek.tsv" "$top/data/vunek_model.dat" "$work/report_vunek.txt"
"$bin/wvunek_train_svm" "$work/training_wunek.tsv" "$top/data/wunek_model.dat" "$work/report_wunek.txt"
read -r _ c _ gamma < <(grep '^C ' "$work/report_vunek.txt")
"$bin/wvunek_train_svm" "$work/training_vunekphaser.tsv" "$top/data/vunekphaser_model.dat" \
  "$work/report_vunekphaser.txt" "$c" "$gamma"

echo "== region and curve files"
"$bin/wvunek_trace_regions" "$top/data/vunek_model.dat" vunek "$top/data/vunek3_paths"
"$bin/wvunek_trace_regions" "$top/data/wunek_model.dat" wunek "$top/data/vunek3_paths"

echo "== picture of the training data"
"$bin/wvunek_plot_training" "$top/data" "$work/training_vunek.tsv" "$work/training_wunek.tsv" \
  "$work/training_features.eps"
gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=png16m -r110 -dTextAlphaBits=4 \
  -dGraphicsAlphaBits=4 -sOutputFile="$top/data/training_features.png" "$work/training_features.eps"

echo "== example data set"
# A crystal of the project's own duplexes, stacked along c in an oligonucleotide-like cell.
"$bin/wvunek_simulate_duplex_crystal" bdna "P 21 21 21" 26.0 41.0 67.6 90 90 90 2 4 1 \
  "$work/example" 2.8 > /dev/null
cp "$work/example_d2.80_v0.mtz" "$top/examples/example.mtz"

for mode in vunek wunek vunekphaser; do
  echo "-- $mode"; cat "$work/report_$mode.txt"
done | tee "$work/reports.txt"
echo "-- entries left out"; grep 'left out' "$work/entries.tsv" || true
echo "-- data sets left out"; cat "$work/dropped.tsv"
echo "-- $(cat "$work/rna_template.txt")"
echo "-- $SECONDS s"
