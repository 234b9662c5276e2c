// The physics of the directional averages: stacked base pairs of a straight duplex give
// strong E^2 at 1/3.4 A^-1 along the helix axis, randomly placed atoms do not; and the disc
// means of a file of a triclinic crystal, after the whole path from the MTZ file, are those
// of a computation from the cell's own reciprocal basis.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>  // for setenv, unsetenv
#include <memory>
#include <random>

#include "atom_amplitudes.h"
#include "bdna_duplex.h"
#include "mtz_fixtures.h"
#include "run_binary.h"
#include "scores_test_access.h"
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

// Runs the averaging step of `scores` over the installation's own covering.
void average_over_covering(vunek_scores& scores, const std::string& name) {
  const std::string root = make_temp_dir(name);
  run_program("/bin/mkdir", {"-p", root + "/data"});
  write_file(root + "/data/data_ico.dat",
             read_file(std::string(WVUNEK_SOURCE_DIR) + "/data/data_ico.dat"));
  setenv("WVUNEK", root.c_str(), 1);
  ::testing::internal::CaptureStdout();
  std::unique_ptr<Vunek_Error> result(scores.calculate_all_averages());
  ::testing::internal::GetCapturedStdout();
  unsetenv("WVUNEK");
  EXPECT_EQ(result->Number(), 0);
}

clipper::Vec3<> unit_of(const delta_theta& d) {
  return clipper::Vec3<>(std::cos(d.theta) * std::cos(d.delta),
                         std::sin(d.theta) * std::cos(d.delta), std::sin(d.delta));
}

strongest_direction average_over_covering(vunek_dataset& dataset, const std::string& name) {
  vunek_scores scores(&dataset);
  average_over_covering(scores, name);
  strongest_direction best{-3, clipper::Vec3<>(0, 0, 0)};
  for (const delta_theta& d : dataset.get_icodata())
    if (d.average_intensity > best.mean)
      best = {d.average_intensity, unit_of(d)};
  EXPECT_EQ(static_cast<float>(best.mean), dataset.get_max_average());
  return best;
}

