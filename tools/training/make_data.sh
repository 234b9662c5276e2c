#!/usr/bin/env bash
# Makes the installation's data files from the deposited structures in ../shared/data:
# data/fiber_11bp.pdb, the three SVM models, data/vunek3_paths/*, the training picture and
# examples/example.mtz, and writes the numbers that data/README.md reports.
#   bash tools/training/make_data.sh
# Environment: WVUNEK_SHARED_DATA (default ../shared/data beside the checkout),
# WVUNEK_TRAINING_WORK (scratch, default build/training), WVUNEK_TRAINING_JOBS (default 6).
# Every random choice comes from a fixed seed, so the outputs are the same on every run.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
shared=${WVUNEK_SHARED_DATA:-$(cd "$top/.." && pwd)/shared/data}
work=${WVUNEK_TRAINING_WORK:-$top/build/training}
jobs=${WVUNEK_TRAINING_JOBS:-6}
manifest=$shared/structures/manifest.tsv
[ -f "$manifest" ] || { echo "no $manifest" >&2; exit 1; }

bash "$top/scripts/setup.sh" "$top/build" >/dev/null
bin=$top/build/tools/training
export WVUNEK=$top  # the covering file of the feature extraction
export LC_ALL=C
rm -rf "$work"
mkdir -p "$work/coords" "$work/mtz" "$work/lists" "$top/data/vunek3_paths" "$top/examples"

# Poorer resolution limits added to each entry's own; entries without one start at 2.5 A.
extra_limits="2.5 3.0 3.3"
# Noise variants per resolution limit: more for the classes with few entries.
variants_of() {
  case $1 in
    protein) echo 1 ;; protein_dna) echo 2 ;; rna) echo 3 ;; dna | protein_rna) echo 6 ;;
  esac
}
seed_of() { printf '%s' "$1" | cksum | cut -d' ' -f1; }
limits_of() {
  local own=${1:-2.5} out=$1
  for d in $extra_limits; do
    awk -v d="$d" -v r="$own" 'BEGIN { exit !(d > r + 0.05) }' && out="$out $d"
  done
  echo ${out:-2.5}
}

echo "== fibre search model"
"$bin/wvunek_make_fiber_model" "$top/data/fiber_11bp.pdb"

echo "== amplitudes of the deposited structures"
tail -n +2 "$manifest" | while IFS=$'\t' read -r id class _ _ _ _ _ _ _ _ _ _ res _; do
  file=$(ls "$shared/structures/$id".*.gz)
  ext=${file%.gz}; ext=${ext##*.}
  echo "$id $ext $(seed_of "$id") $(variants_of "$class") $(limits_of "$res")"
done > "$work/real_jobs.txt"
simulate_real() {
  local id=$1 ext=$2 seed=$3 variants=$4; shift 4
  zcat "$shared/structures/$id.$ext.gz" > "$work/coords/$id.$ext"
  "$bin/wvunek_simulate_amplitudes" "$work/coords/$id.$ext" "$work/mtz/$id" "$seed" \
    "$variants" "$@" > "$work/lists/$id.txt"
  rm "$work/coords/$id.$ext"
}
export -f simulate_real
export shared work bin
xargs -P "$jobs" -L 1 bash -c 'simulate_real "$@"' _ < "$work/real_jobs.txt"

echo "== simulated B-DNA crystals in the cells of the dna entries"
awk -F'\t' 'NR > 1 && $2 == "dna" { print $1 "\t" $6 "\t" $7 "\t" $8 "\t" $9 "\t" $10 "\t" $11 "\t" $12 }' \
  "$manifest" | while IFS=$'\t' read -r id sg a b c al be ga; do
  for axis in 0 1 2; do
    for placement in 0 1; do
      echo "$id|$sg|$a $b $c $al $be $ga|$axis|$(seed_of "$id-$axis-$placement")|sim_${id}_a${axis}_p${placement}"
    done
  done
done > "$work/sim_jobs.txt"
simulate_dna() {
  IFS='|' read -r id sg cell axis seed name <<< "$1"
  # shellcheck disable=SC2086 # the cell is six words
  "$bin/wvunek_simulate_dna_crystal" "$sg" $cell "$axis" "$seed" 2 "$work/mtz/$name" \
    2.0 2.5 3.0 > "$work/lists/$name.txt"
}
export -f simulate_dna
tr '\n' '\0' < "$work/sim_jobs.txt" | xargs -0 -P "$jobs" -n 1 bash -c 'simulate_dna "$1"' _

echo "== features, computed by the project's own library"
cat "$work/lists/"*.txt | sort > "$work/all_mtz.txt"
split -n "r/$jobs" -d "$work/all_mtz.txt" "$work/chunk_"
for chunk in "$work"/chunk_*; do
  "$bin/wvunek_extract_features" "$chunk.tsv" < "$chunk" > /dev/null &
done
wait
cat "$work"/chunk_*.tsv | sort > "$work/features.tsv"

echo "== training sets"
# features.tsv: path, DNA-mode cell root and maximum, RNA-mode cell root and maximum.
# The entry of a data set is its file name up to the first "_" (simulated: the dna entry
# whose cell it uses); the class comes from the manifest.
awk -F'\t' -v work="$work" '
  FNR == NR { if (FNR > 1) class[$1] = $2; next }
  {
    name = $1; sub(".*/", "", name)
    origin = "real"
    if (name ~ /^sim_/) { origin = "simulated"; sub(/^sim_/, "", name) }
    entry = name; sub(/_.*/, "", entry)
    c = class[entry]; if (origin == "simulated") c = "dna"
    dna = (c == "protein_dna") ? 1 : (c == "dna") ? 2 : (c == "protein") ? 3 : 0
    rna = (c == "protein_rna") ? 1 : (c == "rna") ? 2 : (c == "protein") ? 3 : 0
    if (dna && $2 != "nan") print entry "\t" dna "\t" origin "\t" $2 "\t" $3 > (work "/train_vunek.tsv")
    if (rna && $4 != "nan") print entry "\t" rna "\t" origin "\t" $4 "\t" $5 > (work "/train_wunek.tsv")
  }' "$manifest" "$work/features.tsv"
for mode in vunek wunek; do
  { printf 'entry\tlabel\torigin\toneovercrVol\tmax_average\n'; sort "$work/train_$mode.tsv"; } \
    > "$work/training_$mode.tsv"
done
# The Phaser model: every DNA-mode data set at gains from -200 to 400.
{
  printf 'entry\tlabel\torigin\toneovercrVol\tmax_average\tllg\n'
  tail -n +2 "$work/training_vunek.tsv" | while IFS=$'\t' read -r line; do
    for llg in -200 -100 0 100 200 300 400; do printf '%s\t%s\n' "$line" "$llg"; done
  done
} > "$work/training_vunekphaser.tsv"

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
"$bin/wvunek_simulate_dna_crystal" "P 21 21 21" 26.0 41.0 67.6 90 90 90 2 4 1 "$work/example" 2.8 > /dev/null
cp "$work/example_d2.80_v0.mtz" "$top/examples/example.mtz"

for mode in vunek wunek vunekphaser; do
  echo "-- $mode"; cat "$work/report_$mode.txt"
done | tee "$work/reports.txt"
