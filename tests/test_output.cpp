// The classification: the verdict words, the probability bars, the feature vector and the
// model checks, in process and through the built binary.
#include <gtest/gtest.h>

#include <sys/stat.h>  // for mkdir

#include <cmath>
#include <cstdlib>  // for setenv, srand
#include <functional>
#include <limits>
#include <memory>

#include <libsvm/svm.h>

#include "mtz_fixtures.h"
#include "run_binary.h"
#include "training_ranges_file.h"
#include "wvunek_funcs.h"

// Tests the classification stage: the plain-English verdict, the probability bars, the value
// clamp, the scaled feature vector, the choice of model file and how bad model files are refused.
// The access class reaches `vunek_output` members that the tests need but do not otherwise call.
// In-process tests wrap a `vunek_dataset` in a `vunek_output`, set its values, and check what
// comes back or what is printed to stdout. Binary tests build a temporary installation, train
// small libsvm models into it, point the `WVUNEK` variable at it, run the built program, and
// compare its log or the tail of its output.
class vunek_output_test_access {
 public:
  // Passes a fixed cutoff of 0.01 as the third argument; the ExactlyTheCutoffIsPossible case below
  // shows that a probability equal to 0.01 is still reported as possible.
  static std::vector<std::string> verdict(vunek_output& output, int label,
                                          const std::vector<double>& probabilities) {
    std::unique_ptr<std::vector<std::string>> lines(
        output.prepare_plain_english_output(label, probabilities.data(), 0.01f));
    return *lines;
  }
  // Returns the number of '=' characters and prints the bar line to stdout, so callers have to
  // capture stdout to see the text.
  static int bar(vunek_output& output, float probability) {
    return output.draw_horizontal_bar(probability);
  }
  static float bound(const vunek_output& output, float min, float val, float max) {
    return output.bound(min, val, max);
  }
  static std::vector<double> features(const vunek_output& output) {
    return output.scaled_features();
  }
  static std::string model_path(const vunek_output& output) { return output.model_path(); }
};

