// The trained ranges of the models: reading the installation's file, and runs that end
// without a verdict where the data or a feature lie outside the ranges of their model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>  // for snprintf
#include <cstdlib>  // for strtod
#include <functional>
#include <sstream>

#include "mtz_fixtures.h"
#include "run_binary.h"
#include "test_report_eps.h"
#include "training_ranges_file.h"
#include "wvunek_training_ranges.h"

namespace {

// ---- the file ---------------------------------------------------------------------------

struct file_case {
  // Printed by PrintTo and returned by the name generator as the test's suffix, so each case needs
  // a distinct name made only of identifier characters.
  const char* name;
  std::string text;
  // What read() must return for this text.
  bool readable;
};

// Lets gtest show a failing case by its name rather than by the struct's bytes.
void PrintTo(const file_case& c, std::ostream* os) { *os << c.name; }

class RangeFile : public ::testing::TestWithParam<file_case> {};

TEST_P(RangeFile, ReadsWholeLinesOnly) {
  // Each case reads into a fresh training_ranges, so a duplicate can only come from within one
  // case's own text.
  std::istringstream in(GetParam().text);
  training_ranges ranges;
  EXPECT_EQ(ranges.read(in), GetParam().readable);
}

// The accepted texts show that comments, blank or whitespace-only lines, CR line ends, tabs, a
// missing final newline, empty text and min equal to max all read. Each rejected text breaks one
// rule: exactly two numbers after model and feature, nothing after them, no unit stuck to a
// number, no NaN bound, min not above max, and one line per model and feature pair.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeFile,
    ::testing::Values(
        file_case{"CommentsAndBlankLines",
                  "# model feature min max\n\n   \n\t# indented\n"
                  "vunek_model.dat resolution 0.9 3.5\n",
                  true},
        file_case{"WindowsLineEnds", "vunek_model.dat resolution 0.9 3.5\r\n\r\n", true},
        file_case{"TabsAndNoFinalNewline", "vunek_model.dat\tresolution\t0.9\t3.5", true},
        file_case{"NothingAtAll", "", true},
        file_case{"EqualBounds", "vunek_model.dat phaser_llg 10 10\n", true},
        file_case{"MissingNumber", "vunek_model.dat resolution 0.9\n", false},
        file_case{"WordBehindTheNumbers", "vunek_model.dat resolution 0.9 3.5 A\n", false},
        file_case{"NumberWithUnit", "vunek_model.dat resolution 0.9 3.5A\n", false},
        file_case{"NotANumberAsBound", "vunek_model.dat resolution nan 3.5\n", false},
        file_case{"MinAboveMax", "vunek_model.dat resolution 3.5 0.9\n", false},
        file_case{"SameLineTwice",
                  "vunek_model.dat resolution 0.9 3.5\nvunek_model.dat resolution 0.9 3.6\n",
                  false}),
    [](const ::testing::TestParamInfo<file_case>& info) { return info.param.name; });

// Both models have a resolution line, so the lookup must be keyed by model file and feature
// together.
TEST(RangeFile, FindsEachModelsFeature) {
  std::istringstream in(
      "vunek_model.dat resolution 0.9 3.5\n"
      "wunek_model.dat resolution 1.1 3.4\n"
      "vunek_model.dat max_average 0.8 18.3\n");
  training_ranges ranges;
  ASSERT_TRUE(ranges.read(in));
  const feature_range* dna = ranges.find("vunek_model.dat", "resolution");
  const feature_range* rna = ranges.find("wunek_model.dat", "resolution");
  ASSERT_NE(dna, nullptr);
  ASSERT_NE(rna, nullptr);
  EXPECT_EQ(dna->min, 0.9);
  EXPECT_EQ(dna->max, 3.5);
  EXPECT_EQ(rna->max, 3.4);
  // A feature present only for the other model is not found for this one.
  EXPECT_EQ(ranges.find("wunek_model.dat", "max_average"), nullptr);
  // A model with no lines at all also gives nullptr rather than another model's range.
  EXPECT_EQ(ranges.find("vunekphaser_model.dat", "resolution"), nullptr);
}

// A data set at the edge of the training is the range's bound, written to six digits.
TEST(RangeFile, ValuesAreComparedAtTheFilesPrecision) {
  // Six significant digits, not six decimals: 3.000564321 keeps 3.00056, and 0.04894163 skips the
  // leading zeros to keep 0.0489416.
  EXPECT_EQ(at_range_precision(3.000564321), 3.00056);
  EXPECT_EQ(at_range_precision(0.04894163), 0.0489416);
  EXPECT_EQ(at_range_precision(-200), -200);
  // NaN passes through unchanged.
  EXPECT_TRUE(std::isnan(at_range_precision(std::nan(""))));
}

