// Computes the two classification features of MTZ files with the same library calls as a
// run, in both modes: MTZ input with the anisotropy correction, E values, directional
// averages over the installation's covering (WVUNEK must name the installation root).
//   wvunek_extract_features OUT_TSV [F SIGF] < list of MTZ paths (columns FP, SIGFP unless named)
// OUT_TSV lines: path, the high-resolution limit of the reflections with data (as the input
// summary prints it), then for DNA mode and RNA mode each the inverse cube root of the cell
// volume and the strongest mean E^2; "nan" for a file that a run would stop on. The run's
// own log goes to standard output, as in a run.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "wvunek_funcs.h"

namespace {

struct mode_features {
  double dmin = 0;
  float oneovercrVol = 0;
  float max_average = 0;
  bool ok = false;
};

struct column_labels {
  std::string f = "FP", sigf = "SIGFP";
};

mode_features run_mode(const std::string& mtz_path, const column_labels& labels, int use_vunek) {
  mode_features features;
  vunek_dataset dataset(use_vunek);
  std::unique_ptr<Vunek_Error> read(
      dataset.read_mtzfile(mtz_path.c_str(), labels.f.c_str(), labels.sigf.c_str()));
  if (read->Number() != 0) return features;
  vunek_scores scores(&dataset);
  std::unique_ptr<Vunek_Error> averaged(scores.calculate_all_averages());
  if (averaged->Number() != 0) return features;
  features.dmin = dataset.get_data_resolution_limit();
  features.oneovercrVol = dataset.get_oneovercrVol();
  features.max_average = dataset.get_max_average();
  features.ok = true;
  return features;
}

void write_features(std::FILE* out, const mode_features& f) {
  if (f.ok)
    std::fprintf(out, "\t%.9g\t%.9g", f.oneovercrVol, f.max_average);
  else
    std::fprintf(out, "\tnan\tnan");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s OUT_TSV [F SIGF] < list of MTZ paths\n", argv[0]);
    return 2;
  }
  column_labels labels;
  if (argc == 4) labels = {argv[2], argv[3]};
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::string path;
  while (std::getline(std::cin, path)) {
    if (path.empty()) continue;
    const mode_features dna = run_mode(path, labels, 1), rna = run_mode(path, labels, 0);
    if (dna.ok)
      std::fprintf(out, "%s\t%.9g", path.c_str(), dna.dmin);
    else
      std::fprintf(out, "%s\tnan", path.c_str());
    write_features(out, dna);
    write_features(out, rna);
    std::fprintf(out, "\n");
    std::fflush(out);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
