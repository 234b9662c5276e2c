// The anisotropy correction against the straightforward computation with Clipper's own
// resolution functions on the materialised P1 expansion, on data generated in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "wvunek_aniso.h"

namespace {

typedef clipper::datatypes::F_sigF<float> fsigf;
typedef clipper::HKL_data<fsigf> fsigf_list;
typedef clipper::HKL_info::HKL_reference_index reflection;

const float dna_shell_min = 0.08505f;
const float dna_shell_max = 0.088f;

// The reference: three P1 lists and ResolutionFn fits, three cycles, trace removal, the
// shift by the smallest eigenvalue and the final scale.
void reference_correction(fsigf_list& input, float shell_min, float shell_max) {
  const clipper::HKL_info& hkls = input.base_hkl_info();
  const clipper::HKL_info hkl1(clipper::Spacegroup(clipper::Spacegroup::P1), hkls.cell(),
                               hkls.resolution(), true);
  fsigf_list fo1(hkl1), fs1(hkl1), fc1(hkl1);
  for (reflection ih = fo1.first(); !ih.last(); ih.next()) {
    const fsigf datum = input[ih.hkl()];
    float s = static_cast<float>(ih.invresolsq());
    if (datum.f() >= 0.0f * datum.sigf() && !contains(shell_min, s, shell_max))
      fo1[ih] = datum;
  }
  fs1 = fo1;
  const clipper::BasisFn_log_aniso_gaussian bfn;
  std::vector<double> param(7, 0.0);
  for (int cycle = 0; cycle < 3; ++cycle) {
    const clipper::BasisFn_spline spline(fs1, 12, 1.0);
    const clipper::TargetFn_meanFnth<fsigf> mean_target(fs1, 2.0);
    const clipper::ResolutionFn mean(hkl1, spline, mean_target, std::vector<double>(12, 1.0));
    for (reflection ih = fc1.first(); !ih.last(); ih.next())
      fc1[ih] = fsigf(static_cast<float>(std::sqrt(mean.f(ih))), 1.0f);
    const clipper::TargetFn_scaleLogF1F2<fsigf, fsigf> ratio_target(fo1, fc1);
    const clipper::ResolutionFn ratio(hkl1, bfn, ratio_target, param);
    param = ratio.params();
    const float trace = static_cast<float>((param[1] + param[2] + param[3]) / 3.0);
    for (int i = 1; i <= 3; ++i)
      param[i] -= trace;
    fs1 = fo1;
    for (reflection ih = fs1.first(); !ih.last(); ih.next())
      if (!fs1[ih].missing())
        fs1[ih].scale(std::exp(0.5 * bfn.f(ih.hkl(), hkl1.cell(), param)));
  }
  clipper::Matrix<float> m(3, 3);
  m(0, 0) = param[1];
  m(1, 1) = param[2];
  m(2, 2) = param[3];
  m(0, 1) = m(1, 0) = param[4];
  m(0, 2) = m(2, 0) = param[5];
  m(1, 2) = m(2, 1) = param[6];
  const double dp = m.eigen(true)[0];
  for (int i = 1; i <= 3; ++i)
    param[i] -= dp;
  for (reflection ih = input.first(); !ih.last(); ih.next())
    if (!std::isnan(input[ih].f()))
      input[ih].scale(std::exp(0.5 * bfn.f(ih.hkl(), hkls.cell(), param)));
}

struct reference_case {
  const char* name;
  const char* spacegroup;
  clipper::Cell_descr cell;
  double resolution;
  float shell_min = dna_shell_min;
  float shell_max = dna_shell_max;
};

// A cubic cell of edge a puts every reflection with h^2 + k^2 + l^2 = n at 1/d^2 = n / a^2,
// its equivalents differing from one another by rounding only: a case whose resolution
// limit and shell edges lie just beyond such families, which belong to the fit set.
reference_case cubic_on_edges(const char* name, const char* spacegroup, double a, int n_limit,
                              int n_shell_min, int n_shell_max) {
  const double a2 = a * a;
  const float inf = std::numeric_limits<float>::infinity();
  return reference_case{name,
                        spacegroup,
                        {a, a, a, 90, 90, 90},
                        a / std::sqrt(n_limit * (1 + 1e-12)),
                        std::nextafter(static_cast<float>(n_shell_min / a2), inf),
                        std::nextafter(static_cast<float>(n_shell_max / a2), -inf)};
}

void PrintTo(const reference_case& c, std::ostream* os) { *os << c.name; }

// Wilson-scattered intensities under an anisotropic fall-off with cross terms, so that
// every parameter the symmetry allows is fitted; some reflections lack data or have a
// negative F or an infinite sigF, and the omitted shell lies inside the data.
void fill(fsigf_list& data, unsigned seed) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::mt19937 engine(seed);
  std::exponential_distribution<double> intensity(1.0);
  const clipper::Cell& cell = data.base_cell();
  for (reflection ih = data.first(); !ih.last(); ih.next()) {
    const clipper::Coord_reci_orth s = ih.hkl().coord_reci_orth(cell);
    const double x = s.xs(), y = s.ys(), z = s.zs();
    const double exponent = 12 * x * x + 25 * y * y + 40 * z * z + 8 * x * y - 6 * x * z + 5 * y * z;
    const float f = static_cast<float>(std::sqrt(1000 * std::exp(-0.5 * exponent) * intensity(engine)));
    const float sigf = f / 15 + 0.1f;
    switch (ih.index() % 53) {
      case 0: data[ih] = fsigf(nan, nan); break;
      case 1: data[ih] = fsigf(-f, sigf); break;
      case 2: data[ih] = fsigf(f, inf); break;
      default: data[ih] = fsigf(f, sigf);
    }
  }
}

