// Normalised amplitudes, the covering file, the disc averages and the progress bar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>  // for setenv, unsetenv
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "mtz_fixtures.h"
#include "run_binary.h"
#include "scores_test_access.h"
#include "wvunek_funcs.h"

namespace {

typedef vunek_scores_test_access access;
typedef std::function<void(const clipper::HKL&, double invresolsq, float& f)> amplitude_rule;

// Bounds of the stacking shell in 1/d^2, compared inclusively in single precision: 0.08505 is d of
// about 3.429 A and 0.088 is d of about 3.371 A, so 1/3.4^2 = 0.0865 lies inside.
constexpr float dna_shell_min = 0.08505f;
constexpr float dna_shell_max = 0.088f;
// The separator that the averaging step prints before its input cards; the log tests below compare
// whole outputs that begin with it.
const std::string rule =
    "\n ------------------------------------------------------------------------------\n";


// The amplitudes of the MTZ fixtures, sigF left to fill_dataset.
amplitude_rule random_wilson(unsigned seed) {
  // wilson_amplitudes also draws a sigF, which is thrown away here: fill_dataset derives sigF from
  // F itself.
  const amplitude_fn draw = wilson_amplitudes(seed);
  return [draw](const clipper::HKL& hkl, double s, float& f) {
    float sigf = 0;
    draw(hkl, s, f, sigf);
  };
}

// The dataset as the MTZ input leaves it, filled in place: every reflection of the
// asymmetric unit to `resolution`, or only `listed` ones when given.
void fill_dataset(vunek_dataset& dataset, const std::string& spacegroup,
                  const clipper::Cell_descr& cell, double resolution, const amplitude_rule& f_of,
                  const std::vector<clipper::HKL>& listed = {}) {
  clipper::HKL_info& hkls = dataset.get_hkls();
  // With no list, the last argument makes init generate every reflection of the asymmetric unit to
  // the resolution; with a list, it starts empty and only the listed indices are added.
  hkls.init(clipper::Spacegroup(clipper::Spgr_descr(spacegroup)), clipper::Cell(cell),
            clipper::Resolution(resolution), listed.empty());
  if (!listed.empty())
    hkls.add_hkl_list(listed);
  vunek_fsigf_data& fsigf = dataset.get_hkldata_fsigf();
  fsigf.init(hkls, hkls.cell());
  for (clipper::HKL_info::HKL_reference_index ih = hkls.first(); !ih.last(); ih.next()) {
    float f = 0;
    f_of(ih.hkl(), ih.invresolsq(), f);
    fsigf[ih].f() = f;
    // A NaN F gets a NaN sigF so the reflection stays missing as a whole; otherwise sigF is 5%
    // plus 0.01, e.g. F = 100 gives 5.01.
    fsigf[ih].sigf() = std::isnan(f) ? f : 0.05f * f + 0.01f;
  }
}

// Wilson-distributed amplitudes, F^2 = epsilon * Sigma(s) * x with x exponential, whose x
// are stratified: each run of `group` reflections in resolution order holds the
// exponential's quantiles, shuffled, scaled to a mean of exactly 1. So a shell's mean is
// that of the fall-off, and a 1% test of the normalisation is not lost in sampling noise.
value_of_hkl stratified_wilson(
    const clipper::HKL_info& hkls, unsigned seed, double b_factor) {
  constexpr int group = 64;
  std::vector<std::pair<double, clipper::HKL>> by_resolution;
  for (clipper::HKL_info::HKL_reference_index ih = hkls.first(); !ih.last(); ih.next())
    by_resolution.emplace_back(ih.invresolsq(), ih.hkl());
  // A stable sort keeps reflections of equal 1/d^2 in list order, so a given seed always gives
  // each index the same quantile.
  std::stable_sort(by_resolution.begin(), by_resolution.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<double> quantiles(group);
  double sum = 0;
  for (int j = 0; j < group; ++j)
    sum += quantiles[j] = -std::log(1.0 - (j + 0.5) / group);
  for (double& q : quantiles)
    q *= group / sum;
  std::mt19937 engine(seed);
  value_of_hkl f_of;
  for (std::size_t start = 0; start < by_resolution.size(); start += group) {
    // Each group is shuffled afresh from the previous order, so every full run of 64 reflections
    // holds each quantile once.
    std::shuffle(quantiles.begin(), quantiles.end(), engine);
    for (std::size_t j = start; j < std::min(start + group, by_resolution.size()); ++j) {
      const clipper::HKL& hkl = by_resolution[j].second;
      const double epsilon = hkls.spacegroup().hkl_class(hkl).epsilon();
      // Sigma(s) = 1000 exp(-B s / 2) with s = 1/d^2, the intensity fall-off of a Wilson B; for B
      // = 5 at 2.5 A (s = 0.16) it is 1000 exp(-0.4) = 670.
      const double sigma = 1000.0 * std::exp(-0.5 * b_factor * by_resolution[j].first);
      f_of[hkl] = static_cast<float>(std::sqrt(epsilon * sigma * quantiles[j - start]));
    }
  }
  return f_of;
}

struct wilson_dataset {
  // Declared before scores, so the dataset is built first and the scores object gets a live
  // pointer; destruction runs in reverse, dropping the scores first.
  std::unique_ptr<vunek_dataset> dataset{new vunek_dataset(1)};
  std::unique_ptr<vunek_scores> scores{new vunek_scores(dataset.get())};

  // `adjust` may change an amplitude after it is drawn.
  explicit wilson_dataset(const std::function<void(double invresolsq, float& f)>& adjust =
                              [](double, float&) {}) {
    const clipper::Cell_descr cell(80, 90, 100, 90, 90, 90);
    const double resolution = 2.5;
    // This list only sets the order of the stratified draw; fill_dataset regenerates the same list
    // from the same group, cell and resolution, so every f_of.at lookup finds its key.
    clipper::HKL_info shape(clipper::Spacegroup(clipper::Spgr_descr("P 21 21 21")),
                            clipper::Cell(cell), clipper::Resolution(resolution), true);
    // A gentle fall-off: the 12-parameter spline follows a Wilson B of 20 A^2 only to
    // about 1.5% in the outer shells, which would hide a 1% fault.
    const auto f_of = stratified_wilson(shape, 7, 5.0);
    fill_dataset(*dataset, "P 21 21 21", cell, resolution,
                 [&](const clipper::HKL& hkl, double s, float& f) {
                   // at() throws for an index the stratified map lacks, which would reveal a
                   // mismatch between the two lists.
                   f = f_of.at(hkl);
                   adjust(s, f);
                 });
  }

  void normalise() {
    // E-values must be computed before expand_to_P1 builds the lookup list from them; an ASSERT
    // failure here returns only from normalise, not from the test.
    std::unique_ptr<Vunek_Error> e(access::calculate_Evalues(*scores));
    ASSERT_EQ(e->Number(), 0);
    EXPECT_STREQ(e->Message(), "Normal termination");
    std::unique_ptr<Vunek_Error> p(access::expand_to_P1(*scores));
    ASSERT_EQ(p->Number(), 0);
  }

  // The 1/d^2 is narrowed to float before the inclusive comparison, as the shell limits are.
  bool in_shell(double invresolsq) const {
    const float s = static_cast<float>(invresolsq);
    return s >= dna_shell_min && s <= dna_shell_max;
  }
};

struct shell_mean {
  double sum = 0;
  int count = 0;
  // Divides by count without a check; callers assert a nonzero count before using it.
  double mean() const { return sum / count; }
};

// Mean E^2 in `shells` shells of equal reflection count outside the stacking shell, in
// resolution order, and in the stacking shell.
void shell_means(const wilson_dataset& w, int shells, std::vector<shell_mean>& outside,
                 shell_mean& inside) {
  const vunek_esige_data& e = access::e_values(*w.scores);
  std::vector<std::pair<double, double>> others;  // 1/d^2, E^2
  inside = shell_mean();
  for (clipper::HKL_info::HKL_reference_index ih = e.first(); !ih.last(); ih.next()) {
    // Missing E's count in no shell.
    if (e[ih].missing())
      continue;
    const double esq = e[ih].E() * e[ih].E();
    if (w.in_shell(ih.invresolsq())) {
      inside.sum += esq;
      ++inside.count;
    } else {
      others.emplace_back(ih.invresolsq(), esq);
    }
  }
  // Pairs sort by 1/d^2 first, so the bins below follow resolution order.
  std::sort(others.begin(), others.end());
  outside.assign(shells, shell_mean());
  for (std::size_t i = 0; i < others.size(); ++i) {
    // Equal-count bins: with 1000 reflections and 10 shells, i = 0..99 go to bin 0 and i = 999 to
    // bin 9; bin sizes differ by at most one.
    shell_mean& bin = outside[i * shells / others.size()];
    bin.sum += others[i].second;
    ++bin.count;
  }
}

TEST(Normalisation, MeanESquaredIsOneInEveryShell) {
  wilson_dataset w;
  w.normalise();
  std::vector<shell_mean> outside;
  shell_mean inside;
  shell_means(w, 10, outside, inside);
  for (std::size_t i = 0; i < outside.size(); ++i) {
    ASSERT_GT(outside[i].count, 500) << "shell " << i;
    EXPECT_NEAR(outside[i].mean(), 1.0, 0.01) << "shell " << i;
  }
  ASSERT_GT(inside.count, 300);
  // The stacking shell has fewer reflections and is not fitted, so a looser tolerance applies than
  // the 1% of the outer shells.
  EXPECT_NEAR(inside.mean(), 1.0, 0.05);
}

TEST(Normalisation, StackingShellIsScaledByTheCurveOfTheOthers) {
  // A shell four times as strong in intensity stays so: it took no part in the fit.
  wilson_dataset strong([](double s, float& f) {
    const float sf = static_cast<float>(s);
    if (sf >= dna_shell_min && sf <= dna_shell_max)
      f *= 2;
  });
  strong.normalise();
  std::vector<shell_mean> outside;
  shell_mean inside;
  shell_means(strong, 10, outside, inside);
  EXPECT_NEAR(inside.mean(), 4.0, 0.2);
  for (std::size_t i = 0; i < outside.size(); ++i)
    EXPECT_NEAR(outside[i].mean(), 1.0, 0.01) << "shell " << i;
}

// The scaling runs in chunks of the list on several threads: every E and its copy in the
// lookup list must be what the fitted function gives, evaluated reflection by reflection.
TEST(Normalisation, EveryChunkIsScaledAsTheFittedFunctionScales) {
  vunek_dataset dataset(1);
  vunek_scores scores(&dataset);
  int n = 0;
  fill_dataset(dataset, "P 21 21 21", {100, 110, 120, 90, 90, 90}, 2.2,
               [&, wilson = random_wilson(3)](const clipper::HKL& hkl, double s, float& f) {
                 wilson(hkl, s, f);
                 if (n++ % 13 == 5)
                   f = static_cast<float>(clipper::Util::nan());
               });
  const clipper::HKL_info& hkls = dataset.get_hkls();
  // Requires more than three times 16384 reflections; the failure message ties this bound to four
  // chunks.
  ASSERT_GT(hkls.num_reflections(), 3 * 16384) << "too few reflections for four chunks";
  std::unique_ptr<Vunek_Error> e(access::calculate_Evalues(scores));
  ASSERT_EQ(e->Number(), 0);
  std::unique_ptr<Vunek_Error> p(access::expand_to_P1(scores));
  ASSERT_EQ(p->Number(), 0);

  typedef clipper::datatypes::E_sigE<float> esige;
  const clipper::datatypes::Compute_EsigE_from_FsigF<float> e_from_f;
  clipper::HKL_data<esige> expected(hkls, hkls.cell());
  // First pass: E from F, unscaled, with the stacking shell nulled below so that it takes no part
  // in the fit.
  expected.compute(dataset.get_hkldata_fsigf(), e_from_f);
  for (clipper::HKL_info::HKL_reference_index ih = expected.first(); !ih.last(); ih.next()) {
    const float s = static_cast<float>(ih.invresolsq());
    if (s >= dna_shell_min && s <= dna_shell_max)
      expected[ih].set_null();
  }
  const clipper::BasisFn_spline basis(expected, 12, 2.0);
  const clipper::TargetFn_scaleEsq<esige> target(expected);
  // The reference curve: twelve spline parameters, all starting at 1, fitted to the E^2 target.
  const clipper::ResolutionFn escale(hkls, basis, target, std::vector<double>(12, 1.0), 0.0,
                                     false);
  // Recomputed from F so the stacking-shell reflections come back and are scaled by the same
  // curve.
  expected.compute(dataset.get_hkldata_fsigf(), e_from_f);
  int scaled = 0;
  for (clipper::HKL_info::HKL_reference_index ih = expected.first(); !ih.last(); ih.next())
    if (!expected[ih].missing()) {
      // The curve is fitted to E^2, so E is scaled by its square root.
      expected[ih].scale(std::sqrt(escale.f(ih)));
      ++scaled;
    }
  ASSERT_GT(scaled, 3 * 16384);
  const vunek_esige_data& got = access::e_values(scores);
  const vunek_esige_data& lookup = access::lookup(scores);
  for (int i = 0; i < hkls.num_reflections(); ++i) {
    ASSERT_EQ(got[i].missing(), expected[i].missing()) << hkls.hkl_of(i).format();
    if (expected[i].missing())
      continue;
    // Exact equality: the threaded scaling must match the reflection-by-reflection evaluation to
    // the last bit.
    ASSERT_EQ(got[i].E(), expected[i].E()) << hkls.hkl_of(i).format();
    ASSERT_EQ(got[i].sigE(), expected[i].sigE()) << hkls.hkl_of(i).format();
    // The lookup list holds a copy of each E, checked at the same index.
    ASSERT_EQ(lookup[i].E(), got[i].E()) << hkls.hkl_of(i).format();
    ASSERT_EQ(lookup[i].sigE(), got[i].sigE()) << hkls.hkl_of(i).format();
  }
}

TEST(Normalisation, MissingAmplitudeGivesMissingE) {
  int n = 0;
  wilson_dataset w([&n](double, float& f) {
    // Every seventh amplitude, starting with the first, is missing.
    if (n++ % 7 == 0)
      f = static_cast<float>(clipper::Util::nan());
  });
  w.normalise();
  const vunek_fsigf_data& fsigf = w.dataset->get_hkldata_fsigf();
  const vunek_esige_data& e = access::e_values(*w.scores);
  const vunek_esige_data& lookup = access::lookup(*w.scores);
  int missing = 0;
  for (clipper::HKL_info::HKL_reference_index ih = e.first(); !ih.last(); ih.next()) {
    ASSERT_EQ(e[ih].missing(), fsigf[ih].missing()) << ih.hkl().format();
    // The lookup is queried by index, not by position, so it checks the mapping from HKL as well.
    ASSERT_EQ(lookup[ih.hkl()].missing(), fsigf[ih].missing()) << ih.hkl().format();
    missing += e[ih].missing();
  }
  EXPECT_GT(missing, 1000);
}

TEST(Normalisation, SymmetryAndFriedelMatesLookUpTheSameE) {
  wilson_dataset w;
  w.normalise();
  const vunek_esige_data& e = access::e_values(*w.scores);
  const vunek_esige_data& lookup = access::lookup(*w.scores);
  const clipper::Spacegroup& sg = w.dataset->get_hkls().spacegroup();
  int checked = 0;
  for (clipper::HKL_info::HKL_reference_index ih = e.first(); !ih.last(); ih.next(), ++checked) {
    for (int op = 0; op < sg.num_symops(); ++op) {
      const clipper::HKL mate = ih.hkl().transform(sg.symop(op));
      const clipper::HKL friedel(-mate.h(), -mate.k(), -mate.l());
      // Each symmetry mate and its Friedel opposite must resolve to the very same E and sigE as
      // the stored reflection.
      for (const clipper::HKL& equivalent : {mate, friedel}) {
        const clipper::datatypes::E_sigE<float> found = lookup[equivalent];
        ASSERT_EQ(found.E(), e[ih].E()) << equivalent.format();
        ASSERT_EQ(found.sigE(), e[ih].sigE()) << equivalent.format();
      }
    }
  }
  EXPECT_GT(checked, 10000);
}

TEST(Normalisation, IndexBeyondTheLimitLooksUpMissing) {
  wilson_dataset w;
  w.normalise();
  const vunek_esige_data& lookup = access::lookup(*w.scores);
  // For the 80 x 90 x 100 cell at 2.5 A (1/d^2 limit 0.16), (10 10 10) has 1/d^2 = 0.038 and lies
  // inside.
  EXPECT_FALSE(lookup[clipper::HKL(10, 10, 10)].missing());
  for (const clipper::HKL& beyond :
       {clipper::HKL(33, 0, 0), clipper::HKL(0, 0, -41), clipper::HKL(20, 25, 30)})
    EXPECT_TRUE(lookup[beyond].missing()) << beyond.format();
}

TEST(Normalisation, LookupListLeavesAnEmptyP1List) {
  wilson_dataset w;
  w.normalise();
  const clipper::HKL_info& p1 = access::hkls_p1(*w.scores);
  const clipper::HKL_info& input = w.dataset->get_hkls();
  EXPECT_EQ(p1.spacegroup().spacegroup_number(), 1);
  // After the lookup list is built, the P1 list is left empty but keeps the input's cell and
  // resolution limit.
  EXPECT_EQ(p1.num_reflections(), 0);
  EXPECT_TRUE(p1.cell().equals(input.cell()));
  EXPECT_EQ(p1.resolution().limit(), input.resolution().limit());
}

struct failing_fit_case {
  const char* name;
  amplitude_rule f_of;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const failing_fit_case& c, std::ostream* os) { *os << c.name; }

class NormalisationWithoutFit : public ::testing::TestWithParam<failing_fit_case> {};

TEST_P(NormalisationWithoutFit, FailsWithItsMessage) {
  vunek_dataset dataset(1);
  vunek_scores scores(&dataset);
  fill_dataset(dataset, "P 21 21 21", {60, 70, 80, 90, 90, 90}, 3.0, GetParam().f_of);
  std::unique_ptr<Vunek_Error> e(access::calculate_Evalues(scores));
  EXPECT_EQ(e->Number(), 1);
  EXPECT_STREQ(e->Message(), "ERROR: Calculation of E-values failed.");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalisationWithoutFit,
    ::testing::Values(
        failing_fit_case{"EveryAmplitudeMissing",
                         [](const clipper::HKL&, double, float& f) {
                           f = static_cast<float>(clipper::Util::nan());
                         }},
        failing_fit_case{"OnlyTheStackingShellPresent",
                         [](const clipper::HKL&, double s, float& f) {
                           const float sf = static_cast<float>(s);
                           // Only the unfitted stacking shell has amplitudes, so nothing is left
                           // for the fit.
                           f = sf >= dna_shell_min && sf <= dna_shell_max
                                   ? 100.0f
                                   : static_cast<float>(clipper::Util::nan());
                         }},
        failing_fit_case{"FewerReflectionsThanCurveParameters",
                         [](const clipper::HKL& hkl, double, float& f) {
                           // Only (1 1 l) with l below 6 has an amplitude, fewer reflections than
                           // the curve has parameters, as the case name states.
                           f = hkl.h() == 1 && hkl.k() == 1 && hkl.l() < 6
                                   ? 100.0f + hkl.l()
                                   : static_cast<float>(clipper::Util::nan());
                         }}),
    [](const ::testing::TestParamInfo<failing_fit_case>& info) { return info.param.name; });

TEST(ShellRange, BothLimitsAreInside) {
  vunek_dataset dataset(1);
  vunek_scores scores(&dataset);
  const float lo = dna_shell_min, hi = dna_shell_max;
  const float nan = static_cast<float>(clipper::Util::nan());
  // The arguments are low limit, value, high limit; both limits count as inside.
  EXPECT_TRUE(access::contains(scores, lo, lo, hi));
  EXPECT_TRUE(access::contains(scores, lo, hi, hi));
  EXPECT_TRUE(access::contains(scores, lo, 0.086f, hi));
  // One float step beyond either limit is outside.
  EXPECT_FALSE(access::contains(scores, lo, std::nextafter(hi, 1.0f), hi));
  EXPECT_FALSE(access::contains(scores, lo, std::nextafter(lo, 0.0f), hi));
  // NaN in any of the three places gives false.
  EXPECT_FALSE(access::contains(scores, lo, nan, hi));
  EXPECT_FALSE(access::contains(scores, nan, 0.086f, hi));
  EXPECT_FALSE(access::contains(scores, lo, 0.086f, nan));
}

// ---- The covering file ----

// Points WVUNEK at a fresh installation root whose covering file holds `text`.
class installation_root {
 public:
  explicit installation_root(const std::string& name) : dir_(make_temp_dir(name)) {
    // The variable is set before the data directory exists; tests write the covering only after
    // construction.
    setenv("WVUNEK", dir_.c_str(), 1);
    run_program("/bin/mkdir", {"-p", dir_ + "/data"});
  }
  // Only the variable is unset; the directory stays on disk.
  ~installation_root() { unsetenv("WVUNEK"); }
  void write_covering(const std::string& text) const {
    write_file(dir_ + "/data/data_ico.dat", text);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

struct covering_case {
  const char* name;
  std::string spacegroup;
  std::string text;
  // The directions expected after reading, in file order.
  std::vector<std::pair<double, double>> kept;  // azimuth, elevation in degrees
};

void PrintTo(const covering_case& c, std::ostream* os) { *os << c.name; }

class CoveringFile : public ::testing::TestWithParam<covering_case> {};

TEST_P(CoveringFile, KeepsTheDirectionsOfTheAsymmetricUnit) {
  const covering_case& c = GetParam();
  installation_root root(std::string("covering_") + c.name);
  root.write_covering(c.text);
  vunek_dataset dataset(1);
  vunek_scores scores(&dataset);
  fill_dataset(dataset, c.spacegroup, {50, 60, 70, 90, 90, 90}, 4.0,
               [](const clipper::HKL&, double, float& f) { f = 1; });
  // A sentinel entry; the test expects the reading to leave only the kept directions.
  dataset.get_icodata().push_back(delta_theta{9, 9, 9, 9});  // emptied by the reading
  std::unique_ptr<Vunek_Error> e(access::read_covering(scores));
  ASSERT_EQ(e->Number(), 0);
  const std::vector<delta_theta>& got = dataset.get_icodata();
  ASSERT_EQ(got.size(), c.kept.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The factor is pi/180; exact comparison means the read angles must equal degrees times this
    // double constant bit for bit.
    EXPECT_EQ(got[i].theta, c.kept[i].first * 0.017453292519943295) << i;
    EXPECT_EQ(got[i].delta, c.kept[i].second * 0.017453292519943295) << i;
    // -3 marks a direction whose average is not computed yet.
    EXPECT_EQ(got[i].average_intensity, -3) << i;
    EXPECT_EQ(got[i].npoints, -3) << i;
  }
}

const std::vector<std::pair<double, double>> three_up = {{10, 80}, {20.5, 45}, {-30, 10}};

INSTANTIATE_TEST_SUITE_P(
    Cases, CoveringFile,
    ::testing::Values(
        covering_case{"OnePairPerLine", "P 1", "header 1 2 3\n10 80\n20.5 45\n-30 10\n",
                      three_up},
        covering_case{"NoFinalNewline", "P 1", "header\n10 80\n20.5 45\n-30 10", three_up},
        covering_case{"PairsSplitAndJoined", "P 1", "header\n10\n80 20.5\t45\n\n  -30\n10\n",
                      three_up},
        covering_case{"HeaderOnly", "P 1", "10 80 20 45\n", {}},
        covering_case{"EmptyFile", "P 1", "", {}},
        covering_case{"StopsAtANonNumber", "P 1", "h\n10 80\n20.5 45\nx 1\n-30 10\n",
                      {{10, 80}, {20.5, 45}}},
        covering_case{"StopsAtANonNumberElevation", "P 1", "h\n10 80\n20.5 abc\n-30 10\n",
                      {{10, 80}}},
        covering_case{"LoneLastNumberIgnored", "P 1", "h\n10 80\n20.5\n", {{10, 80}}},
        // P1 keeps the upper half; mmm keeps the octant of positive h, k and l.
        covering_case{"LowerHalfDroppedInP1", "P 1", "h\n10 80\n10 -80\n-170 -5\n170 5\n",
                      {{10, 80}, {170, 5}}},
        covering_case{"OctantKeptInP212121", "P 21 21 21",
                      "h\n45 30\n-45 30\n135 30\n45 -30\n20 70\n", {{45, 30}, {20, 70}}}),
    [](const ::testing::TestParamInfo<covering_case>& info) { return info.param.name; });

TEST(CoveringFileMissing, FailsWithItsMessage) {
  installation_root root("covering_missing");
  vunek_dataset dataset(1);
  vunek_scores scores(&dataset);
  // No covering file is written, so the open fails.
  std::unique_ptr<Vunek_Error> e(access::read_covering(scores));
  EXPECT_EQ(e->Number(), 1);
  EXPECT_STREQ(e->Message(), "ERROR: Unable to open data_ico.dat file - check your installation!");
}

// ---- The disc average ----

constexpr double centre = 1.0 / 3.4000000953674316;
// The float half-thickness and radius widened to double, the exact values the boundary cases aim
// at.
constexpr double half_thickness = 0.019999999552965164;  // 0.02f
constexpr double radius = 0.09000000357627869;           // 0.09f

struct disc_case {
  const char* name;
  std::string spacegroup;
  clipper::Cell_descr cell;
  // Maps index to E; count and mean are doubles, matching what single_average writes out.
  value_of_hkl stored_e;  // the rest of the list is missing
  double theta_deg, delta_deg;
  double count, mean;
};

void PrintTo(const disc_case& c, std::ostream* os) { *os << c.name; }

class DiscAverage : public ::testing::TestWithParam<disc_case> {};

TEST_P(DiscAverage, CountsWhatLiesInTheDisc) {
  const disc_case& c = GetParam();
  vunek_dataset dataset(1);
  vunek_scores scores(&dataset);
  std::vector<clipper::HKL> listed;
  for (const auto& he : c.stored_e)
    listed.push_back(he.first);
  // In these cells (0 0 1) lies along z, off every disc direction tested, so the list is never
  // empty, even in EmptyDisc.
  listed.push_back(clipper::HKL(0, 0, 1));  // a reflection outside every disc here
  fill_dataset(dataset, c.spacegroup, c.cell, 1.0, [](const clipper::HKL&, double, float& f) {
    f = 1;
  }, listed);
  // The E's are installed straight into the lookup list, bypassing normalisation, so each case
  // controls exactly which E's exist.
  access::set_lookup(scores, dataset.get_hkls(), c.stored_e);
  // -3 sentinels show that single_average wrote both outputs.
  double mean = -3, count = -3;
  access::single_average(scores, c.theta_deg * M_PI / 180, c.delta_deg * M_PI / 180, mean, count);
  EXPECT_EQ(count, c.count);
  EXPECT_DOUBLE_EQ(mean, c.mean);
}

// A cell that puts reflection (1, 0, 0) at `distance` along the disc direction x.
clipper::Cell_descr cell_along_x(double distance, double b = 5) {
  // In this orthogonal cell (1 0 0) lies at 1/a = distance along x, and with the default b = 5 the
  // rows (1 +-1 0) sit 0.2 off the axis, outside the 0.09 radius.
  return clipper::Cell_descr(1.0 / distance, b, 5, 90, 90, 90);
}

// For the direction x, u = (1, 0, 0) exactly: d_longit of (1 0 0) and d_lateral of
// (1 1 0) as the averaging computes them.
double longit_of_100(const clipper::Cell_descr& cell) {
  const clipper::Coord_reci_orth s = clipper::HKL(1, 0, 0).coord_reci_orth(clipper::Cell(cell));
  // Signed distance from the disc's centre along u: positive beyond it, negative short of it.
  return s * clipper::Vec3<>(1, 0, 0) - centre;
}
double lateral_of_110(const clipper::Cell_descr& cell) {
  const clipper::Vec3<> u(1, 0, 0);
  const clipper::Coord_reci_orth s = clipper::HKL(1, 1, 0).coord_reci_orth(clipper::Cell(cell));
  // The part of s perpendicular to u; its length is compared with the radius.
  const clipper::Vec3<> off = s - (s * u) * u;
  return std::sqrt(off * off);
}

// The cell, among those a few rounding steps from `guess` in the edge that `vary` sets,
// whose `distance` is exactly `target`: boundary cases on the boundary itself.
clipper::Cell_descr exact_cell(double guess, double target,
                               const std::function<clipper::Cell_descr(double)>& vary,
                               const std::function<double(const clipper::Cell_descr&)>& distance) {
  double up = guess, down = guess;
  // Walks one ulp up and one ulp down per step from the guess, up to 4096 steps each way,
  // returning the first edge whose distance equals the target exactly.
  for (int step = 0; step < 4096; ++step) {
    if (distance(vary(up)) == target)
      return vary(up);
    if (distance(vary(down)) == target)
      return vary(down);
    up = std::nextafter(up, 1e9);
    down = std::nextafter(down, 0.0);
  }
  // Recorded as a test failure; the guess is still returned so the case can run.
  ADD_FAILURE() << "no cell edge gives the distance " << target;
  return vary(guess);
}

clipper::Cell_descr on_face(double signed_half_thickness) {
  // Varies a so that (1 0 0) lies exactly on the face at centre plus the signed half-thickness.
  return exact_cell(1.0 / (centre + signed_half_thickness), signed_half_thickness,
                    [](double a) { return clipper::Cell_descr(a, 5, 5, 90, 90, 90); },
                    longit_of_100);
}

clipper::Cell_descr on_rim() {
  // Keeps (1 0 0) at the centre and varies b so that (1 1 0) lies exactly one radius off the axis.
  return exact_cell(1.0 / radius, radius, [](double b) { return cell_along_x(centre, b); },
                    lateral_of_110);
}

// E = 2 gives E^2 = 4, the expected mean of a one-reflection disc.
const value_of_hkl on_axis_e = {{clipper::HKL(1, 0, 0), 2.0f}};
// Only (1 1 0) sits on the rim exactly; (1 -1 0) may be a rounding step off.
const value_of_hkl rim_e = {{clipper::HKL(1, 0, 0), 2.0f}, {clipper::HKL(1, 1, 0), 3.0f}};

// OnTheRim averages E^2 of 4 and 9 to 6.5; JustOutsideTheRim moves (1 1 0) to 1e-12 beyond the
// radius, leaving only (1 0 0). Azimuth 180 points along -x and meets (-1 0 0), the Friedel mate
// of the stored (1 0 0). With b = 3.4f and azimuth 90, (0 1 0) sits at the centre along y, while
// (0 1 +-1) and (+-1 1 0) lie 1/20 = 0.05 off the axis. In P 1 2 1, (0 1 -1) is equivalent to (0 1
// 1) and (-1 1 0) to (1 1 0), giving the count of 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscAverage,
    ::testing::Values(
        disc_case{"AtTheCentre", "P 1", cell_along_x(centre), on_axis_e, 0, 0, 1, 4},
        disc_case{"OnTheFarFace", "P 1", on_face(half_thickness), on_axis_e, 0, 0, 1, 4},
        // 0.02 itself lies beyond the single-precision half-thickness.
        disc_case{"AtDoublePrecisionFarFace", "P 1", cell_along_x(centre + 0.02), on_axis_e, 0,
                  0, 0, 0},
        disc_case{"OnTheNearFace", "P 1", on_face(-half_thickness), on_axis_e, 0, 0, 1, 4},
        disc_case{"AtDoublePrecisionNearFace", "P 1", cell_along_x(centre - 0.02), on_axis_e, 0,
                  0, 0, 0},
        disc_case{"OnTheRim", "P 1", on_rim(), rim_e, 0, 0, 2, (4 + 9) / 2.0},
        disc_case{"JustOutsideTheRim", "P 1", cell_along_x(centre, 1.0 / (radius + 1e-12)), rim_e,
                  0, 0, 1, 4},
        disc_case{"EmptyDisc", "P 1", cell_along_x(centre), {}, 0, 0, 0, 0},
        disc_case{"OppositeDirectionMeetsTheFriedelMate", "P 1", cell_along_x(centre), on_axis_e,
                  180, 0, 1, 4},
        // An elevation of a half turn gives the same direction with a last component of
        // about 1e-16: the steps along l barely move along it.
        disc_case{"ElevationOfAHalfTurn", "P 1", cell_along_x(centre), on_axis_e, 0, 180, 1, 4},
        // In P 1 2 1, (0 1 0) is absent; its row mates (0 1 -1) and (0 1 1) are one
        // reflection, counted for each index.
        disc_case{"AbsentIndexNeverCounts", "P 1 21 1", {20, 3.4000000953674316, 20, 90, 90, 90},
                  {{clipper::HKL(0, 1, 0), 10.0f}, {clipper::HKL(0, 1, 1), 2.0f}}, 90, 0, 2, 4},
        disc_case{"SymmetryEquivalentsCountEach", "P 1 2 1", {20, 3.4000000953674316, 20, 90, 90, 90},
                  {{clipper::HKL(0, 1, 0), 3.0f}, {clipper::HKL(0, 1, 1), 2.0f},
                   {clipper::HKL(1, 1, 0), 1.0f}},
                  90, 0, 5, (9 + 4 + 4 + 1 + 1) / 5.0}),
    [](const ::testing::TestParamInfo<disc_case>& info) { return info.param.name; });

// ---- The progress bar ----

std::string bar_text(int directions) {
  ::testing::internal::CaptureStdout();
  {
    // A bar 73 wide: per the cases below, n directions print n - 1 signs, capped at 71, and none
    // for zero or one.
    vunek_scores::progress_bar bar(73);
    for (int iq = 0; iq < directions; ++iq)
      bar.progress_bar_increase(static_cast<double>(iq) / directions);
  }
  return ::testing::internal::GetCapturedStdout();
}

std::string expected_bar(int signs) {
  return "\n\n 0%" + std::string(70, ' ') + "100%\n |" + std::string(signs, '=') + "| DONE\n\n\n";
}

TEST(ProgressBar, OneSignPerDirectionUpToTheWidth) {
  const std::pair<int, int> signs_for[] = {{0, 0}, {1, 0}, {10, 9}, {72, 71}, {73, 71}, {100, 71},
                                           {2562, 71}};
  for (const auto& ds : signs_for)
    EXPECT_EQ(bar_text(ds.first), expected_bar(ds.second)) << ds.first << " directions";
}

// ---- The whole step ----

std::string covering_text(const std::vector<std::pair<double, double>>& directions) {
  // The header line that the reading skips.
  std::string text = "azimuth elevation\n";
  for (const auto& d : directions)
    text += std::to_string(d.first) + " " + std::to_string(d.second) + "\n";
  return text;
}

TEST(AllAverages, EveryDiscEmptyGivesZeroNotMinusThree) {
  installation_root root("averages_empty");
  root.write_covering(covering_text({{10, 80}, {20, 45}, {-30, 10}}));
  vunek_dataset dataset(1);
  vunek_scores scores(&dataset);
  // Nothing reaches 1/3.4 A^-1 in a 4 A data set.
  fill_dataset(dataset, "P 1", {40, 40, 40, 90, 90, 90}, 4.0,
               [](const clipper::HKL&, double, float& f) { f = 10; });
  ::testing::internal::CaptureStdout();
  std::unique_ptr<Vunek_Error> e(scores.calculate_all_averages());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(e->Number(), 0);
  // The count of directions is printed in a field five wide; three directions give a bar of two
  // signs.
  EXPECT_EQ(out, rule + "  VUNEK Input cards\n\n    VUNEK will calculate     3 average "
                        "intensities.\n" + expected_bar(2));
  EXPECT_EQ(dataset.get_max_average(), 0.0f);
  for (const delta_theta& d : dataset.get_icodata()) {
    EXPECT_EQ(d.average_intensity, 0);
    EXPECT_EQ(d.npoints, 0);
  }
}

// Without a direction there is nothing to average: the step fails on the covering before the
// averages' section, and the strongest mean stays not computed.
TEST(AllAverages, NoDirectionEndsTheStepOnTheCovering) {
  installation_root root("averages_none");
  root.write_covering("header only\n");
  vunek_dataset dataset(0);
  vunek_scores scores(&dataset);
  fill_dataset(dataset, "P 1", {40, 40, 40, 90, 90, 90}, 3.0,
               [](const clipper::HKL&, double, float& f) { f = 10; });
  ::testing::internal::CaptureStdout();
  std::unique_ptr<Vunek_Error> e(scores.calculate_all_averages());
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The step fails on the covering before printing anything, so the strongest mean keeps its -3.
  EXPECT_EQ(e->Number(), 1);
  EXPECT_STREQ(e->Message(), "ERROR: The covering file data_ico.dat yields no direction of the "
                             "asymmetric unit - check your installation!");
  EXPECT_EQ(out, "");
  EXPECT_EQ(dataset.get_max_average(), -3.0f);
}

TEST(AllAverages, MeansAreStoredAndTheStrongestKept) {
  installation_root root("averages_stored");
  root.write_covering(covering_text({{0, 90}, {0, 30}, {60, 20}, {100, 5}, {-40, 50}}));
  vunek_dataset dataset(1);
  vunek_scores scores(&dataset);
  fill_dataset(dataset, "P 21 21 21", {50, 60, 70, 90, 90, 90}, 2.8,
               random_wilson(3));
  ::testing::internal::CaptureStdout();
  std::unique_ptr<Vunek_Error> e(scores.calculate_all_averages());
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(e->Number(), 0);
  const std::vector<delta_theta>& directions = dataset.get_icodata();
  // (100, 5) has x < 0 and (-40, 50) has y < 0, so they fall outside the octant.
  ASSERT_EQ(directions.size(), 3u);  // (0, 90), (0, 30) and (60, 20) lie in the octant
  double strongest = -3;
  for (const delta_theta& d : directions) {
    EXPECT_GT(d.npoints, 50);
    EXPECT_GT(d.average_intensity, 0.5);
    EXPECT_LT(d.average_intensity, 2.0);
    strongest = std::max(strongest, d.average_intensity);
  }
  EXPECT_EQ(dataset.get_max_average(), static_cast<float>(strongest));
}

// The loop over the covering looks a disc's reflections up in a table of the shell; each
// direction's count and mean are those of the symmetry search, to the last bit. Every
// eleventh amplitude is missing, and the groups bring centring, screw-axis absences,
// three- and six-fold axes and an oblique cell.
TEST(AllAverages, ShellLookupGivesWhatTheSymmetrySearchGives) {
  installation_root root("averages_lookup");
  std::vector<std::pair<double, double>> grid;
  // 40 azimuths times 23 elevations give 920 directions, each offset by 0.5 and 0.25 degree from
  // whole multiples of the steps.
  for (int azimuth = -180; azimuth < 180; azimuth += 9)
    for (int elevation = -88; elevation <= 88; elevation += 8)
      grid.push_back({azimuth + 0.5, elevation + 0.25});
  root.write_covering(covering_text(grid));
  const std::vector<std::pair<std::string, clipper::Cell_descr>> groups = {
      {"P 1", {30, 36, 41, 77, 86, 97}},
      {"P 21 21 21", {40, 45, 50, 90, 90, 90}},
      {"C 1 2 1", {60, 35, 40, 90, 107.5, 90}},
      {"R 3 :H", {50, 50, 60, 90, 90, 120}},
      {"P 61 2 2", {40, 40, 70, 90, 90, 120}},
      {"P 43 21 2", {45, 45, 55, 90, 90, 90}}};
  for (const auto& [group, cell] : groups) {
    vunek_dataset dataset(1);
    vunek_scores scores(&dataset);
    const amplitude_rule wilson = random_wilson(5);
    int n = 0;
    fill_dataset(dataset, group, cell, 2.6, [&](const clipper::HKL& hkl, double s, float& f) {
      wilson(hkl, s, f);
      // Every eleventh amplitude, from the fifth on, is missing.
      if (n++ % 11 == 4)
        f = static_cast<float>(clipper::Util::nan());
    });
    ::testing::internal::CaptureStdout();
    std::unique_ptr<Vunek_Error> e(scores.calculate_all_averages());
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(e->Number(), 0) << group;
    ASSERT_GT(dataset.get_icodata().size(), 10u) << group;
    for (const delta_theta& d : dataset.get_icodata()) {
      double mean = -3, count = -3;
      // single_average is the symmetry search; the stored count and mean must match it exactly.
      access::single_average(scores, d.theta, d.delta, mean, count);
      ASSERT_GT(count, 0) << group;
      ASSERT_EQ(d.npoints, count) << group << " " << d.theta << " " << d.delta;
      ASSERT_EQ(d.average_intensity, mean) << group << " " << d.theta << " " << d.delta;
    }
  }
}

TEST(AllAverages, FailedNormalisationEndsTheStepSilently) {
  installation_root root("averages_failed");
  root.write_covering(covering_text({{0, 90}}));
  vunek_dataset dataset(1);
  vunek_scores scores(&dataset);
  fill_dataset(dataset, "P 1", {40, 40, 40, 90, 90, 90}, 3.0,
               [](const clipper::HKL&, double, float& f) {
                 f = static_cast<float>(clipper::Util::nan());
               });
  ::testing::internal::CaptureStdout();
  std::unique_ptr<Vunek_Error> e(scores.calculate_all_averages());
  // Normalisation fails before anything is printed, and no direction is stored.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(e->Number(), 1);
  EXPECT_STREQ(e->Message(), "ERROR: Calculation of E-values failed.");
  EXPECT_TRUE(dataset.get_icodata().empty());
}

// ---- Through the built binary ----

struct binary_run {
  std::string root;
  run_result result;
};

// A DNA-mode run on a generated file, with `covering` as the installation's covering file
// (none when empty).
binary_run run_on_generated_file(const std::string& name, const std::string& covering) {
  binary_run run;
  run.root = make_temp_dir(name);
  run_program("/bin/mkdir", {"-p", run.root + "/data"});
  if (!covering.empty())
    write_file(run.root + "/data/data_ico.dat", covering);
  const std::string mtz = run.root + "/crystal.mtz";
  mtz_fixture fixture;
  fixture.resolution = 2.8;
  write_mtz(mtz, fixture, wilson_amplitudes(11));
  // The installation root reaches the binary only through the WVUNEK variable passed in its
  // environment.
  run.result = run_wvunek({"-mtzin", mtz, "-f", "FP", "-sigf", "SIGFP", "-mode", "vunek"},
                          {{"WVUNEK", run.root}});
  return run;
}

// The log after the input summary, whose last line is the resolution range.
std::string after_input_summary(const std::string& out) {
  const std::string::size_type range = out.find("    Resolution range: ");
  if (range == std::string::npos)
    return "";
  // The remainder starts on the line after the resolution range.
  return out.substr(out.find('\n', range) + 1);
}

TEST(AveragesRun, PrintsTheCountAndTheBarAfterTheInputSummary) {
  // Ten directions in the octant of P 21 21 21, two outside it.
  std::vector<std::pair<double, double>> directions;
  for (int i = 0; i < 10; ++i)
    directions.emplace_back(5.0 + 8 * i, 10.0 + 7 * i);
  directions.emplace_back(-20, 30);
  directions.emplace_back(40, -30);
  const binary_run run = run_on_generated_file("run_averages", covering_text(directions));
  // The exit status is 1 here as in the failing runs; only the log after the input summary is
  // compared in full.
  EXPECT_EQ(run.result.exit_status, 1);
  const std::string expected = rule + "  VUNEK Input cards\n\n"
                               "    VUNEK will calculate    10 average intensities.\n" +
                               expected_bar(9);
  EXPECT_EQ(after_input_summary(run.result.out).substr(0, expected.size()), expected)
      << run.result.out;
}

TEST(AveragesRun, MissingCoveringFileEndsTheRun) {
  const binary_run run = run_on_generated_file("run_no_covering", "");
  EXPECT_EQ(run.result.exit_status, 1);
  EXPECT_EQ(after_input_summary(run.result.out),
            "ERROR: Unable to open data_ico.dat file - check your installation!\n")
      << run.result.out;
}

// A covering that yields no direction, by holding none or none of the asymmetric unit of
// P 21 21 21, ends the run with a message on the covering, before the averages.
TEST(AveragesRun, CoveringWithoutADirectionEndsTheRun) {
  // One covering holds no direction at all; the other holds only directions outside the octant.
  for (const char* covering : {"header only\n", "h\n-20 30\n40 -30\n"}) {
    const binary_run run = run_on_generated_file("run_covering_no_direction", covering);
    EXPECT_EQ(run.result.exit_status, 1);
    EXPECT_EQ(after_input_summary(run.result.out),
              "ERROR: The covering file data_ico.dat yields no direction of the asymmetric unit "
              "- check your installation!\n")
        << run.result.out;
  }
}

}  // namespace