namespace {

typedef vunek_output_test_access access;

const std::string no_model_message = "ERROR: Unable to open a SVM model - check your installation! ";

// ---- verdict -------------------------------------------------------------------------

struct verdict_case {
  // Used as the test-name suffix by the name generator below, so each name must be unique and a
  // valid identifier.
  const char* name;
  // Nonzero selects DNA mode, which heads the output with "VUNEK says:"; zero selects RNA mode
  // with "WUNEK says:".
  int use_vunek;
  // One of 1 (complex), 2 (nucleic acid only) or 3 (protein only), matching the wording in the
  // cases.
  int label;
  // Index 0 holds label 1, so the winning label's probability sits at probabilities[label - 1].
  std::vector<double> probabilities;  // in label order
  std::vector<std::string> lines;     // after the mode line and the empty line
};

// Makes gtest print only the case name, rather than a byte dump of the struct, when a case fails.
void PrintTo(const verdict_case& c, std::ostream* os) { *os << c.name; }

class Verdict : public ::testing::TestWithParam<verdict_case> {};

TEST_P(Verdict, Lines) {
  const verdict_case& c = GetParam();
  vunek_dataset dataset(c.use_vunek);
  vunek_output output(&dataset);
  // The verdict always starts with the mode line and an empty line, so each case lists only the
  // lines after them.
  std::vector<std::string> expected{c.use_vunek ? "VUNEK says:" : "WUNEK says:", ""};
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  EXPECT_EQ(access::verdict(output, c.label, c.probabilities), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Verdict,
    ::testing::Values(
        verdict_case{"VeryLikelyProteinWithComplexPossible", 1, 3, {0.03, 0.004, 0.966},
                     {"Your crystal is very likely to contain only protein.",
                      "It may contain a complex with 3% probability,",
                      "but almost certainly does not contain DNA only."}},
        verdict_case{"AlmostCertainSaysNothingOfTheOthers", 0, 2, {0.004, 0.995, 0.001},
                     {"Your crystal almost certainly contains RNA only."}},
        verdict_case{"NotClearWithBothOthersPossible", 1, 1, {0.6, 0.3, 0.1},
                     {"The result is not clear, but your crystal probably", "contains a complex.",
                      "It may contain DNA only with 30% probability,",
                      "or only protein with 10% probability."}},
        verdict_case{"BothOthersImprobable", 1, 1, {0.985, 0.008, 0.007},
                     {"Your crystal is very likely to contain a complex.",
                      "It almost certainly does not contain DNA only", "nor only protein."}},
        verdict_case{"ExactlyPointNinetyNineIsOnlyVeryLikely", 1, 3, {0.005, 0.005, 0.99},
                     {"Your crystal is very likely to contain only protein.",
                      "It almost certainly does not contain a complex", "nor DNA only."}},
        verdict_case{"ExactlyPointNineIsOnlyLikely", 1, 2, {0.05, 0.9, 0.05},
                     {"Your crystal is likely to contain DNA only.",
                      "It may contain a complex with 5% probability,",
                      "or only protein with 5% probability."}},
        verdict_case{"ExactlyPointEightIsNotClear", 0, 1, {0.8, 0.15, 0.05},
                     {"The result is not clear, but your crystal probably", "contains a complex.",
                      "It may contain RNA only with 15% probability,",
                      "or only protein with 5% probability."}},
        verdict_case{"ExactlyTheCutoffIsPossible", 1, 3, {0.01, 0.005, 0.985},
                     {"Your crystal is very likely to contain only protein.",
                      "It may contain a complex with 1% probability,",
                      "but almost certainly does not contain DNA only."}},
        verdict_case{"OnlyTheSecondOtherPossible", 1, 1, {0.905, 0.005, 0.09},
                     {"Your crystal is very likely to contain a complex.",
                      "It may contain only protein with 9% probability,",
                      "but almost certainly does not contain DNA only."}},
        verdict_case{"HalvesRoundToEven", 1, 2, {0.125, 0.5, 0.375},
                     {"The result is not clear, but your crystal probably", "contains DNA only.",
                      "It may contain a complex with 12% probability,",
                      "or only protein with 38% probability."}},
        verdict_case{"ProteinInRnaMode", 0, 3, {0.3, 0.02, 0.68},
                     {"The result is not clear, but your crystal probably",
                      "contains only protein.", "It may contain a complex with 30% probability,",
                      "or RNA only with 2% probability."}}),
    [](const ::testing::TestParamInfo<verdict_case>& info) { return info.param.name; });

// ---- probability bars ----------------------------------------------------------------

struct bar_case {
  // Used as the test-name suffix, so it must be a valid identifier.
  const char* name;
  float probability;
  // Both the expected return value and the count of '=' characters in the printed line; the other
  // 40 - filled columns are spaces.
  int filled;
  const char* percentage;  // the five-character field
};

void PrintTo(const bar_case& c, std::ostream* os) { *os << c.name; }

class ProbabilityBar : public ::testing::TestWithParam<bar_case> {};

// The whole line is checked byte for byte: two spaces, a pipe, 40 bar columns, a pipe, three
// spaces, the five-wide percentage, '%' and a newline. For 0.5 this is 19 '=' and 21 spaces, then
// "|      50%".
TEST_P(ProbabilityBar, ExactText) {
  const bar_case& c = GetParam();
  vunek_dataset dataset(1);
  vunek_output output(&dataset);
  ::testing::internal::CaptureStdout();
  const int filled = access::bar(output, c.probability);
  const std::string text = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(filled, c.filled);
  // The 40-column width is fixed here, so a filled value outside 0..40 cannot give a matching
  // line.
  EXPECT_EQ(text, "  |" + std::string(c.filled, '=') + std::string(40 - c.filled, ' ') + "|   " +
                      c.percentage + "%\n");
}

// The cases sit at float values where the running thresholds and the rounding matter, as the
// inline notes trace for 0.025, 0.5 and 0.75.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbabilityBar,
    ::testing::Values(bar_case{"Zero", 0.0f, 0, "    0"},
                      // the first threshold is the same float: not below it; 2.5000000373 rounds up
                      bar_case{"FirstThreshold", 0.025f, 0, "    3"},
                      // threshold 20 drifted just above one half
                      bar_case{"Half", 0.5f, 19, "   50"},
                      // threshold 30 drifted just below three quarters
                      bar_case{"ThreeQuarters", 0.75f, 30, "   75"},
                      bar_case{"NinetyNine", 0.99f, 39, "   99"},
                      bar_case{"One", 1.0f, 40, "  100"}),
    [](const ::testing::TestParamInfo<bar_case>& info) { return info.param.name; });

// ---- the clamp of the second map's window --------------------------------------------

TEST(OutputBound, ClampsAndTakesTheUpperLimitForNotANumber) {
  // The output object is built only to call bound on it; the dataset needs no data read in.
  vunek_dataset dataset(1);
  vunek_output output(&dataset);
  // NaN fails every comparison. Expecting 10 for it fixes which limit the clamp's comparisons fall
  // through to.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // With limits 3 and 10: 11 and +inf become 10, 2, -2 and -inf become 3, and 3, 5.5 and 10 pass
  // unchanged.
  struct { float val, expected; } cases[] = {
      {5.5f, 5.5f}, {10.0f, 10.0f}, {11.0f, 10.0f}, {nan, 10.0f}, {inf, 10.0f},
      {3.0f, 3.0f}, {2.0f, 3.0f},   {-2.0f, 3.0f},  {-inf, 3.0f}};
  for (const auto& c : cases)
    EXPECT_EQ(access::bound(output, 3.0f, c.val, 10.0f), c.expected) << c.val;
}

// ---- models for the tests ------------------------------------------------------------

struct training_point {
  // Index 0 is the scaled inverse cube root of the volume and index 1 the scaled E^2; a third
  // entry, when present, carries the scaled Phaser gain.
  std::vector<double> features;
  // The class label libsvm trains on, from 1 to 3.
  int label;
};

// Class bands across the scaled E^2 feature (index 1), in the order given; each band is a
// row of points over the scaled inverse cube root of the cell volume.
std::vector<training_point> banded_points(const std::vector<std::pair<int, double>>& bands,
                                          std::size_t feature_count = 2) {
  // Three bands give 24 points, eight per band, all on the same feature-0 grid, so only feature 1
  // separates the classes.
  std::vector<training_point> points;
  for (const auto& band : bands)
    for (int i = 0; i < 8; ++i) {
      // For i from 0 to 7, feature 0 runs from 0.1 to 0.8. Band {2, 0.8} gives (0.1, 0.8) up to
      // (0.8, 0.8), all labelled 2.
      std::vector<double> features{0.1 + 0.1 * i, band.second};
      // Pads any feature past the second with 0.5. It only pads while feature_count is at least 2.
      features.resize(feature_count, 0.5);
      points.push_back({features, band.first});
    }
  return points;
}

// libsvm lists a model's labels in the order in which the training points bring them.
void save_trained_model(const std::string& path, const std::vector<training_point>& points,
                        bool probability = true) {
  // Holds the node arrays themselves; rows below stores pointers into them.
  std::vector<std::vector<svm_node>> vectors;
  std::vector<double> labels;
  for (const training_point& point : points) {
    std::vector<svm_node> nodes;
    for (std::size_t i = 0; i < point.features.size(); ++i)
      nodes.push_back({static_cast<int>(i), point.features[i]});
    // libsvm ends each sparse row with an index of -1.
    nodes.push_back({-1, 0.0});
    vectors.push_back(nodes);
    labels.push_back(point.label);
  }
  // Built only after vectors is complete, because a push_back on vectors may move the inner
  // vectors and leave earlier data() pointers dangling.
  std::vector<svm_node*> rows;
  for (std::vector<svm_node>& nodes : vectors)
    rows.push_back(nodes.data());
  // The problem borrows labels and rows, so both must outlive svm_train; they do, as locals of
  // this function.
  svm_problem problem{static_cast<int>(points.size()), labels.data(), rows.data()};
  svm_parameter param{};
  param.svm_type = C_SVC;
  param.kernel_type = RBF;
  param.gamma = 4.0;  // explicit: libsvm's default follows the feature count
  param.C = 10;
  param.cache_size = 10;
  param.eps = 1e-3;
  param.shrinking = 1;
  // Without probability training the saved model has no probA/probB lines. The
  // NoProbabilityInformation case relies on this.
  param.probability = probability ? 1 : 0;
  // A fatal assertion in a void helper returns only from the helper, so a failing check leaves the
  // caller running without a model file.
  ASSERT_EQ(svm_check_parameter(&problem, &param), nullptr);
  // A captureless lambda converts to the plain function pointer libsvm expects, and it silences
  // libsvm's training chatter.
  svm_set_print_string_function([](const char*) {});
  std::srand(1);  // the probability fit shuffles its folds with rand()
  svm_model* model = svm_train(&problem, &param);
  // svm_save_model returns 0 on success.
  ASSERT_EQ(svm_save_model(path.c_str(), model), 0);
  // Frees the model and sets the pointer to null.
  svm_free_and_destroy_model(&model);
}

// Complex, nucleic acid only, protein only, from low to high E^2 as the names say.
const std::vector<std::pair<int, double>> protein_low_bands{{1, 0.5}, {2, 0.8}, {3, 0.1}};
// Same layout as protein_low_bands, but the low E^2 band at 0.1 is the nucleic-acid class, label
// 2. A low E^2 therefore reads as DNA in the DNA model and as RNA only in the RNA model.
const std::vector<std::pair<int, double>> nacid_low_bands{{1, 0.5}, {2, 0.1}, {3, 0.8}};

// A throwaway installation root. It holds data/data_ico.dat copied from the source tree and a
// training-ranges file that admits the test data; model files are added by each test.
struct installation {
  std::string root;
  explicit installation(const std::string& name) : root(make_temp_dir(name)) {
    // The data directory must exist before the copies below are written into it.
    mkdir((root + "/data").c_str(), 0755);
    write_file(data("data_ico.dat"),
               read_file(std::string(WVUNEK_SOURCE_DIR) + "/data/data_ico.dat"));
    write_file(root + training_ranges_path, admitting_training_ranges());
  }
  // Gives the path inside the data directory, where the program looks for its model files when
  // `WVUNEK` points at root.
  std::string data(const std::string& file) const { return root + "/data/" + file; }
};

// ---- the feature vector and the model choice, in process -----------------------------

class OutputInProcess : public ::testing::Test {
 protected:
  // A cubic cell of edge 50 A: its inverse cube root of the volume, held in single
  // precision, is exactly half the single-precision scale 0.04.
  void read_cubic_cell(vunek_dataset& dataset) {
    // Each call writes cubic.mtz into the same named directory, so repeated calls overwrite the
    // file.
    const std::string dir = make_temp_dir("output_in_process");
    mtz_fixture fixture;
    fixture.cell = clipper::Cell_descr(50, 50, 50, 90, 90, 90);
    write_mtz(dir + "/cubic.mtz", fixture, wilson_amplitudes(7));
    ::testing::internal::CaptureStdout();
    // The reader's log goes to stdout; it is captured and thrown away to keep the test output
    // clean. The returned error object is owned here.
    std::unique_ptr<Vunek_Error> read(dataset.read_mtzfile((dir + "/cubic.mtz").c_str(), "FP",
                                                           "SIGFP"));
    ::testing::internal::GetCapturedStdout();
    // Number 0 means the read succeeded; this is a fatal assertion in a helper, so it returns only
    // from read_cubic_cell.
    ASSERT_EQ(read->Number(), 0);
  }
};

// The volume feature is 0.02 / 0.04 = 0.5, and an average E^2 of 2.5 scales to 0.25, so E^2 is
// divided by 10.
TEST_F(OutputInProcess, FeaturesAreScaledInDoublePrecision) {
  vunek_dataset dataset(1);
  read_cubic_cell(dataset);
  vunek_output output(&dataset);
  dataset.set_max_average(2.5f, 0);
  EXPECT_EQ(access::features(output), (std::vector<double>{0.5, 0.25}));
  // The third feature appears only once a Phaser gain is set; 100 scales to 0.5.
  dataset.set_phaser_max_llg(100);
  EXPECT_EQ(access::features(output), (std::vector<double>{0.5, 0.25, 0.5}));
  dataset.set_phaser_max_llg(-200);
  // A gain of -200 gives 0.0, not a negative value, so the gain feature is held at zero from
  // below.
  EXPECT_EQ(access::features(output)[2], 0.0);
  // no direction averaged
  dataset.set_max_average(-3, 0);
  // The expected value is divided in double precision by a float 10 promoted to double. It matches
  // only if the code divides in double too, and the E^2 feature is not clamped at zero.
  EXPECT_EQ(access::features(output)[1], -3.0 / 10.0f);
}

TEST_F(OutputInProcess, ModelChosenByModeAndPhaserGain) {
  // The model path is read from this variable, and it persists for later tests in the same
  // process.
  ASSERT_EQ(setenv("WVUNEK", "/install", 1), 0);
  vunek_dataset dna(1), rna(0);
  vunek_output dna_output(&dna), rna_output(&rna);
  // The path comes from the dataset's current state on each call: setting a gain afterwards
  // changes it for DNA mode.
  EXPECT_EQ(access::model_path(dna_output), "/install/data/vunek_model.dat");
  EXPECT_EQ(access::model_path(rna_output), "/install/data/wunek_model.dat");
  dna.set_phaser_max_llg(35.5f);
  rna.set_phaser_max_llg(35.5f);
  EXPECT_EQ(access::model_path(dna_output), "/install/data/vunekphaser_model.dat");
  // RNA mode keeps its one model whatever the Phaser gain is.
  EXPECT_EQ(access::model_path(rna_output), "/install/data/wunek_model.dat");
}

// Phaser cannot run here, so its branch of the stage runs in process with a gain set.
TEST_F(OutputInProcess, PhaserGainAddsItsFeatureAndLine) {
  // Gives the in-process run a data directory, including the ico data and the training ranges,
  // under the root set in `WVUNEK` below.
  installation install("phaser_model");
  // The third feature alone tells the classes apart: a gain of 100 scales to 0.5.
  std::vector<training_point> points;
  // Third-feature bands at 0.1, 0.9 and 0.5 for labels 1, 2 and 3, so a gain of 100 (scaled 0.5)
  // lands on protein. Feature 1 cycles 0, 0.1, 0.2 so it carries no class signal.
  for (const auto& band : std::vector<std::pair<int, double>>{{1, 0.1}, {2, 0.9}, {3, 0.5}})
    for (int i = 0; i < 8; ++i)
      points.push_back({{0.1 + 0.1 * i, 0.1 * (i % 3), band.second}, band.first});
  // Only the Phaser model is written, because a set gain in DNA mode makes the stage load
  // vunekphaser_model.dat.
  save_trained_model(install.data("vunekphaser_model.dat"), points);
  ASSERT_EQ(setenv("WVUNEK", install.root.c_str(), 1), 0);

  vunek_dataset dataset(1);
  read_cubic_cell(dataset);
  dataset.set_max_average(2.5f, 0);
  dataset.set_phaser_max_llg(100);
  // Built after the gain is set; the model choice is made when output runs, not at construction.
  vunek_output output(&dataset);
  ::testing::internal::CaptureStdout();
  std::unique_ptr<Vunek_Error> result(output.create_output(""));
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(result->Number(), 0) << result->Message();
  // The log lists E^2, then the Phaser gain, then the volume feature, each right-aligned to four
  // decimals.
  EXPECT_NE(log.find("    The strongest average E^2       2.5000\n"
                     "    Phaser LLG                    100.0000\n"
                     "    1/cuberoot(UC volume)           0.0200\n"),
            std::string::npos)
      << log;
  // Estimates are in label order, so p[2] is protein.
  const std::vector<double> p = dataset.get_svm_prob_estimates();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_GT(p[2], p[0]);
  EXPECT_GT(p[2], p[1]);
  EXPECT_NE(log.find("contain only protein."), std::string::npos) << log;
}

}  // namespace

