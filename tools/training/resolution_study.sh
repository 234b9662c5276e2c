#!/usr/bin/env bash
# How far the stacking signal survives a poor resolution limit: every deposited entry (one
# noise variant; two for the other classes) and simulated duplex crystals cut at
# 3.2 to 3.8 A, their features computed as a run computes them, and per mode and limit how
# well the strongest mean E^2 tells the classes apart (the area under the ROC curve: the
# chance that a nucleic-acid or complex data set has a larger value than a protein one).
#   bash tools/training/resolution_study.sh
# Environment as make_data.sh; scratch in build/resolution_study. Prints one line per mode
# and limit.
set -euo pipefail
source "$(dirname "$0")/training_env.sh"
work=${WVUNEK_STUDY_WORK:-$top/build/resolution_study}
[ -f "$manifest" ] || { echo "no $manifest" >&2; exit 1; }
bash "$top/scripts/setup.sh" "$top/build" >/dev/null
rm -rf "$work"
mkdir -p "$work/coords" "$work/mtz" "$work/lists"
limits="3.2 3.3 3.4 3.5 3.6 3.7 3.8"

awk -F'\t' 'NR > 1 { print $1 "\t" $2 }' "$manifest" | while read -r id class; do
  file=$(ls "$shared/structures/$id".*.gz)
  ext=${file%.gz}; ext=${ext##*.}
  variants=1; [ "$class" = protein ] || variants=2
  echo "$id $ext $(seed_of "study-$id") $variants"
done > "$work/real_jobs.txt"
simulate_real() {
  zcat "$shared/structures/$1.$2.gz" > "$work/coords/$1.$2"
  # shellcheck disable=SC2086 # the limits are words
  "$bin/wvunek_simulate_amplitudes" "$work/coords/$1.$2" "$work/mtz/$1" "$3" "$4" $limits \
    > "$work/lists/$1.txt" 2> /dev/null || true
  rm "$work/coords/$1.$2"
}
export -f simulate_real
export shared work bin limits
xargs -P "$jobs" -L 1 bash -c 'simulate_real "$@"' _ < "$work/real_jobs.txt"

# Simulated duplex crystals in the cells of the dna entries (B-DNA, "sim_") and of the rna
# entries (A-form RNA from the pairs of 1RNA, "simr_"), stacked along each axis.
zcat "$shared/structures/1RNA.cif.gz" > "$work/rna_template.cif"
awk -F'\t' 'NR > 1 && ($2 == "dna" || $2 == "rna") {
  print $1 "|" $2 "|" $6 "|" $7 " " $8 " " $9 " " $10 " " $11 " " $12 }' "$manifest" |
  while IFS='|' read -r id class sg cell; do
    for axis in 0 1 2; do echo "$id|$class|$sg|$cell|$axis|$(seed_of "study-$id-$axis")"; done
  done > "$work/sim_jobs.txt"
simulate_duplexes() {
  IFS='|' read -r id class sg cell axis seed <<< "$1"
  local form=bdna name=sim_${id}_a$axis
  [ "$class" = rna ] && form=arna=$work/rna_template.cif name=simr_${id}_a$axis
  # shellcheck disable=SC2086 # the cell and the limits are words
  "$bin/wvunek_simulate_duplex_crystal" "$form" "$sg" $cell "$axis" "$seed" 1 \
    "$work/mtz/$name" $limits > "$work/lists/$name.txt" 2> /dev/null
}
export -f simulate_duplexes
tr '\n' '\0' < "$work/sim_jobs.txt" | xargs -0 -P "$jobs" -n 1 bash -c 'simulate_duplexes "$1"' _

extract_features_of_lists

# Per data set: mode, nominal limit, class group (protein, complex, nucleic), strongest mean.
awk -F'\t' '
  FNR == NR { if (FNR > 1) class[$1] = $2; next }
  {
    name = $1; sub(".*/", "", name)
    limit = name; sub(/.*_d/, "", limit); sub(/_v.*/, "", limit)
    simulated_rna = sub(/^simr_/, "", name)
    simulated_dna = sub(/^sim_/, "", name)
    entry = name; sub(/_.*/, "", entry)
    c = simulated_dna ? "dna" : simulated_rna ? "rna" : class[entry]
    dna = c == "protein" ? "protein" : c == "protein_dna" ? "complex" : c == "dna" ? "nucleic" : ""
    rna = c == "protein" ? "protein" : c == "protein_rna" ? "complex" : c == "rna" ? "nucleic" : ""
    if (dna != "" && $4 != "nan") print "vunek", limit, dna, $4
    if (rna != "" && $6 != "nan") print "wunek", limit, rna, $6
  }' "$manifest" "$work/features.tsv" > "$work/values.txt"

echo "mode  limit  AUC(nucleic vs protein)  AUC(complex vs protein)  median E^2 protein complex nucleic"
awk '
  function auc(a, na, b, nb,   i, j, s) {
    s = 0
    for (i = 1; i <= na; i++) for (j = 1; j <= nb; j++) s += (a[i] > b[j]) + 0.5 * (a[i] == b[j])
    return na && nb ? s / (na * nb) : 0
  }
  function median(v, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n ? (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2) : 0
  }
  { key = $1 " " $2; groups[key] = 1; n = ++count[key, $3]; value[key, $3, n] = $4 }
  END {
    for (key in groups) {
      split("protein complex nucleic", names, " ")
      for (g = 1; g <= 3; g++) {
        m[g] = count[key, names[g]]
        for (i = 1; i <= m[g]; i++) v[g, i] = value[key, names[g], i]
      }
      delete p; delete c; delete q
      for (i = 1; i <= m[1]; i++) p[i] = v[1, i]
      for (i = 1; i <= m[2]; i++) c[i] = v[2, i]
      for (i = 1; i <= m[3]; i++) q[i] = v[3, i]
      printf "%s  %.3f  %.3f  %.2f %.2f %.2f\n", key, auc(q, m[3], p, m[1]), auc(c, m[2], p, m[1]),
             median(p, m[1]), median(c, m[2]), median(q, m[3])
    }
  }' "$work/values.txt" | sort