class AnisotropyAgainstReference : public ::testing::TestWithParam<reference_case> {};

TEST_P(AnisotropyAgainstReference, CorrectedAmplitudesAgree) {
  const reference_case& c = GetParam();
  const clipper::HKL_info hkls(clipper::Spacegroup(clipper::Spgr_descr(c.spacegroup)),
                               clipper::Cell(c.cell), clipper::Resolution(c.resolution), true);
  fsigf_list fast(hkls), reference(hkls);
  fill(fast, 11);
  reference = fast;
  const std::vector<fsigf> before = [&] {
    std::vector<fsigf> v;
    for (reflection ih = fast.first(); !ih.last(); ih.next())
      v.push_back(fast[ih]);
    return v;
  }();
  clipper_anisotropy_correction(fast, c.shell_min, c.shell_max);
  reference_correction(reference, c.shell_min, c.shell_max);
  int changed = 0;
  for (reflection ih = fast.first(); !ih.last(); ih.next()) {
    const fsigf& a = fast[ih];
    const fsigf& b = reference[ih];
    ASSERT_EQ(std::isnan(a.f()), std::isnan(b.f())) << ih.hkl().format();
    if (std::isnan(a.f()))
      continue;
    ASSERT_NEAR(a.f(), b.f(), 1e-5 * std::abs(b.f())) << ih.hkl().format();
    if (std::isfinite(b.sigf())) {
      ASSERT_NEAR(a.sigf(), b.sigf(), 1e-5 * std::abs(b.sigf())) << ih.hkl().format();
    } else {
      ASSERT_EQ(a.sigf(), b.sigf()) << ih.hkl().format();
    }
    if (std::abs(b.f() / before[ih.index()].f() - 1) > 0.01)
      ++changed;
  }
  EXPECT_GT(changed, hkls.num_reflections() / 2);  // the correction did something
}

// Triclinic, monoclinic, orthorhombic, tetragonal, trigonal, hexagonal and cubic groups,
// with centred lattices, cells whose orthogonal frame is not along the axes, and
// reflections on symmetry axes and planes in every group.
INSTANTIATE_TEST_SUITE_P(
    Groups, AnisotropyAgainstReference,
    ::testing::Values(
        reference_case{"P1", "P 1", {31, 37, 43, 81, 86, 97}, 2.2},
        reference_case{"P21", "P 1 21 1", {35, 40, 45, 90, 104, 90}, 2.0},
        reference_case{"C2", "C 1 2 1", {70, 40, 45, 90, 97, 90}, 2.2},
        reference_case{"P212121", "P 21 21 21", {40, 50, 60, 90, 90, 90}, 2.0},
        reference_case{"C2221", "C 2 2 21", {60, 70, 50, 90, 90, 90}, 2.3},
        reference_case{"P43212", "P 43 21 2", {50, 50, 70, 90, 90, 90}, 2.2},
        reference_case{"P3121", "P 31 2 1", {50, 50, 70, 90, 90, 120}, 2.2},
        reference_case{"P61", "P 61", {45, 45, 80, 90, 90, 120}, 2.3},
        reference_case{"H3", "H 3", {60, 60, 50, 90, 90, 120}, 2.3},
        reference_case{"P213", "P 21 3", {55, 55, 55, 90, 90, 90}, 2.3},
        reference_case{"I432", "I 4 3 2", {80, 80, 80, 90, 90, 90}, 2.5},
        cubic_on_edges("P213OnEdges", "P 21 3", 55, 600, 250, 290),
        cubic_on_edges("I432OnEdges", "I 4 3 2", 80, 1200, 550, 600)),
    [](const ::testing::TestParamInfo<reference_case>& info) { return info.param.name; });

}  // namespace