namespace {

// ---- through the built binary ----------------------------------------------------------

std::vector<std::string> text_run_args(const std::string& mtz, const char* mode) {
  // Column names FP and SIGFP match those the mtz fixtures write.
  return {"-mtzin", mtz, "-f", "FP", "-sigf", "SIGFP", "-mode", mode};
}

// The stage prints this heading before it loads the model, so a model fault leaves it as the last
// text before the error line.
const std::string section_opening =
    "\n ------------------------------------------------------------------------------\n"
    "  VUNEK Starting Support Vector Machine\n\n";

// A trained model's text with the line that starts with `key` replaced by `line`.
std::string with_line(const std::string& model, const std::string& key, const std::string& line) {
  // The trailing space keeps "label" from matching a key that merely starts with it. The key must
  // be present: with npos, substr(end) throws out_of_range.
  const std::string::size_type start = model.find(key + " ");
  const std::string::size_type end = model.find('\n', start);
  // The newline after the replaced line is kept. An empty replacement therefore leaves a blank
  // line, and a replacement containing '\n' adds lines.
  return model.substr(0, start) + line + model.substr(end);
}

// Trains the standard three-class model afresh in the installation root, outside data, so faults
// can be cut into its text.
std::string good_model_text(const installation& install) {
  const std::string path = install.root + "/good_model.dat";
  save_trained_model(path, banded_points(protein_low_bands));
  return read_file(path);
}

// One way to damage or replace data/vunek_model.dat, and the last stdout line the run must end
// with.
struct model_fault_case {
  const char* name;
  // Receives the installation and the full path of vunek_model.dat; it may write nothing there, as
  // in the Missing case.
  std::function<void(const installation&, const std::string& model_file)> install_model;
  std::string last_line;
};

void PrintTo(const model_fault_case& c, std::ostream* os) { *os << c.name; }

class ModelFault : public ::testing::TestWithParam<model_fault_case> {};

TEST_P(ModelFault, EndsTheRunWithItsMessage) {
  const model_fault_case& c = GetParam();
  // Each case gets its own directory named after it, so cases cannot see each other's model files.
  installation install(std::string("model_fault_") + c.name);
  c.install_model(install, install.data("vunek_model.dat"));
  const std::string mtz = install.root + "/x.mtz";
  write_mtz(mtz, mtz_fixture(), wilson_amplitudes(3));
  run_result r = run_wvunek(text_run_args(mtz, "vunek"), {{"WVUNEK", install.root}});
  EXPECT_EQ(r.signal, 0);
  // Status 1 is also what the successful runs below end with, so the tail comparison, not the
  // status, is what tells a fault.
  EXPECT_EQ(r.exit_status, 1);
  // The section opening is the stage's last output before the message.
  EXPECT_EQ(r.out.substr(r.out.size() - section_opening.size() - c.last_line.size() - 1),
            section_opening + c.last_line + "\n")
      << r.out;
}

// Puts the text first so the lambdas read as "write this text to that file".
void write_text(const std::string& text, const std::string& path) { write_file(path, text); }

// Every unreadable or inconsistent file ends with no_model_message, while a readable model with
// the wrong classes, labels or no probabilities gets its own message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelFault,
    ::testing::Values(
        model_fault_case{"Missing", [](const installation&, const std::string&) {},
                         no_model_message},
        model_fault_case{"Directory",
                         [](const installation&, const std::string& file) {
                           // A directory at the model path opens as a path but holds no model.
                           mkdir(file.c_str(), 0755);
                         },
                         no_model_message},
        model_fault_case{"Empty",
                         [](const installation&, const std::string& file) {
                           write_text("", file);
                         },
                         no_model_message},
        model_fault_case{"NotAModel",
                         [](const installation&, const std::string& file) {
                           // A one-line header that is not a libsvm model.
                           write_text("VUNEK model, version 2\n", file);
                         },
                         no_model_message},
        model_fault_case{"TruncatedInTheHeader",
                         [](const installation& install, const std::string& file) {
                           // Keeps only the first 60 characters, cutting the header part way
                           // through.
                           write_text(good_model_text(install).substr(0, 60), file);
                         },
                         no_model_message},
        model_fault_case{"TruncatedInTheSupportVectors",
                         [](const installation& install, const std::string& file) {
                           const std::string text = good_model_text(install);
                           // Drops the last 40 characters, cutting the support-vector lines.
                           write_text(text.substr(0, text.size() - 40), file);
                         },
                         no_model_message},
        model_fault_case{"MoreSupportVectorsStatedThanGiven",
                         [](const installation& install, const std::string& file) {
                           std::string text = good_model_text(install);
                           // total_sv and nr_sv agree with each other (3 + 2 + 2 = 7) but not with
                           // the support-vector lines left as trained.
                           text = with_line(text, "total_sv", "total_sv 7");
                           write_text(with_line(text, "nr_sv", "nr_sv 3 2 2"), file);
                         },
                         no_model_message},
        model_fault_case{"ClassCountsNotSummingToTheTotal",
                         [](const installation& install, const std::string& file) {
                           // Only nr_sv changes, so its sum of 7 is set against total_sv as
                           // trained.
                           write_text(with_line(good_model_text(install), "nr_sv", "nr_sv 2 2 3"),
                                      file);
                         },
                         no_model_message},
        model_fault_case{"ListBeforeTheClassCount",
                         [](const installation& install, const std::string& file) {
                           // Blanks the nr_class line, then writes it back after the label line,
                           // so the label list comes before the class count.
                           std::string text = with_line(good_model_text(install), "nr_class", "");
                           write_text(with_line(text, "label", "label 1 2 3\nnr_class 3"), file);
                         },
                         no_model_message},
        model_fault_case{"SupportVectorWithoutCoefficients",
                         [](const installation& install, const std::string& file) {
                           std::string text = good_model_text(install);
                           // Searching from size - 2 skips the final newline and finds the one
                           // before the last line; keeping up to it drops that last support
                           // vector.
                           text.resize(text.rfind('\n', text.size() - 2) + 1);
                           // A support vector with features but no leading coefficients.
                           write_text(text + "0:0.8 1:0.1\n", file);
                         },
                         no_model_message},
        model_fault_case{"NulBytesForAValue",
                         [](const installation& install, const std::string& file) {
                           // The explicit length 14 keeps the two NUL characters, which a plain
                           // string literal would end at.
                           write_text(with_line(good_model_text(install), "probA",
                                                std::string("probA -2 \0\0 -2", 14)),
                                      file);
                         },
                         no_model_message},
        model_fault_case{"PrecomputedKernel",
                         [](const installation& install, const std::string& file) {
                           write_text(with_line(good_model_text(install), "kernel_type",
                                                "kernel_type precomputed"),
                                      file);
                         },
                         no_model_message},
        model_fault_case{"TwoClasses",
                         [](const installation&, const std::string& file) {
                           // Only labels 1 and 3, so the model has two classes.
                           save_trained_model(file, banded_points({{1, 0.5}, {3, 0.1}}));
                         },
                         "ERROR: The SVM model does not have three classes - check your "
                         "installation!"},
        model_fault_case{"LabelsInAnotherOrder",
                         [](const installation&, const std::string& file) {
                           // The first point has label 2, so libsvm lists the labels as 2 1 3.
                           save_trained_model(file,
                                              banded_points({{2, 0.8}, {1, 0.5}, {3, 0.1}}));
                         },
                         "ERROR: The SVM model does not list its labels as 1, 2, 3 - check "
                         "your installation!"},
        model_fault_case{"OtherLabels",
                         [](const installation&, const std::string& file) {
                           // Three classes, but label 4 stands where 3 should be.
                           save_trained_model(file,
                                              banded_points({{1, 0.5}, {2, 0.8}, {4, 0.1}}));
                         },
                         "ERROR: The SVM model does not list its labels as 1, 2, 3 - check "
                         "your installation!"},
        model_fault_case{"NoProbabilityInformation",
                         [](const installation&, const std::string& file) {
                           // Trained without probability estimates.
                           save_trained_model(file, banded_points(protein_low_bands), false);
                         },
                         "ERROR: The SVM model holds no probability information - check your "
                         "installation!"}),
    [](const ::testing::TestParamInfo<model_fault_case>& info) { return info.param.name; });

