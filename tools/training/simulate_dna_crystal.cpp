// Simulated crystals of B-DNA oligonucleotides, for a class that has few deposited entries.
// Duplexes of the project's fibre-model generator lie end to end along one cell axis, as
// oligonucleotides pack in their crystals: the stack repeats with the lattice, so it forms
// a pseudo-continuous helix. The cell and space group are those of a real DNA crystal.
//   wvunek_simulate_dna_crystal SPACEGROUP A B C ALPHA BETA GAMMA AXIS SEED VARIANTS
//                               OUT_PREFIX DMIN [DMIN...]
// AXIS 0, 1 or 2 is the cell axis of the stack. The sequence, the stack's position and turn
// and the B-factors come from SEED; then the data sets are those of wvunek_simulate_amplitudes.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <clipper/clipper.h>

#include "amplitude_simulation.h"
#include "bdna_duplex.h"

namespace {

constexpr double rise = 3.38;                // A per base pair of the fibre model
constexpr double longest_duplex = 45.0;      // A; a longer axis holds several duplexes
constexpr double eight_pi_squared = 78.95683520871486;

std::string random_sequence(int length, wvunek_training::noise_source& noise) {
  static const char bases[] = "ACGT";
  std::string sequence;
  for (int i = 0; i < length; ++i) sequence += bases[static_cast<int>(4 * noise.uniform()) % 4];
  return sequence;
}

clipper::Atom make_atom(const bdna::duplex_atom& source, double b_factor) {
  clipper::Atom atom;
  atom.set_element(source.element);
  atom.set_coord_orth(clipper::Coord_orth(source.xyz[0], source.xyz[1], source.xyz[2]));
  atom.set_occupancy(1.0);
  atom.set_u_iso(b_factor / eight_pi_squared);
  atom.set_u_aniso_orth(clipper::U_aniso_orth(clipper::U_aniso_orth::null()));
  return atom;
}

// The asymmetric unit: duplexes end to end along the axis, filling one lattice repeat.
clipper::Atom_list stacked_duplexes(const clipper::Cell& cell, int axis,
                                    wvunek_training::noise_source& noise) {
  clipper::Coord_frac unit(axis == 0, axis == 1, axis == 2);
  clipper::Coord_orth repeat = unit.coord_orth(cell);
  const double length = std::sqrt(repeat.lengthsq());
  const int n_duplexes = static_cast<int>(std::ceil(length / longest_duplex));
  const int base_pairs = std::max(4, static_cast<int>(std::lround(length / n_duplexes / rise)));
  const clipper::Coord_frac origin(noise.uniform(), noise.uniform(), noise.uniform());
  const double phase = 360.0 * noise.uniform();
  const double crystal_b = 25.0 + 25.0 * noise.uniform();

  clipper::Atom_list atoms;
  for (int d = 0; d < n_duplexes; ++d) {
    clipper::Coord_orth centre =
        (origin + clipper::Coord_frac(unit * ((d + 0.5) / n_duplexes))).coord_orth(cell);
    bdna::helix_placement placement;
    placement.centre = {{centre.x(), centre.y(), centre.z()}};
    placement.axis = {{repeat.x(), repeat.y(), repeat.z()}};
    placement.phase_deg = phase + 36.0 * base_pairs * d;  // the twist runs on across the joints
    for (const bdna::duplex_atom& a :
         bdna::build_duplex(random_sequence(base_pairs, noise), placement))
      atoms.push_back(make_atom(a, crystal_b * (0.8 + 0.4 * noise.uniform())));
  }
  return atoms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 13) {
    std::fprintf(stderr,
                 "usage: %s SPACEGROUP A B C ALPHA BETA GAMMA AXIS SEED VARIANTS OUT_PREFIX "
                 "DMIN [DMIN...]\n",
                 argv[0]);
    return 2;
  }
  try {
    clipper::Spacegroup spacegroup{clipper::Spgr_descr(argv[1])};
    clipper::Cell cell{clipper::Cell_descr(std::atof(argv[2]), std::atof(argv[3]),
                                           std::atof(argv[4]), std::atof(argv[5]),
                                           std::atof(argv[6]), std::atof(argv[7]))};
    const int axis = std::atoi(argv[8]);
    wvunek_training::noise_source noise(std::strtoull(argv[9], nullptr, 10));
    const int variants = std::atoi(argv[10]);
    std::vector<double> limits;
    for (int i = 12; i < argc; ++i) limits.push_back(std::atof(argv[i]));
    wvunek_training::crystal_model model{spacegroup, cell, stacked_duplexes(cell, axis, noise)};
    wvunek_training::write_data_sets(model, limits, variants, noise, argv[11]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  } catch (const clipper::Message_fatal&) {
    std::fprintf(stderr, "the crystallographic library failed\n");
    return 1;
  }
  return 0;
}
