// The anisotropy correction, on reflection data generated in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "mtz_fixtures.h"
#include "run_binary.h"
#include "wvunek_aniso.h"

namespace {

typedef clipper::datatypes::F_sigF<float> fsigf;
typedef clipper::HKL_data<fsigf> fsigf_list;
typedef clipper::HKL_info::HKL_reference_index reflection;

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();
const float dna_shell_min = 0.08505f;
const float dna_shell_max = 0.088f;

// A reflection list with its F/sigF data, as the MTZ step leaves them.
struct reflection_data {
  clipper::HKL_info hkls;
  fsigf_list data;
  reflection_data(const char* spacegroup, const clipper::Cell_descr& cell, double resolution)
      : hkls(clipper::Spacegroup(clipper::Spgr_descr(spacegroup)), clipper::Cell(cell),
             clipper::Resolution(resolution), true),
        data(hkls) {}
  reflection_data(const reflection_data&) = delete;  // the data point at this list

  void fill(const std::function<fsigf(const reflection&)>& value) {
    for (reflection ih = hkls.first(); !ih.last(); ih.next())
      data[ih] = value(ih);
  }
  std::vector<fsigf> values() const {
    std::vector<fsigf> all;
    for (reflection ih = hkls.first(); !ih.last(); ih.next())
      all.push_back(data[ih]);
    return all;
  }
  float invresolsq(const clipper::HKL& hkl) const {
    return static_cast<float>(hkl.invresolsq(hkls.cell()));
  }
};

// sigF varies from reflection to reflection, so that a mix-up of F and sigF shows.
float sigf_of(const reflection& ih, float f) {
  const clipper::HKL& hkl = ih.hkl();
  return f / static_cast<float>(10 + std::abs(hkl.h() + 2 * hkl.k() + 3 * hkl.l()) % 7);
}

// Noise-free amplitudes with F^2 = 1000 exp(-(b_x x^2 + b_y y^2 + b_z z^2) / 2) in
// orthogonal reciprocal coordinates: the Debye-Waller fall-off with one B per axis.
std::function<fsigf(const reflection&)> anisotropic_amplitudes(double b_x, double b_y,
                                                               double b_z) {
  return [=](const reflection& ih) {
    const clipper::Coord_reci_orth s = ih.hkl().coord_reci_orth(ih.base_hkl_info().cell());
    const double exponent = b_x * s.xs() * s.xs() + b_y * s.ys() * s.ys() + b_z * s.zs() * s.zs();
    const float f = static_cast<float>(std::sqrt(1000.0 * std::exp(-0.5 * exponent)));
    return fsigf(f, sigf_of(ih, f));
  };
}

// Amplitudes that depend on resolution only, with alternating strong and weak thin
// shells that the mean curve smooths over, so that ln(mean / F^2) has a non-zero mean.
std::function<fsigf(const reflection&)> isotropic_amplitudes() {
  return [](const reflection& ih) {
    const double s2 = ih.invresolsq();
    const double shell_weight = static_cast<int>(s2 * 400.0) % 2 ? 0.3 : 1.7;
    const float f = static_cast<float>(std::sqrt(1000.0 * std::exp(-10.0 * s2) * shell_weight));
    return fsigf(f, sigf_of(ih, f));
  };
}

bool same_value(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

bool same_datum(const fsigf& a, const fsigf& b) {
  return same_value(a.f(), b.f()) && same_value(a.sigf(), b.sigf());
}

// ---------------------------------------------------------------------------------------
// The range test of the omitted shell

struct contains_case {
  float min, val, max;
  bool expected;
};

TEST(AnisotropyShellRange, BothLimitsIncludedAndNotANumberNeverContained) {
  const float below_one = std::nextafter(1.0f, 0.0f);
  const float above_two = std::nextafter(2.0f, 3.0f);
  const contains_case cases[] = {
      {1, 1.5f, 2, true},        {1, 1, 2, true},       {1, 2, 2, true},
      {1, below_one, 2, false},  {1, above_two, 2, false}, {1, 1, 1, true},
      {2, 1.5f, 1, false},       {1, nan, 2, false},    {nan, 1.5f, 2, false},
      {1, 1.5f, nan, false},     {nan, nan, nan, false}, {1, inf, inf, true},
      {-inf, 0, 1, true},        {dna_shell_min, dna_shell_max, dna_shell_max, true},
  };
  for (contains_case c : cases)
    EXPECT_EQ(contains(c.min, c.val, c.max), c.expected)
        << c.min << " <= " << c.val << " <= " << c.max;
}

// ---------------------------------------------------------------------------------------
// Anisotropic data

// Mean F^2 of the reflections within 25 degrees of an axis of the orthogonal frame,
// in the shell lo <= 1/d^2 < hi.
double mean_intensity_along(const reflection_data& d, int axis, double lo, double hi) {
  const double cos_cone = std::cos(clipper::Util::d2rad(25.0));
  double sum = 0;
  int n = 0;
  for (reflection ih = d.hkls.first(); !ih.last(); ih.next()) {
    const double s2 = ih.invresolsq();
    if (s2 < lo || s2 >= hi || d.data[ih].missing())
      continue;
    const clipper::Coord_reci_orth s = ih.hkl().coord_reci_orth(d.hkls.cell());
    if (std::abs(s[axis]) < cos_cone * std::sqrt(s2))
      continue;
    sum += d.data[ih].f() * d.data[ih].f();
    ++n;
  }
  EXPECT_GT(n, 20) << "axis " << axis << " shell " << lo;
  return sum / n;
}

// Largest over the high-resolution shells of the spread of mean F^2 over the three axes,
// relative to their smallest.
double axis_spread(const reflection_data& d) {
  const double s2_lo = 1 / (3.0 * 3.0), s2_hi = 1 / (2.0 * 2.0);
  const int shells = 4;
  double worst = 0;
  for (int i = 0; i < shells; ++i) {
    const double lo = s2_lo + i * (s2_hi - s2_lo) / shells;
    const double hi = s2_lo + (i + 1) * (s2_hi - s2_lo) / shells;
    double means[3];
    for (int axis = 0; axis < 3; ++axis)
      means[axis] = mean_intensity_along(d, axis, lo, hi);
    const double smallest = std::min({means[0], means[1], means[2]});
    const double largest = std::max({means[0], means[1], means[2]});
    worst = std::max(worst, largest / smallest - 1);
  }
  return worst;
}

// B 10 A^2 along a*, 25 along b*, 40 along c*, in the orthogonal cells of the tests, whose
// orthogonal frame has its axes along a*, b* and c*.
std::function<fsigf(const reflection&)> known_falloff() {
  return anisotropic_amplitudes(10, 25, 40);
}

// Intensities scattered about `mean` by Wilson's acentric distribution, from a fixed seed.
std::function<fsigf(const reflection&)> with_wilson_scatter(
    const std::function<fsigf(const reflection&)>& mean, unsigned seed) {
  auto engine = std::make_shared<std::mt19937>(seed);
  return [=](const reflection& ih) {
    std::exponential_distribution<double> intensity(1.0);
    const float f = static_cast<float>(mean(ih).f() * std::sqrt(intensity(*engine)));
    return fsigf(f, sigf_of(ih, f));
  };
}

struct falloff_case {
  const char* name;
  const char* spacegroup;
  clipper::Cell_descr cell;
  bool wilson_scatter;
  double tolerance;  // of the spread of mean F^2 over the axes after the correction
};

void PrintTo(const falloff_case& c, std::ostream* os) { *os << c.name; }

class AnisotropicFallOff : public ::testing::TestWithParam<falloff_case> {};

TEST_P(AnisotropicFallOff, IsRemoved) {
  const falloff_case& c = GetParam();
  reflection_data d{c.spacegroup, c.cell, 2.0};
  d.fill(c.wilson_scatter ? with_wilson_scatter(known_falloff(), 7) : known_falloff());
  ASSERT_GT(axis_spread(d), 1.0);  // the data are anisotropic to start with
  EXPECT_EQ(clipper_anisotropy_correction(d.data, dna_shell_min, dna_shell_max), 1);
  EXPECT_LT(axis_spread(d), c.tolerance);
}

// The scattered intensities need a larger cell, in P 1, for enough reflections per axis.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnisotropicFallOff,
    ::testing::Values(
        falloff_case{"NoiseFree", "P 21 21 21", {50, 60, 70, 90, 90, 90}, false, 0.03},
        falloff_case{"WilsonScatter", "P 1", {80, 90, 100, 90, 90, 90}, true, 0.08}),
    [](const ::testing::TestParamInfo<falloff_case>& info) { return info.param.name; });

class AnisotropicData : public ::testing::Test {
protected:
  reflection_data d{"P 21 21 21", {50, 60, 70, 90, 90, 90}, 2.0};
  void SetUp() override { d.fill(known_falloff()); }
};

TEST_F(AnisotropicData, CorrectedDataFollowTheSteepestFallOff) {
  // The quadratic form is shifted to a zero eigenvalue, here along c*: no amplitude is
  // raised relative to c*, and every direction ends with c*'s B of 40 A^2.
  clipper_anisotropy_correction(d.data, dna_shell_min, dna_shell_max);
  double first = 0;
  for (reflection ih = d.hkls.first(); !ih.last(); ih.next()) {
    if (d.data[ih].missing())
      continue;
    const double scale = d.data[ih].f() / std::exp(-0.25 * 40 * ih.invresolsq());
    if (first == 0)
      first = scale;
    ASSERT_NEAR(scale / first, 1.0, 0.02) << ih.hkl().format();
  }
}

TEST_F(AnisotropicData, FOverSigFOfEveryReflectionIsKept) {
  const std::vector<fsigf> before = d.values();
  clipper_anisotropy_correction(d.data, dna_shell_min, dna_shell_max);
  int i = 0, changed = 0;
  for (reflection ih = d.hkls.first(); !ih.last(); ih.next(), ++i) {
    const fsigf& after = d.data[ih];
    if (before[i].missing())
      continue;
    if (after.f() != before[i].f())
      ++changed;
    EXPECT_NEAR(after.f() / after.sigf(), before[i].f() / before[i].sigf(),
                1e-6 * before[i].f() / before[i].sigf())
        << ih.hkl().format();
  }
  EXPECT_GT(changed, i / 2);
}

TEST_F(AnisotropicData, MissingValuesStayMissing) {
  // Every tenth reflection lacks both values, the next one its F, the next one its sigF.
  const std::vector<fsigf> full = d.values();
  for (reflection ih = d.hkls.first(); !ih.last(); ih.next())
    if (ih.index() % 10 == 0)
      d.data[ih] = fsigf(nan, nan);
    else if (ih.index() % 10 == 1)
      d.data[ih] = fsigf(nan, 1.0f);
    else if (ih.index() % 10 == 2)
      d.data[ih] = fsigf(full[ih.index()].f(), nan);
  clipper_anisotropy_correction(d.data, dna_shell_min, dna_shell_max);
  for (reflection ih = d.hkls.first(); !ih.last(); ih.next()) {
    const fsigf& after = d.data[ih];
    if (ih.index() % 10 == 0) {
      EXPECT_TRUE(std::isnan(after.f()) && std::isnan(after.sigf()));
    } else if (ih.index() % 10 == 1) {
      EXPECT_TRUE(std::isnan(after.f()));
      EXPECT_EQ(after.sigf(), 1.0f);  // nothing to correct without an amplitude
    } else if (ih.index() % 10 == 2) {
      EXPECT_TRUE(std::isfinite(after.f()));
      EXPECT_TRUE(std::isnan(after.sigf()));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Isotropic data and the reflections left out of the fits

// The factors that the correction applied, F after over F before; NaN without F.
std::vector<double> applied_factors(reflection_data& d, float shell_min, float shell_max) {
  const std::vector<fsigf> before = d.values();
  clipper_anisotropy_correction(d.data, shell_min, shell_max);
  std::vector<double> factors;
  int i = 0;
  for (reflection ih = d.hkls.first(); !ih.last(); ih.next(), ++i)
    factors.push_back(static_cast<double>(d.data[ih].f()) / before[i].f());
  return factors;
}

// Cubic, so that data that depend on resolution only show no anisotropy to the fit. The
// limit lies between lattice shells: Clipper keeps only part of a shell at the limit in
// P 1, which would make the reflection list itself anisotropic.
struct isotropic_data : reflection_data {
  isotropic_data() : reflection_data("P 2 3", {50, 50, 50, 90, 90, 90}, 2.47) {
    fill(isotropic_amplitudes());
  }
};

class IsotropicData : public ::testing::Test {
public:
  isotropic_data d;
  // A shell whose limits are the 1/d^2 of reflections of the list.
  float shell_min = d.invresolsq(clipper::HKL(10, 10, 0));
  float shell_max = d.invresolsq(clipper::HKL(14, 4, 0));
};

TEST_F(IsotropicData, EveryAmplitudeGetsOneFactor) {
  const std::vector<double> factors = applied_factors(d, shell_min, shell_max);
  const double common = factors[1];
  EXPECT_GT(std::abs(common - 1), 0.05);  // exp(p0 / 2) differs from 1 for these data
  for (std::size_t i = 0; i < factors.size(); ++i)
    if (!std::isnan(factors[i])) {
      ASSERT_NEAR(factors[i], common, 1e-5 * common) << i;
    }
}

// Which reflections a case sets apart, and what it does to them.
struct excluded_case {
  const char* name;
  std::function<bool(const IsotropicData&, const reflection&)> selects;
  std::function<fsigf(const fsigf&)> perturb;
};

void PrintTo(const excluded_case& c, std::ostream* os) { *os << c.name; }

class IsotropicDataLeftOut : public IsotropicData,
                             public ::testing::WithParamInterface<excluded_case> {
protected:
  // The common factor applied when the selected reflections have no data at all.
  double factor_without_selected() {
    isotropic_data without;
    for (reflection ih = without.hkls.first(); !ih.last(); ih.next())
      if (GetParam().selects(*this, ih))
        without.data[ih] = fsigf();
    return applied_factors(without, shell_min, shell_max)[1];
  }
};

// A perturbation that would steer the fits if they saw it: far stronger amplitudes.
fsigf stronger(const fsigf& v) { return fsigf(1000 * v.f(), 1000 * v.sigf()); }

TEST_P(IsotropicDataLeftOut, SteersNoFitButIsScaled) {
  const excluded_case& c = GetParam();
  const double expected = factor_without_selected();
  int selected = 0;
  for (reflection ih = d.hkls.first(); !ih.last(); ih.next())
    if (c.selects(*this, ih)) {
      d.data[ih] = c.perturb(d.data[ih]);
      ++selected;
    }
  ASSERT_GT(selected, 0);
  const std::vector<fsigf> before = d.values();
  const std::vector<double> factors = applied_factors(d, shell_min, shell_max);
  int i = 0;
  for (reflection ih = d.hkls.first(); !ih.last(); ih.next(), ++i) {
    ASSERT_NEAR(factors[i], expected, 1e-5 * expected) << ih.hkl().format();
    if (std::isinf(before[i].sigf())) {
      EXPECT_TRUE(std::isinf(d.data[ih].sigf()));
    } else {
      EXPECT_NEAR(d.data[ih].sigf(), before[i].sigf() * expected,
                  1e-5 * before[i].sigf() * expected);
    }
  }
}

bool at_shell_min(const IsotropicData& t, const reflection& ih) {
  return static_cast<float>(ih.invresolsq()) == t.shell_min;
}
bool at_shell_max(const IsotropicData& t, const reflection& ih) {
  return static_cast<float>(ih.invresolsq()) == t.shell_max;
}
bool inside_shell(const IsotropicData& t, const reflection& ih) {
  const float s2 = static_cast<float>(ih.invresolsq());
  return t.shell_min < s2 && s2 < t.shell_max;
}
// Every seventh reflection outside the shell.
bool scattered(const IsotropicData& t, const reflection& ih) {
  return ih.index() % 7 == 3 && !at_shell_min(t, ih) && !at_shell_max(t, ih) &&
         !inside_shell(t, ih);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsotropicDataLeftOut,
    ::testing::Values(
        excluded_case{"ShellLowerLimit", at_shell_min, stronger},
        excluded_case{"ShellUpperLimit", at_shell_max, stronger},
        excluded_case{"ShellInside", inside_shell, stronger},
        excluded_case{"NegativeF", scattered,
                      [](const fsigf& v) { return fsigf(-1000 * v.f(), v.sigf()); }},
        excluded_case{"InfiniteSigF", scattered,
                      [](const fsigf& v) { return fsigf(1000 * v.f(), inf); }}),
    [](const ::testing::TestParamInfo<excluded_case>& info) { return info.param.name; });

TEST_F(IsotropicData, ReflectionJustOutsideTheShellSteersTheFit) {
  // The same strong amplitudes as at the lower limit, with the limit moved just above
  // them: the fits take them in and the factors change.
  const double untouched = applied_factors(d, shell_min, shell_max)[1];
  isotropic_data moved;
  for (reflection ih = moved.hkls.first(); !ih.last(); ih.next())
    if (at_shell_min(*this, ih))
      moved.data[ih] = stronger(moved.data[ih]);
  const float raised_min = std::nextafter(shell_min, 1.0f);
  EXPECT_GT(std::abs(applied_factors(moved, raised_min, shell_max)[1] / untouched - 1), 1e-3);
}

// ---------------------------------------------------------------------------------------
// Data that cannot support the fits

struct unfit_case {
  const char* name;
  std::function<fsigf(const reflection&, const fsigf&)> value;
  float shell_min, shell_max;
};

void PrintTo(const unfit_case& c, std::ostream* os) { *os << c.name; }

class UnfitData : public ::testing::TestWithParam<unfit_case> {};

TEST_P(UnfitData, RaisesAndLeavesTheDataAlone) {
  const unfit_case& c = GetParam();
  reflection_data d{"P 21 21 21", {50, 60, 70, 90, 90, 90}, 3.0};
  const auto regular = known_falloff();
  d.fill([&](const reflection& ih) { return c.value(ih, regular(ih)); });
  const std::vector<fsigf> before = d.values();
  EXPECT_ANY_THROW(clipper_anisotropy_correction(d.data, c.shell_min, c.shell_max));
  const std::vector<fsigf> after = d.values();
  for (std::size_t i = 0; i < before.size(); ++i)
    ASSERT_TRUE(same_datum(before[i], after[i])) << i;
}

// Keeps the data of `n` reflections spread over the list; the others become missing.
std::function<fsigf(const reflection&, const fsigf&)> only(int n) {
  return [n](const reflection& ih, const fsigf& v) {
    const int step = 97;
    return ih.index() % step == 1 && ih.index() / step < n ? v : fsigf();
  };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnfitData,
    ::testing::Values(
        unfit_case{"AllMissing", only(0), dna_shell_min, dna_shell_max},
        unfit_case{"AllNegative",
                   [](const reflection&, const fsigf& v) { return fsigf(-v.f(), v.sigf()); },
                   dna_shell_min, dna_shell_max},
        unfit_case{"AllSigFInfinite",
                   [](const reflection&, const fsigf& v) { return fsigf(v.f(), inf); },
                   dna_shell_min, dna_shell_max},
        unfit_case{"AllInTheShell", [](const reflection&, const fsigf& v) { return v; }, 0.0f,
                   1.0f},
        unfit_case{"OneReflection", only(1), dna_shell_min, dna_shell_max},
        unfit_case{"FiveReflections", only(5), dna_shell_min, dna_shell_max}),
    [](const ::testing::TestParamInfo<unfit_case>& info) { return info.param.name; });

TEST(AnisotropyCorrectionRun, NoQualifyingReflectionEndsTheRunWithItsMessage) {
  const std::string dir = make_temp_dir("aniso_unfit");
  const std::string mtz = dir + "/negative.mtz";
  write_mtz(mtz, mtz_fixture(), [](const clipper::HKL&, double, float& f, float& sigf) {
    f = -10.0f;
    sigf = 1.0f;
    return true;
  });
  const run_result r = run_wvunek(
      {"-mtzin", mtz, "-f", "FP", "-sigf", "SIGFP", "-mode", "vunek"}, {{"WVUNEK", dir}});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.last_line(), "ERROR: Problem with anisotropy correction.") << r.out << r.err;
}

}  // namespace