// Every model that a run can load has the lines of the features it is given.
TEST(ShippedRangeFile, HoldsEveryFeatureOfEveryModel) {
  // Reads the data file from the source tree, so a line removed there fails here. phaser_llg is
  // required only of the Phaser model.
  std::istringstream in(read_file(std::string(WVUNEK_SOURCE_DIR) + "/data/training_ranges.dat"));
  training_ranges ranges;
  ASSERT_TRUE(ranges.read(in));
  for (const char* model : {"vunek_model.dat", "wunek_model.dat", "vunekphaser_model.dat"})
    for (const char* feature : {"resolution", "oneovercrtvol", "max_average"})
      EXPECT_NE(ranges.find(model, feature), nullptr) << model << " " << feature;
  EXPECT_NE(ranges.find("vunekphaser_model.dat", "phaser_llg"), nullptr);
}

// ---- runs through the built binary --------------------------------------------------------

// The generated data set of the runs: P 21 21 21, 60 x 70 x 80 A, to 2.9 A, whose limit
// 2.90019216 A reads 2.90019 to six digits: at the training's precision it is that limit.
mtz_fixture crystal_fixture() {
  mtz_fixture fixture;
  // Only the resolution is set here. Spacegroup and cell keep the fixture's own values, which
  // crystal_resolution_limit reads back.
  fixture.resolution = 2.9;
  return fixture;
}
const mtz_fixture crystal = crystal_fixture();

// Its high-resolution limit: that of the reflection list the fixture writes in full.
double crystal_resolution_limit() {
  // Rebuilds the reflection list from the fixture's spacegroup, cell and resolution. The final
  // true asks clipper to generate every reflection within the resolution.
  const clipper::HKL_info hkls(clipper::Spacegroup(clipper::Spgr_descr(crystal.spacegroup)),
                               clipper::Cell(crystal.cell),
                               clipper::Resolution(crystal.resolution), true);
  // The largest 1/d² over all reflections is the finest spacing, so the limit is 1/sqrt of it.
  // With no reflections this stays 0 and the limit is infinite.
  double max_invresolsq = 0;
  for (int i = 0; i < hkls.num_reflections(); ++i)
    max_invresolsq = std::max(max_invresolsq, static_cast<double>(hkls.invresolsq(i)));
  return 1.0 / std::sqrt(max_invresolsq);
}

