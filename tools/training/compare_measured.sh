#!/usr/bin/env bash
# Measured data against the simulation: every measured file of ../shared/data/measured
# that comes with its model is simulated from that model as the training simulates (its own
# resolution limit, 8 noise variants), and its features are set beside the range of the
# variants'. Then every measured file is run through the built wvunek in both modes.
#   bash tools/training/compare_measured.sh
# Environment as make_data.sh; scratch in build/measured. Prints two tables.
set -euo pipefail
source "$(dirname "$0")/training_env.sh"
work=${WVUNEK_MEASURED_WORK:-$top/build/measured}
measured=$shared/measured
variants=8
bash "$top/scripts/setup.sh" "$top/build" >/dev/null
rm -rf "$work"
mkdir -p "$work"

# manifest.tsv: file, source, class, F label, SIGF label, resolution range, ...
tail -n +2 "$measured/manifest.tsv" | awk -F'\t' '{ split($6, r, "-"); print $1, $3, $4, $5, r[1] }' \
  > "$work/files.txt"

echo "file       class    mode   d_min  1/cbrt(V)  measured E^2  simulated E^2 (min..max of $variants)  within"
while read -r file class f sigf dmin; do
  id=${file%.mtz}
  model=$(ls "$measured/$id".pdb.gz "$measured/$id".cif.gz 2> /dev/null | head -n 1 || true)
  [ -n "$model" ] || continue
  ext=${model%.gz}; ext=${ext##*.}
  zcat "$model" > "$work/$id.$ext"
  seed=$(printf '%s' "measured-$id" | cksum | cut -d' ' -f1)
  "$bin/wvunek_simulate_amplitudes" "$work/$id.$ext" "$work/sim_$id" "$seed" "$variants" "$dmin" \
    > "$work/sim_$id.txt"
  "$bin/wvunek_extract_features" "$work/sim_$id.tsv" < "$work/sim_$id.txt" > /dev/null
  echo "$measured/$file" | "$bin/wvunek_extract_features" "$work/$id.tsv" "$f" "$sigf" > /dev/null
  # Columns: path, d_min, DNA-mode cell root and maximum, RNA-mode cell root and maximum.
  for mode in vunek wunek; do
    column=4; [ "$mode" = wunek ] && column=6
    [ "$class" = rna ] && [ "$mode" = vunek ] && continue
    awk -F'\t' -v c="$column" -v file="$file" -v class="$class" -v mode="$mode" '
      FNR == NR { v = $c + 0; if (n++ == 0 || v < lo) lo = v; if (n == 1 || v > hi) hi = v; next }
      { e = $c + 0
        printf "%-10s %-8s %-6s %5.2f  %.4f     %6.2f        %6.2f .. %-6.2f                  %s\n",
               file, class, mode, $2, $(c - 1), e, lo, hi, (e >= lo && e <= hi) ? "yes" : "no" }' \
      "$work/sim_$id.tsv" "$work/$id.tsv"
  done
done < "$work/files.txt"

echo
echo "file       mode   features (E^2, 1/cbrt(V))   verdict; probabilities complex, nucleic acid, protein"
while read -r file class f sigf dmin; do
  for mode in vunek wunek; do
    "$top/build/wvunek" -mtzin "$measured/$file" -f "$f" -sigf "$sigf" -mode "$mode" \
      > "$work/${file%.mtz}_$mode.log" 2>&1 || true
    awk -v file="$file" -v mode="$mode" '
      /The strongest average E\^2/ { e2 = $NF }
      /1\/cuberoot\(UC volume\)/ { cell = $NF }
      /says:/ { getline; verdict = ""; reading = 1; next }
      reading && /^ *$/ { reading = 0 }
      reading { line = $0; sub(/^ +/, "", line); verdict = verdict (verdict == "" ? "" : " ") line }
      /^    complex / { pc = $NF } /^    (DNA|RNA) only/ { pn = $NF } /^    protein / { pp = $NF }
      /^ERROR|^SVM classification error/ { verdict = $0 }
      END { printf "%-10s %-6s %8s %8s   %s %s %s %s\n", file, mode, e2, cell, verdict, pc, pn, pp }' \
      "$work/${file%.mtz}_$mode.log"
  done
done < "$work/files.txt"
