// The physics of the directional averages: stacked base pairs of a straight duplex give
// strong E^2 at 1/3.4 A^-1 along the helix axis, randomly placed atoms do not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>  // for setenv, unsetenv
#include <random>

#include "atom_amplitudes.h"
#include "bdna_duplex.h"
#include "run_binary.h"
#include "wvunek_funcs.h"

namespace {

constexpr double b_factor = 20.0;
const clipper::Cell_descr cell_descr(100, 110, 120, 90, 100, 90);
constexpr double resolution = 2.9;  // the discs reach 1/3.06 A^-1

clipper::Atom make_atom(const std::string& element, const clipper::Coord_orth& xyz) {
  clipper::Atom atom;
  atom.set_element(element);
  atom.set_coord_orth(xyz);
  atom.set_occupancy(1.0);
  atom.set_u_iso(clipper::Util::b2u(b_factor));
  atom.set_u_aniso_orth(clipper::U_aniso_orth(clipper::U_aniso_orth::null()));
  return atom;
}

// The dataset as the MTZ input leaves it, holding the amplitudes of `atoms` in P 1.
void fill_with_amplitudes_of(vunek_dataset& dataset, const clipper::Atom_list& atoms) {
  fill_with_amplitudes_of(dataset, atoms, clipper::Cell(cell_descr), resolution);
}

struct strongest_direction {
  double mean;
  clipper::Vec3<> unit;
};

// Runs the averaging step over the installation's own covering.
strongest_direction average_over_covering(vunek_dataset& dataset, const std::string& name) {
  const std::string root = make_temp_dir(name);
  run_program("/bin/mkdir", {"-p", root + "/data"});
  write_file(root + "/data/data_ico.dat",
             read_file(std::string(WVUNEK_SOURCE_DIR) + "/data/data_ico.dat"));
  setenv("WVUNEK", root.c_str(), 1);
  vunek_scores scores(&dataset);
  ::testing::internal::CaptureStdout();
  std::unique_ptr<Vunek_Error> result(scores.calculate_all_averages());
  ::testing::internal::GetCapturedStdout();
  unsetenv("WVUNEK");
  EXPECT_EQ(result->Number(), 0);
  strongest_direction best{-3, clipper::Vec3<>(0, 0, 0)};
  for (const delta_theta& d : dataset.get_icodata())
    if (d.average_intensity > best.mean)
      best = {d.average_intensity,
              clipper::Vec3<>(std::cos(d.theta) * std::cos(d.delta),
                              std::sin(d.theta) * std::cos(d.delta), std::sin(d.delta))};
  EXPECT_EQ(static_cast<float>(best.mean), dataset.get_max_average());
  return best;
}

clipper::Atom_list duplex_atoms(const clipper::Vec3<>& axis, const clipper::Coord_orth& centre) {
  bdna::helix_placement placement;
  placement.axis = {{axis[0], axis[1], axis[2]}};
  placement.centre = {{centre.x(), centre.y(), centre.z()}};
  clipper::Atom_list atoms;
  for (const bdna::duplex_atom& a : bdna::build_duplex("GCGATCGATCAGTCGATGCA", placement))
    atoms.push_back(make_atom(a.element, clipper::Coord_orth(a.xyz[0], a.xyz[1], a.xyz[2])));
  return atoms;
}

// As many atoms of the same elements, anywhere in the cell.
clipper::Atom_list scattered(const clipper::Atom_list& model, unsigned seed) {
  const clipper::Cell cell(cell_descr);
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> fraction(0.0, 1.0);
  clipper::Atom_list atoms;
  for (const clipper::Atom& a : model) {
    const clipper::Coord_frac f(fraction(engine), fraction(engine), fraction(engine));
    atoms.push_back(make_atom(a.element(), f.coord_orth(cell)));
  }
  return atoms;
}

double degrees_between_lines(const clipper::Vec3<>& a, const clipper::Vec3<>& b) {
  const double c = std::fabs(clipper::Vec3<>::dot(a, b)) / std::sqrt(a * a) / std::sqrt(b * b);
  return std::acos(std::min(1.0, c)) * 180.0 / M_PI;
}

// No axis along a cell axis or on a covering direction.
const clipper::Vec3<> helix_axes[] = {clipper::Vec3<>(0.45, -0.6, 0.66),
                                      clipper::Vec3<>(0.1, 0.25, 0.96),
                                      clipper::Vec3<>(-0.7, 0.7, 0.13)};

TEST(StackingSignal, StrongestAlongTheHelixAxisAndWellAboveRandomAtoms) {
  const clipper::Cell cell(cell_descr);
  const clipper::Coord_orth centre = clipper::Coord_frac(0.5, 0.5, 0.5).coord_orth(cell);

  vunek_dataset random(1);
  fill_with_amplitudes_of(random, scattered(duplex_atoms(helix_axes[0], centre), 5));
  const double random_mean = average_over_covering(random, "stacking_random").mean;
  EXPECT_LT(random_mean, 1.5);

  for (const clipper::Vec3<>& axis : helix_axes) {
    vunek_dataset dna(1);
    fill_with_amplitudes_of(dna, duplex_atoms(axis, centre));
    const strongest_direction strongest = average_over_covering(dna, "stacking_dna");
    EXPECT_LT(degrees_between_lines(strongest.unit, axis), 15.0) << axis.format();
    EXPECT_GT(strongest.mean, 3.0 * random_mean)
        << axis.format() << ": duplex " << strongest.mean << ", random atoms " << random_mean;
  }
}

}  // namespace