std::string six_digits(double value) {
  char text[32];
  // %.6g gives the same six significant digits as at_range_precision, and 32 bytes hold any %.6g
  // output.
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// The last digit of the limit as the file and the messages write it.
constexpr double last_digit = 1e-5;

// Where a run stops. The test tells the ends apart by the verdict marker, the averaging line and
// what follows the SVM section opening.
enum class run_end {
  verdict,
  before_averages,      // the resolution guard of the mode's model
  after_features,       // the range guard of the loaded model
  installation_fault,   // like a missing model: after the section opening
};

// One run of the binary. The factory functions below fill only the fields that matter for each
// kind of end.
struct guard_case {
  const char* name;
  const char* mode;
  bool phaser;  // the stand-in gives the gain 112.5
  std::vector<range_line> ranges;  // replacing the admitting ones
  std::string file_text;           // the whole file instead, when not empty; "none": no file
  run_end end;
  // The last line: `message`, or for a feature `message` and `tail` around its value, which
  // must be the one the log's line of the feature prints.
  std::string message;
  // Text after the feature's value in the last line. When empty, message must equal the whole last
  // line.
  std::string tail;
  // Prefix of the log line that prints the feature. The number right after it must match the value
  // in the refusal.
  std::string feature_line;
};

void PrintTo(const guard_case& c, std::ostream* os) { *os << c.name; }

// A whole file_text wins over everything else. Otherwise each changed line replaces the admitting
// line with the same model and feature. A changed line with no such match is dropped, not added.
std::string ranges_file(const guard_case& c) {
  if (!c.file_text.empty())
    return c.file_text;
  std::vector<range_line> lines = admitting_range_lines();
  for (const range_line& changed : c.ranges)
    for (range_line& line : lines)
      if (line.model_file == changed.model_file && line.feature == changed.feature)
        line = changed;
  return training_ranges_text(lines);
}

std::string resolution_refusal(double limit, const std::string& model, double needed) {
  // Both the data's limit and the needed resolution are written with six_digits, matching how the
  // file's bounds are compared.
  return "ERROR: No verdict: the data reach " + six_digits(limit) + " A resolution, but the " +
         model + " needs data to " + six_digits(needed) + " A or better.";
}

// The single line every installation fault must end with, whatever broke in the ranges file.
const char* const fault_message =
    "ERROR: Unable to read the training ranges of the SVM model (training_ranges.dat) - check "
    "your installation!";

// The top LLG here, 112.5, is the Phaser feature. The gain cases bracket it with ranges that end
// at 100 and start at 200.
const std::string phaser_summary = "   Top LLG   Second LLG   Third LLG\n  112.5  80.1  77.0\n";
const std::string phaser_rotations =
    "SOLU SET RF\nSOLU TRIAL ENSEMBLE BDNA EULER 90 60 0 RF 112.5\n";

// The section opening exactly as the run prints it. It is used both to find the SVM section and to
// measure what follows it.
std::string rule_and_heading(const std::string& mode, const std::string& heading) {
  return "\n ------------------------------------------------------------------------------\n  " +
         mode + " " + heading + "\n\n";
}

class GuardRun : public ::testing::TestWithParam<guard_case> {
 protected:
  // Builds a separate installation per case, named after the case, so runs share no files. The
  // binary finds it through the WVUNEK variable.
  run_result run() {
    const guard_case& c = GetParam();
    report_eps::installation install(std::string("guard_") + c.name);
    install.write("/data/data_ico.dat",
                  read_file(std::string(WVUNEK_SOURCE_DIR) + "/data/data_ico.dat"));
    report_eps::save_band_model(install.root + "/data/vunek_model.dat", 2);
    report_eps::save_band_model(install.root + "/data/wunek_model.dat", 2);
    report_eps::save_band_model(install.root + "/data/vunekphaser_model.dat", 3);
    // The text "none" is the marker for writing no ranges file at all.
    if (c.file_text != "none")
      install.write(training_ranges_path, ranges_file(c));
    write_mtz(install.root + "/x.mtz", crystal, wilson_amplitudes(3));
    std::vector<std::string> args{"-mtzin", install.root + "/x.mtz", "-f", "FP", "-sigf", "SIGFP",
                                  "-mode", c.mode};
    std::map<std::string, std::string> env{{"WVUNEK", install.root}};
    // Only Phaser cases get the -phaser option and the environment that points the run at the
    // prepared LLG summary and rotation list.
    if (c.phaser) {
      install.write("/gain.sum", phaser_summary);
      install.write("/gain.rlist", phaser_rotations);
      args.insert(args.end(), {"-phaser", install.root + "/search"});
      env["CBIN"] = PHASER_STANDIN_DIR;
      env["PHASER_STANDIN_SUM"] = install.root + "/gain.sum";
      env["PHASER_STANDIN_RLIST"] = install.root + "/gain.rlist";
    }
    return run_wvunek(args, env);
  }
};

TEST_P(GuardRun, EndsWhereAndAsTheRangesSay) {
  const guard_case& c = GetParam();
  const run_result r = run();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 1);
  // Any mode other than "vunek" is taken to print WUNEK headings.
  const std::string mode = c.mode == std::string("vunek") ? "VUNEK" : "WUNEK";
  // The averaging line shows the run got past the input summary. Only a before_averages end may
  // lack it.
  const bool averaged = r.out.find("average intensities.") != std::string::npos;
  const std::string svm_opening = rule_and_heading(mode, "Starting Support Vector Machine");
  const std::string::size_type svm = r.out.find(svm_opening);
  // The summary end marker only appears when the run reached a verdict.
  const bool verdict = r.out.find("<!--SUMMARY_END-->") != std::string::npos;
  EXPECT_EQ(verdict, c.end == run_end::verdict) << r.out;
  EXPECT_EQ(averaged, c.end != run_end::before_averages) << r.out;
  // Verdict cases check only these markers and the exit status.
  if (c.end == run_end::verdict)
    return;
  const std::string last = r.last_line();
  if (c.tail.empty()) {
    EXPECT_EQ(last, c.message) << r.out;
  } else {
    ASSERT_EQ(last.substr(0, c.message.size()), c.message) << r.out;
    ASSERT_GT(last.size(), c.message.size() + c.tail.size()) << r.out;
    EXPECT_EQ(last.substr(last.size() - c.tail.size()), c.tail) << r.out;
    // The value is whatever lies between message and tail. For example, "ERROR: No verdict: the
    // strongest average E^2 is 1.23, outside …" yields "1.23".
    const std::string value =
        last.substr(c.message.size(), last.size() - c.message.size() - c.tail.size());
    const std::string::size_type line = r.out.find(c.feature_line);
    ASSERT_NE(line, std::string::npos) << r.out;
    // strtod skips the column padding and reads the logged number. The tolerance of 5e-5 absorbs
    // the refusal's own rounding of the same value.
    const double printed = std::strtod(r.out.c_str() + line + c.feature_line.size(), nullptr);
    EXPECT_NEAR(std::strtod(value.c_str(), nullptr), printed, 5e-5) << value;
  }
  if (c.end == run_end::before_averages) {
    // Straight after the input summary, whose last line is the resolution range.
    const std::string::size_type summary_end = r.out.find('\n', r.out.find("Resolution range:"));
    // Nothing may follow the summary except the refusal, so neither averaging nor Phaser ran.
    EXPECT_EQ(r.out.substr(summary_end + 1), last + "\n") << r.out;
  } else {
    ASSERT_NE(svm, std::string::npos) << r.out;
    // The faults of the installation come before the features; the refusals follow them.
    const std::string after_opening = r.out.substr(svm + svm_opening.size());
    // The last feature row for this cell: 1/cuberoot(60·70·80) ≈ 1/69.5 ≈ 0.01438, printed as
    // 0.0144. This lies between the 0.0143 and 0.02 bounds of the volume cases.
    const std::string last_feature = "    1/cuberoot(UC volume)           0.0144\n";
    // An installation fault must directly follow the section opening. A refusal must follow the
    // full feature table, ending at the volume row. If that row is missing, the expected text
    // differs and the check fails.
    EXPECT_EQ(after_opening, c.end == run_end::installation_fault
                                 ? last + "\n"
                                 : after_opening.substr(0, after_opening.find(last_feature)) +
                                       last_feature + last + "\n")
        << r.out;
  }
}

