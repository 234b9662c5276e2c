// Simulated diffraction data from a model: amplitudes with a flat bulk solvent, measurement
// noise with an error model of counting statistics, background and a proportional error.
#ifndef WVUNEK_AMPLITUDE_SIMULATION_H
#define WVUNEK_AMPLITUDE_SIMULATION_H

#include <cstdint>
#include <string>
#include <vector>

#include <clipper/clipper.h>
#include <clipper/clipper-minimol.h>  // for MiniMol

namespace wvunek_training {

// Reads a PDB or mmCIF file (uncompressed) as deposited files come: their many small faults
// outside the coordinates are passed over.
clipper::MiniMol read_minimol(const std::string& path);

// A model in its crystal: the atoms (hydrogens left out) with cell and space group.
struct crystal_model {
  clipper::Spacegroup spacegroup;
  clipper::Cell cell;
  clipper::Atom_list atoms;
};

// Reads a PDB or mmCIF file (uncompressed); throws std::runtime_error without cell or atoms.
crystal_model read_crystal_model(const std::string& path);

// Model amplitudes over the reflection list of fcalc (in the model's cell and space group):
// the atoms' own B-factors and occupancies plus a flat solvent of 0.35 e/A^3 smeared with
// B = 46 A^2, the usual values of bulk-solvent fits.
void calculate_amplitudes(const crystal_model& model,
                          clipper::HKL_data<clipper::datatypes::F_phi<float> >& fcalc);

// splitmix64 and Box-Muller by hand: fixed arithmetic, so that the same seed gives
// the same data with any standard library.
class noise_source {
 public:
  explicit noise_source(std::uint64_t seed) : state_(seed) {}
  double uniform();   // in [0, 1)
  double gaussian();  // mean 0, variance 1
 private:
  std::uint64_t next();
  std::uint64_t state_;
};

// A smooth scale over the directions of reciprocal space, the same in opposite directions:
// what absorption and scaling errors leave in merged data, and what an ellipsoidal
// anisotropy correction cannot remove. Intensities are multiplied by exp(field).
struct directional_field {
  std::vector<clipper::Coord_orth> centres;  // unit vectors
  std::vector<double> heights;
  double log_scale(const clipper::Coord_orth& unit_direction) const;
};

struct measurement_options {
  double dmin;                 // resolution limit of the data set
  double dmax = 40.0;          // low-resolution limit (beam stop)
  double signal_at_edge;       // I/sigI of a reflection of mean intensity at dmin
  double proportional_error;   // error proportional to I (scaling, absorption)
  double missing_fraction;     // reflections left out at random
  directional_field scale;     // its rms over the reflections is scale_rms
  double scale_rms;
  // Completeness that falls towards the resolution limit, as where the detector's edge or
  // weak spots cut the outer shells: a reflection at 1/d^2 = s is missing with chance
  // edge_loss * (s / s_max)^2, besides the random missing_fraction.
  double edge_loss;
};

// Noisy F/sigF from model amplitudes cut at options.dmin, written to an MTZ file with
// columns FP and SIGFP. Weak and negative intensities are turned into amplitudes with
// a smooth rule that tends to sqrt(I) for strong ones, as truncation programs do.
void write_measured_mtz(const clipper::HKL_data<clipper::datatypes::F_phi<float> >& fcalc,
                        const measurement_options& options, noise_source& noise,
                        const std::string& path);

// For each resolution limit, `variants` data sets that differ in their noise and quality,
// written to PREFIX_dDMIN_vK.mtz; prints each file name on standard output.
void write_data_sets(const crystal_model& model, const std::vector<double>& limits, int variants,
                     noise_source& noise, const std::string& prefix);

}  // namespace wvunek_training

#endif
