# Sourced by the training scripts: where the project, the deposited data and the built tools
# are. Sets top, shared, jobs, manifest and bin; the scripts build once their inputs are found.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
shared=${WVUNEK_SHARED_DATA:-$(cd "$top/.." && pwd)/shared/data}
jobs=${WVUNEK_TRAINING_JOBS:-6}
manifest=$shared/structures/manifest.tsv
bin=$top/build/tools/training
export WVUNEK=$top  # the covering file of the feature extraction
export LC_ALL=C
# A seed from a name, the same on every machine.
seed_of() { printf '%s' "$1" | cksum | cut -d' ' -f1; }
# The features of every data set listed in $work/lists/*.txt, computed in $jobs processes,
# into $work/features.tsv in name order.
extract_features_of_lists() {
  cat "$work/lists/"*.txt | sort > "$work/all_mtz.txt"
  split -n "r/$jobs" -d "$work/all_mtz.txt" "$work/chunk_"
  local chunk
  for chunk in "$work"/chunk_*; do
    "$bin/wvunek_extract_features" "$chunk.tsv" < "$chunk" > /dev/null &
  done
  wait
  cat "$work"/chunk_*.tsv | sort > "$work/features.tsv"
}