// Prefixes padded to the log's value column, so the number starts right after them.
const std::string e2_line = "    The strongest average E^2   ";
const std::string gain_line = "    Phaser LLG                  ";
const std::string volume_line = "    1/cuberoot(UC volume)       ";

// The rows of the table by how the run ends.
guard_case verdict(const char* name, const char* mode, bool phaser,
                   const std::vector<range_line>& ranges) {
  // Verdict cases carry no message, tail or feature line.
  return {name, mode, phaser, ranges, "", run_end::verdict, "", "", ""};
}

guard_case refused_early(const char* name, const char* mode,
                         const std::vector<range_line>& ranges, const std::string& message,
                         bool phaser = false) {
  // Phaser defaults to false. Only the Phaser resolution case sets it, to show the check comes
  // before Phaser runs.
  return {name, mode, phaser, ranges, "", run_end::before_averages, message, "", ""};
}

guard_case refused_late(const char* name, bool phaser, const std::vector<range_line>& ranges,
                        const std::string& message, const std::string& tail = "",
                        const std::string& feature_line = "", const char* mode = "vunek") {
  // Mode defaults to vunek, so only the RNA case passes it.
  return {name, mode, phaser, ranges, "", run_end::after_features, message, tail, feature_line};
}

guard_case installation_fault(const char* name, const char* mode, bool phaser,
                              const std::string& file_text) {
  // No range changes apply, since file_text replaces the whole file.
  return {name, mode, phaser, {}, file_text, run_end::installation_fault, fault_message, "", ""};
}

std::string feature_refusal(const std::string& feature) {
  return "ERROR: No verdict: " + feature + " is ";
}

std::string trained_on(const std::string& model, const std::string& min, const std::string& max) {
  return ", outside the range that the " + model + " was trained on (" + min + " to " + max + ").";
}