clipper::Atom_list duplex_atoms(const clipper::Vec3<>& axis, const clipper::Coord_orth& centre,
                                const std::string& sequence = "GCGATCGATCAGTCGATGCA") {
  bdna::helix_placement placement;
  placement.axis = {{axis[0], axis[1], axis[2]}};
  placement.centre = {{centre.x(), centre.y(), centre.z()}};
  clipper::Atom_list atoms;
  for (const bdna::duplex_atom& a : bdna::build_duplex(sequence, placement))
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

// ---- the whole path on a triclinic cell --------------------------------------------------

// Far from orthogonal in all three angles; its c edge holds 24 base pairs of 3.38 A, so that
// duplexes along it stack end to end into one continuous helix.
const clipper::Cell_descr triclinic_cell(30, 34, 24 * 3.38, 80, 112, 95);

// The disc of the averages: centre 1/3.4 A^-1 out, half-thickness and radius, as the run
// holds them in single precision.
const double disc_centre = 1.0 / static_cast<double>(3.4f);
const double disc_half_thickness = 0.02f;
const double disc_radius = 0.09f;

typedef clipper::Vec3<> vec;

// The direct and reciprocal bases from the six cell parameters alone, in the orthogonal frame
// with a along x and b in the x-y plane: a* = b x c / V and so on. The index of a reciprocal
// vector s along h is s . a.
struct cell_bases {
  vec direct[3];
  vec reciprocal[3];
};

cell_bases bases_of(const clipper::Cell_descr& cell) {
  const double ca = std::cos(cell.alpha()), cb = std::cos(cell.beta()),
               cg = std::cos(cell.gamma()), sg = std::sin(cell.gamma());
  const double cy = cell.c() * (ca - cb * cg) / sg;
  const double cz = std::sqrt(cell.c() * cell.c() * (1 - cb * cb) - cy * cy);
  cell_bases bases{
      {vec(cell.a(), 0, 0), vec(cell.b() * cg, cell.b() * sg, 0), vec(cell.c() * cb, cy, cz)}, {}};
  const double inverse_volume =
      1 / vec::dot(bases.direct[0], vec::cross(bases.direct[1], bases.direct[2]));
  for (int i = 0; i < 3; ++i)
    bases.reciprocal[i] =
        vec::cross(bases.direct[(i + 1) % 3], bases.direct[(i + 2) % 3]) * inverse_volume;
  return bases;
}

struct disc_mean {
  double mean;
  int count;
};

// The disc average of direction u, straight from the cell's bases. The run searches a box of
// indices about the one nearest the disc's centre: along each index axis, the disc's radius
// projected on the matching orthogonal axis (at least its half-thickness), in index units.
// The box can cut off indices of the disc, the more the more skewed the cell, so the same box
// is searched here. Each index counts with the E of its stored reflection.
disc_mean straight_disc_mean(const cell_bases& bases, const vec& u,
                             const vunek_esige_data& e_values) {
  int centre[3], reach[3];
  for (int i = 0; i < 3; ++i) {
    centre[i] = static_cast<int>(std::nearbyint(vec::dot(u, bases.direct[i]) * disc_centre));
    const double projected = std::max(disc_radius * std::sin(std::acos(u[i])), disc_half_thickness);
    reach[i] = static_cast<int>(std::ceil(projected * bases.direct[i][i]));
  }
  disc_mean disc{0, 0};
  double sum = 0;
  for (int h = centre[0] - reach[0]; h <= centre[0] + reach[0]; ++h)
    for (int k = centre[1] - reach[1]; k <= centre[1] + reach[1]; ++k)
      for (int l = centre[2] - reach[2]; l <= centre[2] + reach[2]; ++l) {
        const vec s = bases.reciprocal[0] * double(h) + bases.reciprocal[1] * double(k) +
                      bases.reciprocal[2] * double(l);
        const double along = vec::dot(s, u);
        const vec off_axis = s - u * along;
        clipper::datatypes::E_sigE<float> e;
        if (std::fabs(along - disc_centre) > disc_half_thickness ||
            std::sqrt(vec::dot(off_axis, off_axis)) > disc_radius ||
            !e_values.get_data(clipper::HKL(h, k, l), e) || e.missing())
          continue;
        ++disc.count;
        sum += static_cast<double>(e.E()) * e.E();
      }
  disc.mean = disc.count > 0 ? sum / disc.count : 0;
  return disc;
}

// The amplitudes of the atoms in P 1 as a generated MTZ file writes them.
amplitude_fn amplitudes_of(const clipper::Atom_list& atoms, const clipper::Cell& cell,
                           double resolution) {
  auto computed = std::make_shared<vunek_dataset>(1);
  fill_with_amplitudes_of(*computed, atoms, cell, resolution);
  return [computed](const clipper::HKL& hkl, double, float& f, float& sigf) {
    clipper::datatypes::F_sigF<float> value;
    if (!computed->get_hkldata_fsigf().get_data(hkl, value))
      return false;
    f = value.f();
    sigf = value.sigf();
    return true;
  };
}

TEST(StackingSignal, DiscMeansOfATriclinicFileAreThoseOfItsOwnReciprocalBasis) {
  const clipper::Cell cell(triclinic_cell);
  const vec c_edge = clipper::Coord_frac(0, 0, 1).coord_orth(cell);
  const std::string dir = make_temp_dir("stacking_triclinic");
  mtz_fixture fixture;
  fixture.spacegroup = "P 1";
  fixture.cell = triclinic_cell;
  fixture.resolution = resolution;
  write_mtz(dir + "/stack.mtz", fixture,
            amplitudes_of(duplex_atoms(c_edge, clipper::Coord_frac(0.5, 0.5, 0.5).coord_orth(cell),
                                       "GCGATCGATCAGTCGATGCAGCTA"),
                          cell, resolution));

  vunek_dataset dataset(1);
  ::testing::internal::CaptureStdout();
  std::unique_ptr<Vunek_Error> read(
      dataset.read_mtzfile((dir + "/stack.mtz").c_str(), "FP", "SIGFP"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(read->Number(), 0) << read->Message();
  vunek_scores scores(&dataset);
  average_over_covering(scores, "stacking_triclinic_root");

  const cell_bases bases = bases_of(triclinic_cell);
  const vunek_esige_data& e_values = vunek_scores_test_access::e_values(scores);
  const std::vector<delta_theta>& directions = dataset.get_icodata();
  ASSERT_GT(directions.size(), 100u);
  strongest_direction strongest{-3, vec(0, 0, 0)};
  for (const delta_theta& d : directions) {
    const disc_mean expected = straight_disc_mean(bases, unit_of(d), e_values);
    ASSERT_EQ(d.npoints, expected.count) << "theta " << d.theta << " delta " << d.delta;
    ASSERT_NEAR(d.average_intensity, expected.mean, 1e-9 * expected.mean)
        << "theta " << d.theta << " delta " << d.delta;
    if (expected.mean > strongest.mean)
      strongest = {expected.mean, unit_of(d)};
  }
  // The stacking: the strongest disc lies along the helix, far above the mean E^2 of 1.
  EXPECT_LT(degrees_between_lines(strongest.unit, c_edge), 5.0);
  EXPECT_GT(strongest.mean, 6.0);
  EXPECT_EQ(dataset.get_max_average(), static_cast<float>(strongest.mean));
}

}  // namespace