// The report page writes nothing to the log: naming one adds only its input card.
TEST(OutputRun, ReportNameLeavesTheTextLogAsItIs) {
  // The run fails only after the summary, as the SUMMARY_END check shows. Both runs use the same
  // installation and mtz, so their logs can be compared.
  installation install("report_name");
  save_trained_model(install.data("vunek_model.dat"), banded_points(protein_low_bands));
  const std::string mtz = install.root + "/x.mtz";
  write_mtz(mtz, mtz_fixture(), wilson_amplitudes(3));
  std::vector<std::string> args = text_run_args(mtz, "vunek");
  run_result text_run = run_wvunek(args, {{"WVUNEK", install.root}});
  args.insert(args.end(), {"-psout", install.root + "/report.eps"});
  run_result report_run = run_wvunek(args, {{"WVUNEK", install.root}});
  EXPECT_EQ(report_run.signal, 0);
  EXPECT_EQ(report_run.exit_status, 1);
  const std::string card = "    PSOUT   " + install.root + "/report.eps\n";
  std::string log = report_run.out;
  ASSERT_NE(log.find(card), std::string::npos) << log;
  // With the PSOUT card removed, the rest of the log must equal the plain text run character for
  // character.
  log.erase(log.find(card), card.size());
  EXPECT_EQ(log, text_run.out);
  EXPECT_NE(log.find("<!--SUMMARY_END-->"), std::string::npos) << log;
}