std::vector<guard_case> guard_cases() {
  // The limit is rounded through six digits so the bound written equals what the run compares.
  // poorer is one unit of the last digit finer, e.g. 2.90019 becomes 2.90018, which data at
  // 2.90019 A just miss.
  const double limit = std::strtod(six_digits(crystal_resolution_limit()).c_str(), nullptr);
  const double poorer = limit - last_digit;
  const std::string dna = "vunek_model.dat", rna = "wunek_model.dat",
                    phaser = "vunekphaser_model.dat";
  const std::string e2 = "the strongest average E^2", gain = "the Phaser LLG",
                    volume = "1/cuberoot(UC volume)";
  // Wide bounds that admit this crystal, giving a complete file for the DNA model alone.
  const std::vector<range_line> dna_lines{
      {dna, "resolution", 0, 10}, {dna, "oneovercrtvol", 0, 1}, {dna, "max_average", 0, 100}};
  // Gives the Phaser model every DNA feature but no phaser_llg line, so only the gain range is
  // missing.
  std::vector<range_line> without_gain = dna_lines;
  for (const range_line& line : dna_lines)
    without_gain.push_back({phaser, line.feature, line.min, line.max});
  // Contrasts: data finer than a range's minimum still get a verdict. Narrowing the DNA model
  // changes nothing in wunek mode or in a Phaser run, which use their own model's lines. The
  // Phaser model's own resolution limit is refused only after the features, unlike the mode
  // model's limit.
  return {
      verdict("ResolutionAtTheTrainedLimit", "vunek", false, {{dna, "resolution", 1, limit}}),
      refused_early("ResolutionJustPoorerThanTrained", "vunek", {{dna, "resolution", 1, poorer}},
                    resolution_refusal(limit, "VUNEK model", poorer)),
      verdict("ResolutionBetterThanAnyTrained", "vunek", false, {{dna, "resolution", 3.5, 4}}),
      verdict("RnaModeTakesItsOwnModelsLimit", "wunek", false, {{dna, "resolution", 1, poorer}}),
      refused_early("RnaModeResolutionJustPoorer", "wunek", {{rna, "resolution", 1, poorer}},
                    resolution_refusal(limit, "WUNEK model", poorer)),
      refused_late("StrongestMeanBelowItsRange", false, {{dna, "max_average", 1.5, 10}},
                   feature_refusal(e2), trained_on("VUNEK model", "1.5", "10"), e2_line),
      refused_late("StrongestMeanAboveItsRange", false, {{dna, "max_average", 0.5, 1.1}},
                   feature_refusal(e2), trained_on("VUNEK model", "0.5", "1.1"), e2_line),
      refused_late("RnaModeStrongestMeanAbove", false, {{rna, "max_average", 0.5, 1.1}},
                   feature_refusal(e2), trained_on("WUNEK model", "0.5", "1.1"), e2_line,
                   "wunek"),
      refused_late("CellVolumeRootBelowItsRange", false, {{dna, "oneovercrtvol", 0.02, 0.05}},
                   feature_refusal(volume), trained_on("VUNEK model", "0.02", "0.05"),
                   volume_line),
      refused_late("CellVolumeRootAboveItsRange", false, {{dna, "oneovercrtvol", 0.001, 0.0143}},
                   feature_refusal(volume), trained_on("VUNEK model", "0.001", "0.0143"),
                   volume_line),
      refused_late("PhaserGainAboveItsRange", true, {{phaser, "phaser_llg", -200, 100}},
                   feature_refusal(gain), trained_on("VUNEK Phaser model", "-200", "100"),
                   gain_line),
      refused_late("PhaserGainBelowItsRange", true, {{phaser, "phaser_llg", 200, 400}},
                   feature_refusal(gain), trained_on("VUNEK Phaser model", "200", "400"),
                   gain_line),
      // Phaser is not started for data that the model cannot judge.
      refused_early("PhaserRunResolutionJustPoorer", "vunek", {{dna, "resolution", 1, poorer}},
                    resolution_refusal(limit, "VUNEK model", poorer), true),
      refused_late("PhaserModelsOwnResolutionLimit", true, {{phaser, "resolution", 1, poorer}},
                   resolution_refusal(limit, "VUNEK Phaser model", poorer)),
      verdict("PhaserRunJudgedByThePhaserModelsRanges", "vunek", true,
              {{dna, "max_average", 1.5, 10}}),
      installation_fault("NoRangeFile", "vunek", false, "none"),
      installation_fault("MalformedRangeFile", "vunek", false, "vunek_model.dat resolution 0.9\n"),
      installation_fault("NoLinesOfTheLoadedModel", "wunek", false,
                         training_ranges_text(dna_lines)),
      installation_fault("PhaserModelWithoutItsGainRange", "vunek", true,
                         training_ranges_text(without_gain)),
  };
}

// guard_cases() runs during static initialisation. It relies on crystal, defined earlier in this
// file, already being built.
INSTANTIATE_TEST_SUITE_P(Cases, GuardRun, ::testing::ValuesIn(guard_cases()),
                         [](const ::testing::TestParamInfo<guard_case>& info) {
                           return info.param.name;
                         });

}  // namespace
