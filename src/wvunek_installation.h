// The files of an installation that a run reads, below the root that the WVUNEK variable
// names. The region and curve files of the report's maps are listed with their colours
// where the maps are drawn.
#ifndef WVUNEK_INSTALLATION_H
#define WVUNEK_INSTALLATION_H

#include <cstdlib>  // for getenv
#include <string>

namespace vunek_installation {

// The SVM models lie in the data directory; the training-range file names them by file name.
constexpr const char* data_directory = "/data/";
constexpr const char* dna_model = "vunek_model.dat";
constexpr const char* dna_phaser_model = "vunekphaser_model.dat";
constexpr const char* rna_model = "wunek_model.dat";
constexpr const char* const models[] = {dna_model, dna_phaser_model, rna_model};

constexpr const char* training_ranges = "/data/training_ranges.dat";
constexpr const char* covering = "/data/data_ico.dat";
// The B-DNA fibre that Phaser's rotation function searches with.
constexpr const char* search_model = "/data/fiber_11bp.pdb";
// The Fontmap that Ghostscript reads to show the report's label fonts.
constexpr const char* fonts_directory = "/fonts/";

// `name` below the root. Read anew for every file, as the driver may have been given any root.
inline std::string installed_path(const std::string& name) {
  const char* root = std::getenv("WVUNEK");
  return std::string(root ? root : "") + name;
}

}  // namespace vunek_installation

#endif