// The horizontal rule that opens each section of the log.
const std::string rule = " ------------------------------------------------------------------------------";

// The whole text log of a run in `mode` on the generated file x.mtz, from the banner to the
// last bar; the installation holds the DNA model that calls the data protein and the RNA
// model that calls them RNA.
std::vector<std::string> text_run_log(const char* mode) {
  // Both models are written, so the same installation serves either mode.
  installation install(std::string("text_run_") + mode);
  save_trained_model(install.data("vunek_model.dat"), banded_points(protein_low_bands));
  save_trained_model(install.data("wunek_model.dat"), banded_points(nacid_low_bands));
  write_mtz(install.root + "/x.mtz", mtz_fixture(), wilson_amplitudes(3));
  // The run's working directory is the installation root and the mtz is named relatively, so the
  // input cards show "x.mtz" rather than a temporary path.
  run_result r = run_wvunek(text_run_args("x.mtz", mode), {{"WVUNEK", install.root}}, "",
                            install.root);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "");
  // Empty pieces are kept, as the empty-string entries for blank lines in the expected logs
  // require.
  return split_into_words(r.out, "\n", true);
}

// The mode word appears in each section heading. The fixture's cell (60, 70, 80), space group and
// resolution fix the counts and ranges shown.
std::vector<std::string> log_head(const std::string& mode) {
  return {"",
          "",
          rule,
          "  WUNEK/VUNEK version 5.1/20.11.2011                               ",
          "",
          "  If this program helps your work, please acknowledge its use when you publish.",
          "",
          rule,
          "  " + mode + " Input cards",
          "",
          "    MTZIN   x.mtz",
          "    FP      FP",
          "    SIGFP   SIGFP",
          "    MODE    " + mode,
          "",
          rule,
          "  " + mode + " Input data",
          "",
          "    Input mtz file name: x.mtz",
          "    Column name:  */*/[FP SIGFP]",
          "    Space-group name: P 21 21 21",
          "    Unit cell:   60.00   70.00   80.00   90.00   90.00   90.00",
          "    Resolution range:    3.00   52.68",
          "",
          rule,
          "  " + mode + " Input cards",
          "",
          "    " + mode + " will calculate   347 average intensities.",
          "",
          "",
          " 0%                                                                      100%",
          " |=======================================================================| DONE",
          "",
          "",
          ""};
}

