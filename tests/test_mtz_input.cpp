// Reading an MTZ file: the input summary and the failures of the first step.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>   // for make_shared
#include <utility>  // for pair
#include <vector>

#include <sys/stat.h>  // for mkfifo

#include <clipper/clipper-ccp4.h>  // for CCP4MTZfile

#include "mtz_fixtures.h"
#include "run_binary.h"
#include "wvunek_funcs.h"
#include "wvunek_mtz_reader.h"

namespace {

// The rule of dashes, with a newline on each side, that opens the input summary; IsPrintedExactly
// puts it at the front of the expected text, so the match fails if the rule is missing or changed.
const std::string rule =
    "\n ------------------------------------------------------------------------------\n";

// The default labels are the ones every fixture in this file is written with. ColumnFailure passes
// other labels here to make the run end with a missing column.
std::vector<std::string> run_args(const std::string& mtz, const std::string& f = "FP",
                                  const std::string& sigf = "SIGFP") {
  return {"-mtzin", mtz, "-f", f, "-sigf", sigf, "-mode", "vunek"};
}

struct summary_case {
  const char* name;
  mtz_fixture fixture;
  std::string expected_summary;  // from the space-group line to the resolution line
};

// Google Test prints a parameter through PrintTo, so a failing case shows its name instead of the
// raw bytes of the fixture and strings.
void PrintTo(const summary_case& c, std::ostream* os) { *os << c.name; }

// Starts from mtz_fixture's defaults and overrides only the space group, cell and resolution;
// every other field, such as the labels, keeps its default.
mtz_fixture fixture_of(const char* spacegroup, clipper::Cell_descr cell, double resolution) {
  mtz_fixture f;
  f.spacegroup = spacegroup;
  f.cell = cell;
  f.resolution = resolution;
  return f;
}

// Every fifth reflection is left out of the file, every seventh is written with F < 0, every
// eleventh with an infinite sigF: the summary counts what has data.
amplitude_fn awkward_amplitudes() {
  auto wilson = wilson_amplitudes(7);
  // The counter is kept in shared storage so that every copy of the returned function advances the
  // same count. Each call of awkward_amplitudes starts a new count at 0, so each file in
  // ListRebuiltFromTheChildIsClippersOwn gets the same pattern.
  auto count = std::make_shared<int>(0);
  return [wilson, count](const clipper::HKL& hkl, double s, float& f, float& sigf) {
    // n numbers the reflections in the order write_mtz offers them, and the Wilson values are
    // filled in before any edit. For n = 3 F is negated, for n = 5 sigF becomes infinite, and for
    // n = 2 the reflection is dropped. n = 17 is dropped as well, even though 17 % 7 == 3.
    int n = (*count)++;
    wilson(hkl, s, f, sigf);
    if (n % 7 == 3)
      f = -f;
    if (n % 11 == 5)
      sigf = std::numeric_limits<float>::infinity();
    // False tells write_mtz to leave this reflection out of the file.
    return n % 5 != 2;
  };
}

class InputSummary : public ::testing::TestWithParam<summary_case> {};

// WVUNEK points at the case's temporary directory rather than an installation, so the run is
// expected to end with status 1 after it prints the input summary.
TEST_P(InputSummary, IsPrintedExactly) {
  const summary_case& c = GetParam();
  std::string dir = make_temp_dir(std::string("summary_") + c.name);
  std::string mtz = dir + "/in.mtz";
  write_mtz(mtz, c.fixture, awkward_amplitudes());
  run_result r = run_wvunek(run_args(mtz), {{"WVUNEK", dir}});
  EXPECT_EQ(r.exit_status, 1);
  // The expected block is the rule, the heading, the file name, the column path built from the two
  // labels, and then the case's three lines. find() ignores any text around the block, but the
  // block itself must appear contiguously.
  std::string expected = rule + "  VUNEK Input data\n\n    Input mtz file name: " + mtz +
                         "\n    Column name:  */*/[FP SIGFP]\n" + c.expected_summary;
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
}

// The expected text fixes the formatting. The space-group name is right-aligned in ten characters
// after one blank, and "R 3 :H" is printed as "R 3". Cell values appear with two decimals, so
// 61.125 shows as 61.12. The high limit is the fixture's resolution; 52.68 matches the spacing of
// 0 1 1 in the 60 70 80 cell, since 1/d² = 1/70² + 1/80².
INSTANTIATE_TEST_SUITE_P(
    SpaceGroups, InputSummary,
    ::testing::Values(
        summary_case{"Orthorhombic", fixture_of("P 21 21 21", {60, 70, 80, 90, 90, 90}, 3.0),
                     "    Space-group name: P 21 21 21\n"
                     "    Unit cell:   60.00   70.00   80.00   90.00   90.00   90.00\n"
                     "    Resolution range:    3.00   52.68\n"},
        summary_case{"NonStandardSetting",
                     fixture_of("P 1 1 21", {45.5, 52.25, 61.125, 90, 90, 112.5}, 2.5),
                     "    Space-group name:   P 1 1 21\n"
                     "    Unit cell:   45.50   52.25   61.12   90.00   90.00  112.50\n"
                     "    Resolution range:    2.50   42.04\n"},
        summary_case{"Rhombohedral", fixture_of("R 3 :H", {80, 80, 95, 90, 90, 120}, 3.5),
                     "    Space-group name:        R 3\n"
                     "    Unit cell:   80.00   80.00   95.00   90.00   90.00  120.00\n"
                     "    Resolution range:    3.50   40.00\n"},
        summary_case{"Triclinic", fixture_of("P 1", {30, 35, 40, 80, 85, 95}, 4.0),
                     "    Space-group name:        P 1\n"
                     "    Unit cell:   30.00   35.00   40.00   80.00   85.00   95.00\n"
                     "    Resolution range:    4.00   39.18\n"}),
    [](const ::testing::TestParamInfo<summary_case>& info) { return info.param.name; });

// NaN never compares equal to itself, so a value that is NaN in both lists counts as the same.
// Every other value must match exactly, with no tolerance.
bool same_value(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A file that holds one reflection in ten of its asymmetric unit: it is listed in the
// reading process before this one lists it.
amplitude_fn sparse_amplitudes() {
  auto wilson = wilson_amplitudes(11);
  auto count = std::make_shared<int>(0);
  return [wilson, count](const clipper::HKL& hkl, double s, float& f, float& sigf) {
    wilson(hkl, s, f, sigf);
    // Keeps calls 0, 10, 20 and so on: one reflection in ten of those offered is written.
    return (*count)++ % 10 == 0;
  };
}

// The list made here from the header the child read, and the values read by a child into
// its own list or into this one, are what Clipper reads: the space group, the cell and
// limit to the last bit, every index in its place and every value.
TEST(MtzInput, ListRebuiltFromTheChildIsClippersOwn) {
  const std::string dir = make_temp_dir("rebuilt");
  // Each file is paired with its own amplitude function, so each counter starts at 0.
  const std::vector<std::pair<mtz_fixture, amplitude_fn>> files = {
      {fixture_of("P 21 21 21", {60, 70, 80, 90, 90, 90}, 3.0), awkward_amplitudes()},
      {fixture_of("R 3 :H", {80, 80, 95, 90, 90, 120}, 3.5), awkward_amplitudes()},
      {fixture_of("C 1 2 1", {70, 45, 50, 90, 105.3, 90}, 3.2), awkward_amplitudes()},
      {fixture_of("P 43 21 2", {55.5, 55.5, 101.25, 90, 90, 90}, 2.8), awkward_amplitudes()},
      {fixture_of("P 1", {30, 35, 40, 80, 85, 95}, 4.0), awkward_amplitudes()},
      {fixture_of("P 21 21 21", {60, 70, 80, 90, 90, 90}, 2.0), sparse_amplitudes()},
      // over 100 000 reflections: read by a second child into the list made here
      {fixture_of("P 1", {60, 62, 64, 80, 85, 95}, 1.45), awkward_amplitudes()}};
  // Every file is written to the same in.mtz, and both reads finish before the next pass
  // overwrites it.
  for (const auto& [fixture, amplitudes] : files) {
    const std::string mtz = dir + "/in.mtz";
    write_mtz(mtz, fixture, amplitudes);
    clipper::CCP4MTZfile file;
    clipper::HKL_info own;
    vunek_fsigf_data own_data;
    file.open_read(mtz);
    // With true, Clipper generates every index up to the file's limit rather than only the indices
    // listed in the file. This list is the reference the child's list must match.
    file.import_hkl_info(own, true);
    // The data list must be initialised on the filled HKL_info before values are imported into it.
    own_data.init(own, own.cell());
    file.import_hkl_data(own_data, "*/*/[FP SIGFP]");
    file.close_read();
    clipper::HKL_info rebuilt;
    vunek_fsigf_data rebuilt_data;
    const mtz_read_outcome outcome =
        read_fsigf_in_child(mtz, {"FP", "SIGFP", "*/*/[FP SIGFP]"}, rebuilt, rebuilt_data);
    // ASSERT rather than EXPECT, so a refused file does not go on to compare an empty list.
    ASSERT_EQ(outcome.status, mtz_read_status::read) << outcome.reason;
    EXPECT_EQ(rebuilt.spacegroup().hash(), own.spacegroup().hash()) << fixture.spacegroup;
    EXPECT_EQ(rebuilt.spacegroup().symbol_hm(), own.spacegroup().symbol_hm());
    const clipper::Cell& cell = rebuilt.cell();
    // Doubles are compared exactly. The volume is included because it is derived from the six
    // parameters, so any difference in them shows there too.
    EXPECT_EQ(std::vector<double>({cell.a(), cell.b(), cell.c(), cell.alpha(), cell.beta(),
                                   cell.gamma(), cell.volume()}),
              std::vector<double>({own.cell().a(), own.cell().b(), own.cell().c(),
                                   own.cell().alpha(), own.cell().beta(), own.cell().gamma(),
                                   own.cell().volume()}));
    EXPECT_EQ(rebuilt.resolution().limit(), own.resolution().limit());
    // The count must match before the loop below indexes both lists by the same i.
    ASSERT_EQ(rebuilt.num_reflections(), own.num_reflections());
    for (int i = 0; i < own.num_reflections(); ++i) {
      // ASSERT stops at the first mismatch and reports its index, rather than reporting one
      // failure per reflection.
      ASSERT_EQ(rebuilt.hkl_of(i), own.hkl_of(i)) << i;
      ASSERT_TRUE(same_value(rebuilt_data[i].f(), own_data[i].f())) << i;
      ASSERT_TRUE(same_value(rebuilt_data[i].sigf(), own_data[i].sigf())) << i;
    }
  }
}

struct failure_case {
  const char* name;
  std::string f_label;
  std::string sigf_label;
  std::string expected_last_line;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class ColumnFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(ColumnFailure, EndsTheRunWithItsMessage) {
  const failure_case& c = GetParam();
  std::string dir = make_temp_dir(std::string("columns_") + c.name);
  std::string mtz = dir + "/in.mtz";
  write_mtz(mtz, mtz_fixture(), wilson_amplitudes(1));
  run_result r = run_wvunek(run_args(mtz, c.f_label, c.sigf_label), {{"WVUNEK", dir}});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.last_line(), c.expected_last_line) << r.out;
}

// A label holding a blank or a comma is refused as a whole, not split into two labels, and ends
// the run with the same message as an unknown label.
INSTANTIATE_TEST_SUITE_P(
    Labels, ColumnFailure,
    ::testing::Values(failure_case{"UnknownF", "F", "SIGFP", "ERROR: Missing column"},
                      failure_case{"UnknownSigF", "FP", "SIGF", "ERROR: Missing column"},
                      failure_case{"LabelWithBlank", "F P", "SIGFP", "ERROR: Missing column"},
                      failure_case{"LabelWithComma", "FP,X", "SIGFP", "ERROR: Missing column"}),
    [](const ::testing::TestParamInfo<failure_case>& info) { return info.param.name; });

TEST(MtzInput, LabelWithBlankFromKeywordCard) {
  std::string dir = make_temp_dir("keyword_blank");
  std::string mtz = dir + "/in.mtz";
  write_mtz(mtz, mtz_fixture(), wilson_amplitudes(1));
  // The card "f F P" must reach the reader as one label that contains a blank. Only the signal and
  // the last line are checked here.
  run_result r = run_wvunek({"-stdin"}, {{"WVUNEK", dir}},
                            "mtzin " + mtz + "\nf F P\nsigf SIGFP\nmode vunek\n");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.last_line(), "ERROR: Missing column") << r.out;
}

// Each refused file gets its reason, one line on standard error.
TEST(MtzInput, FilesThatAreNoMtzFileAreRefusedWithTheReason) {
  std::string dir = make_temp_dir("not_mtz");
  write_file(dir + "/empty.mtz", "");
  write_file(dir + "/text.mtz", "this is not a reflection file\n");
  std::string mtz = dir + "/in.mtz";
  write_mtz(mtz, mtz_fixture(), wilson_amplitudes(1));
  // The first 2000 bytes of a valid file: the file identifies as MTZ, but reading it fails.
  write_file(dir + "/cut.mtz", read_file(mtz).substr(0, 2000));
  // A FIFO with no writer would block any reader that opens it, so the run must refuse it before
  // it opens it.
  ASSERT_EQ(mkfifo((dir + "/fifo.mtz").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir + "/missing.mtz", ": No such file or directory"},
      {dir + "/empty.mtz", ": the MTZ library: Read failed"},
      {dir + "/text.mtz", ": the MTZ library: File not identified as MTZ"},
      {dir + "/cut.mtz", ": the MTZ library: Read failed"},
      // an MTZ file is read from its end, so only a regular file can be one; a FIFO without
      // a writer is refused at once, not waited on
      {dir, ": a directory, not a regular file"},
      {dir + "/fifo.mtz", ": a FIFO, not a regular file"},
      {"/dev/zero", ": a device, not a regular file"}};
  for (const auto& [name, reason] : cases) {
    run_result r = run_wvunek(run_args(name), {{"WVUNEK", dir}});
    EXPECT_EQ(r.signal, 0) << name;
    EXPECT_EQ(r.exit_status, 1) << name;
    EXPECT_EQ(r.last_line(), "ERROR: Cannot find input file") << name << "\n" << r.out;
    // The whole of standard error is compared, so the reason must be the only line written there.
    EXPECT_EQ(r.err, "wvunek: " + name + reason + "\n");
  }
}

TEST(Dataset, ModeFieldsAndStartingValues) {
  // Any non-zero mode gives the DNA fields, and 0 gives the RNA fields. The float fields are
  // compared exactly against float literals.
  for (int mode : {1, 2, 0}) {
    vunek_dataset dataset(mode);
    const bool dna = mode != 0;
    EXPECT_STREQ(dataset.get_program_mode(), dna ? "VUNEK" : "WUNEK");
    EXPECT_STREQ(dataset.get_nacid_name(), dna ? "DNA" : "RNA");
    EXPECT_EQ(dataset.get_shell_omit_invresolsq_min(), dna ? 0.08505f : 0.09018f);
    EXPECT_EQ(dataset.get_shell_omit_invresolsq_max(), dna ? 0.088f : 0.09351f);
    EXPECT_EQ(dataset.get_max_average(), -3.0f);
    EXPECT_TRUE(std::isnan(dataset.get_phaser_max_llg()));
    EXPECT_TRUE(dataset.get_icodata().empty());
    EXPECT_TRUE(dataset.get_phaser_solutions().empty());
    EXPECT_TRUE(dataset.get_svm_prob_estimates().empty());
  }
}

TEST(Dataset, StoresGainAndProbabilities) {
  vunek_dataset dataset(1);
  // On this fresh dataset the setter returns 0.
  EXPECT_EQ(dataset.set_phaser_max_llg(57.3f), 0.0f);
  EXPECT_EQ(dataset.get_phaser_max_llg(), 57.3f);
  const double first[] = {0.7, 0.2, 0.1};
  const double second[] = {0.1, 0.1, 0.8};
  EXPECT_EQ(dataset.set_svm_prob_estimates(first), 1);
  EXPECT_EQ(dataset.get_svm_prob_estimates(), std::vector<double>({0.7, 0.2, 0.1}));
  // A second set replaces the three estimates rather than appending to them.
  dataset.set_svm_prob_estimates(second);
  EXPECT_EQ(dataset.get_svm_prob_estimates(), std::vector<double>({0.1, 0.1, 0.8}));
}

TEST(Dataset, KeepsItsOwnFileNameAndVolume) {
  std::string dir = make_temp_dir("own_name");
  mtz_fixture cubic = fixture_of("P 21 3", {50, 50, 50, 90, 90, 90}, 4.0);
  write_mtz(dir + "/cubic.mtz", cubic, wilson_amplitudes(3));
  vunek_dataset dataset(1);
  {
    std::string name = dir + "/cubic.mtz";
    // Captures the summary that read_mtzfile prints to standard output and then discards it. The
    // caller owns the returned error and must delete it.
    testing::internal::CaptureStdout();
    Vunek_Error* result = dataset.read_mtzfile(name.c_str(), "FP", "SIGFP");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result->Number(), 0);
    delete result;
    // Overwrites the caller's buffer before it goes out of scope, so the check below passes only
    // if the dataset kept its own copy of the name.
    name.assign(name.size(), 'x');
  }
  EXPECT_EQ(std::string(dataset.get_hklin_fname()), dir + "/cubic.mtz");
  // For this cubic cell with 50 Å edges the expected value is 1/50.
  EXPECT_FLOAT_EQ(dataset.get_oneovercrVol(), 0.02f);
}

TEST(Dataset, KeepsTheNameOfAFileThatCannotBeRead) {
  vunek_dataset dataset(0);
  // Even a failed read must leave the given name in the dataset, and it returns error number 1
  // with its message.
  Vunek_Error* result = dataset.read_mtzfile("/nonexistent/x.mtz", "FP", "SIGFP");
  EXPECT_EQ(result->Number(), 1);
  EXPECT_STREQ(result->Message(), "ERROR: Cannot find input file");
  EXPECT_STREQ(dataset.get_hklin_fname(), "/nonexistent/x.mtz");
  delete result;
}

}  // namespace