// Takes the head by value so it can append the tail and return it without touching the caller's
// vector.
std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// E^2 1.2 scales to 0.12 and the volume term 0.0144 to 0.36. The E^2 sits near the 0.1 protein
// band of protein_low_bands, so protein wins at 90%, drawn as 35 '='.
TEST(OutputRun, WholeTextLogInDnaMode) {
  const std::vector<std::string> expected = joined(
      log_head("VUNEK"),
      {rule,
       "  VUNEK Starting Support Vector Machine",
       "",
       "    The strongest average E^2       1.2000",
       "    1/cuberoot(UC volume)           0.0144",
       "",
       "<!--SUMMARY_BEGIN-->",
       rule,
       "  VUNEK Output",
       "",
       "    VUNEK says:",
       "    ",
       "    Your crystal is likely to contain only protein.",
       "    It may contain a complex with 6% probability,",
       "    or DNA only with 4% probability.",
       "",
       "<!--SUMMARY_END-->",
       "",
       "  Predicted probabilities, that your crystal contains: ",
       "",
       "    complex    |==                                      |       6%",
       "    DNA only   |=                                       |       4%",
       "    protein    |===================================     |      90%",
       "",
       "",
       "",
       ""});
  EXPECT_EQ(text_run_log("vunek"), expected);
}

TEST(OutputRun, WholeTextLogInRnaMode) {
  const std::vector<std::string> expected = joined(
      log_head("WUNEK"),
      {rule,
       "  WUNEK Starting Support Vector Machine",
       "",
       "    The strongest average E^2       1.1921",
       "    1/cuberoot(UC volume)           0.0144",
       "",
       "<!--SUMMARY_BEGIN-->",
       rule,
       "  WUNEK Output",
       "",
       "    WUNEK says:",
       "    ",
       "    Your crystal is likely to contain RNA only.",
       "    It may contain a complex with 9% probability,",
       "    or only protein with 5% probability.",
       "",
       "<!--SUMMARY_END-->",
       "",
       "  Predicted probabilities, that your crystal contains: ",
       "",
       "    complex    |===                                     |       9%",
       "    RNA only   |==================================      |      86%",
       "    protein    |=                                       |       5%",
       "",
       "",
       "",
       ""});
  EXPECT_EQ(text_run_log("wunek"), expected);
}

}  // namespace
