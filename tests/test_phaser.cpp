// The Phaser rotation search: word cutting, the root name and keyword script, the reading of
// Phaser's summary file and rotation list, and whole runs with a stand-in Phaser.
#include <gtest/gtest.h>

#include <unistd.h>  // for symlink

#include <cmath>
#include <cstdio>   // for snprintf, remove
#include <cstdlib>  // for setenv, unsetenv
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include "mtz_fixtures.h"
#include "run_binary.h"
#include "wvunek_funcs.h"
#include "wvunek_phaser.h"

namespace {

const std::string rule =
    "\n ------------------------------------------------------------------------------\n";
const std::string phaser_heading = rule + "  VUNEK Running prepared PHASER\n\n";
const std::string solutions_heading =
    rule + "  VUNEK Top ten Phaser solutions (spherical coordinates):\n\n";
// The program in PHASER_STANDIN_DIR that the whole runs start as Phaser; the permission case
// copies its bytes into a file that lacks the execute bit.
const std::string standin = std::string(PHASER_STANDIN_DIR) + "/phaser";
const std::string cannot_start = "    WARNING: PHASER could not be started (";
const std::string cbin_unset_warning = cannot_start + "CBIN is not set).\n";
// Passed to read_summary_gain as the earlier gain, so a NaN result means that no table in the text
// gave a gain. NaN never equals itself, so expect_gain checks it with isnan rather than EXPECT_EQ.
const float no_gain = std::numeric_limits<float>::quiet_NaN();
// Used to build expected radians and to check that a 90 degree theta is stored as exactly
// static_cast<float>(pi / 2).
constexpr double pi = 3.141592653589793;

// ---- word cutting ----------------------------------------------------------------------

struct split_case {
  std::string s;
  std::string delim;
  // Whether empty pieces are kept. "a//b/" cut at "/" gives four pieces with it and two without.
  bool keep_empty;
  std::vector<std::string> pieces;
};

TEST(SplitIntoWords, CutsAtEveryDelimiterFromTheLeft) {
  // Cuts are taken from the left and do not overlap: "aaa" at "aa" cuts once at the start, leaving
  // "" and "a". An empty delimiter makes no cut, so the input comes back as one piece, even ""
  // with keep_empty false. A tab is not a blank, so "Top\tLLG" stays one word.
  const split_case cases[] = {
      {"a//b/", "/", true, {"a", "", "b", ""}},
      {"a//b/", "/", false, {"a", "b"}},
      {"aaa", "aa", true, {"", "a"}},
      {"aaa", "aa", false, {"a"}},
      {"x.mtz.mtz", ".mtz", true, {"x", "", ""}},
      {"x", "", false, {"x"}},
      {"", "", false, {""}},
      {"", "/", true, {""}},
      {"", "/", false, {}},
      {"  SOLU  BDNA ", " ", false, {"SOLU", "BDNA"}},
      {"Top\tLLG", " ", false, {"Top\tLLG"}},
  };
  for (const split_case& c : cases)
    EXPECT_EQ(split_into_words(c.s, c.delim, c.keep_empty), c.pieces)
        << '"' << c.s << "\" at \"" << c.delim << "\" keep_empty " << c.keep_empty;
}

// ---- root name and keyword script ---------------------------------------------------------

TEST(PhaserRootName, ComesFromTheMtzNameUnlessGiven) {
  // The expected roots show that the root is the text before the first ".mtz" anywhere in the path
  // ("dir.mtz/x.mtz" gives "dir"). Only the lower-case suffix counts, a name that would leave an
  // empty root stays whole, and a non-empty given root wins.
  const struct {
    const char* hklin;
    const char* given;
    const char* root;
  } cases[] = {
      {"/data/xtal.mtz", "", "/data/xtal"},
      {"xtal.MTZ", "", "xtal.MTZ"},
      {"run.mtz.old", "", "run"},
      {"dir.mtz/x.mtz", "", "dir"},
      {".mtz", "", ".mtz"},
      {"/data/xtal.mtz", "out/search", "out/search"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vunek_phaser::root_name(c.hklin, c.given), c.root) << c.hklin << " / " << c.given;
}

TEST(PhaserScript, IsTheFourteenKeywordLines) {
  // Only HKLIN, LABIN, the ENSEMBLE path (installation root plus /data/fiber_11bp.pdb) and ROOT
  // come from the arguments. The resolution, sampling and every other value are fixed text.
  EXPECT_EQ(vunek_phaser::keyword_script("/data/xtal.mtz", "FP", "/data/xtal", "/opt/wvunek"),
            "MODE MR_FRF\n"
            "HKLIN /data/xtal.mtz\n"
            "LABIN F=FP\n"
            "COMPosition percentage  50\n"
            "ENSEMBLE BDNA PDBFILE /opt/wvunek/data/fiber_11bp.pdb RMS 0.5\n"
            "RESOLUTION 3.5332 3.0957\n"
            "SEARCH ENSEMBLE BDNA\n"
            "FINAL ROT SELECT NUM 10\n"
            "SAMPling ROT 20.0\n"
            "RESCORE ROT ON\n"
            "ROOT /data/xtal\n"
            "VERBOSE OFF\n"
            "OUTLier REJECT OFF\n"
            "MUTE OFF\n");
}

// ---- summary file -------------------------------------------------------------------------

struct summary_case {
  // Used only to tell the cases apart in failure messages.
  const char* name;
  std::string text;
  float gain;  // not-a-number: no table gives a gain
};

float gain_of(const std::string& text) {
  std::istringstream summary(text);
  return vunek_phaser::read_summary_gain(summary, no_gain);
}

// NaN is expected when no table gives a gain; any other expected gain must match exactly, bit for
// bit.
void expect_gain(float expected, float gain, const std::string& what) {
  if (std::isnan(expected))
    EXPECT_TRUE(std::isnan(gain)) << what << ": gain " << gain;
  else
    EXPECT_EQ(gain, expected) << what;
}

// Plain layout: the words Top, Second and Third stand first, third and fifth. The first number on
// the next line is the gain, so "1 57.3 4.2" gives 1.
const std::string plain_header = "   Top LLG   Second LLG   Third LLG\n";
// Numbered layout after "#SET": the gain is the second number on the next line, so "1 57.3 4.2"
// gives 57.3.
const std::string numbered_header = "#SET Top LLG Second LLG Third LLG\n";

TEST(PhaserSummary, GainIsTheValueUnderTheLastTable) {
  // The line after a header is always taken as the value line, even when it is itself a header;
  // "Top" then reads as 0. A value line's leading number is used ("17.5xyz" gives 17.5, "abc"
  // gives 0), and NaN counts as no gain. A line of 254 characters is read whole, while a
  // 300-character line ends the reading before the table that follows it.
  const summary_case cases[] = {
      {"NumberedHeader", "intro\n" + numbered_header + "1 57.3 4.2\nend\n", 57.3f},
      {"PlainHeader", plain_header + "1 57.3 4.2\n", 1.0f},
      {"BlanksAroundWords", "  Top   x   Second y Third  \n    12.5   3\n", 12.5f},
      {"SecondTableWins", plain_header + "40.5 2 1\n\n" + numbered_header + "2 61.25 7\n",
       61.25f},
      {"NoTrailingNewline", plain_header + "42", 42.0f},
      {"OnlyHeaderIsLastLine", "text\n" + plain_header, no_gain},
      {"LastHeaderWithoutValueKeepsEarlierGain", plain_header + "33\n" + plain_header, 33.0f},
      {"ValueLineTooShort", numbered_header + "1\n", no_gain},
      {"EmptyValueLine", plain_header + "\n25\n", no_gain},
      {"ValueLineIsNeverAHeader", plain_header + plain_header + "25\n", 0.0f},
      {"TabsSeparateNoWords", "Top\tLLG\tSecond\tLLG\tThird\tLLG\n25\n", no_gain},
      {"CarriageReturnBelongsToTheWord", "Top LLG Second LLG Third\r\n25\n", no_gain},
      {"HeaderCaseMatters", "top LLG Second LLG Third LLG\n25\n", no_gain},
      {"PlainHeaderTooShort", "Top LLG Second LLG\n25\n", no_gain},
      {"NumberedLayoutOnlyAfterSet", "#SET Top LLG Second LLG\n25\n", no_gain},
      {"NumberedHeaderNotTriedAsPlain", "#SET Top LLG Second LLG Third\n25\n", no_gain},
      {"ValueWithoutNumberIsZero", plain_header + "abc\n", 0.0f},
      {"LeadingNumberOfTheWord", plain_header + "17.5xyz\n", 17.5f},
      {"NanIsNoGain", plain_header + "nan\n", no_gain},
      {"Line254IsReadWhole", std::string(254, 'x') + "\n" + plain_header + "8\n", 8.0f},
      {"Line300EndsTheFile", std::string(300, 'x') + "\n" + plain_header + "8\n", no_gain},
      {"HeaderOnACutLineGetsNoValue", plain_header.substr(0, 35) + std::string(300, ' ') + "\n9\n",
       no_gain},
      {"Empty", "", no_gain},
  };
  for (const summary_case& c : cases)
    expect_gain(c.gain, gain_of(c.text), c.name);
}

// When no table is found, the value passed in comes back unchanged.
TEST(PhaserSummary, GainOfAnEarlierReadStaysWhenNoTableGivesOne) {
  std::istringstream summary("no table here\n");
  EXPECT_EQ(vunek_phaser::read_summary_gain(summary, 12.0f), 12.0f);
}

TEST(PhaserSummary, DamagedFilesEndTheReadingQuickly) {
  // A fixed seed makes the random bytes the same on every run.
  std::mt19937 engine(7);
  std::string binary(1 << 20, '\0');
  for (char& c : binary)
    c = static_cast<char>(engine());
  // 16 MB without a break, and 1 MB of nulls before a valid table, both give no gain: the reading
  // stops before it reaches the header.
  expect_gain(no_gain, gain_of(std::string(16 << 20, 'x')), "16 MB without a line break");
  expect_gain(no_gain, gain_of(std::string(1 << 20, '\0') + "\n" + plain_header + "5\n"),
              "null bytes");
  gain_of(binary);  // any value will do, as long as it ends
  // /dev/zero never ends, so this returns only if the reader stops by itself.
  std::ifstream endless("/dev/zero");
  expect_gain(no_gain, vunek_phaser::read_summary_gain(endless, no_gain), "/dev/zero");
}

// ---- rotation list ------------------------------------------------------------------------

std::string solution_line(const std::string& angles) {
  // Ten words: SOLU, TRIAL, ENSEMBLE, BDNA, EULER, three angles in degrees, RF and a score.
  return "SOLU TRIAL ENSEMBLE BDNA EULER " + angles + " RF 112.5\n";
}

struct rotation_list_read {
  std::string printed;
  std::vector<float> angles;
};

// Runs read_rotation_list with standard output captured through gtest's internal capture, so the
// THETA/PHI lines it prints can be compared as text.
rotation_list_read read_rotation_list_text(const std::string& text) {
  std::istringstream rotation_list(text);
  rotation_list_read result;
  testing::internal::CaptureStdout();
  vunek_phaser::read_rotation_list(rotation_list, result.angles);
  result.printed = testing::internal::GetCapturedStdout();
  return result;
}

// The same degree-to-float conversion that the expected angle vectors use, so EXPECT_EQ can
// compare the floats exactly.
float radians(double degrees) { return static_cast<float>(degrees * pi / 180); }

TEST(PhaserRotationList, SolutionLinePrintsDegreesAndStoresRadians) {
  rotation_list_read r = read_rotation_list_text(solution_line("90 60 0"));
  // Only theta and phi are printed, each seven wide with three decimals; omega is stored but not
  // printed.
  EXPECT_EQ(r.printed, "    THETA  90.000 PHI  60.000\n");
  EXPECT_EQ(r.angles, (std::vector<float>{radians(90), radians(60), 0.0f}));
  EXPECT_EQ(r.angles[0], static_cast<float>(pi / 2));
  EXPECT_EQ(r.angles[1], static_cast<float>(pi / 3));
}

// Angles that are no finite numbers give no mark on the report; the log line says so.
TEST(PhaserRotationList, NonFiniteAnglesAreNotedAndKept) {
  const std::string note = "   (angles not finite: not marked)\n";
  char huge[400];
  // The printed form of 1e300 is made with the same format, so the expected line holds its full
  // digits without writing them out.
  std::snprintf(huge, sizeof huge, "%7.3f", 1e300);
  const struct {
    std::string angles;
    std::string printed;
    bool finite;
  } cases[] = {
      {"nan 90 0", "    THETA     nan PHI  90.000" + note, false},
      {"10 inf 0", "    THETA  10.000 PHI     inf" + note, false},
      {"10 20 -nan", "    THETA  10.000 PHI  20.000" + note, false},
      // Finite in degrees, beyond single precision in radians.
      {"1e300 30 0", "    THETA " + std::string(huge) + " PHI  30.000" + note, false},
      {"10 20 30", "    THETA  10.000 PHI  20.000\n", true},
  };
  for (const auto& c : cases) {
    rotation_list_read r = read_rotation_list_text(solution_line(c.angles));
    EXPECT_EQ(r.printed, c.printed) << c.angles;
    // Non-finite angles are still stored, three per solution; only is_finite_solution marks the
    // solution as one to leave off the report.
    ASSERT_EQ(r.angles.size(), 3u) << c.angles;
    EXPECT_EQ(vunek_phaser::is_finite_solution(r.angles.data()), c.finite) << c.angles;
  }
}

TEST(PhaserRotationList, EverySolutionLineCounts) {
  // "SOLU SET RF" has too few words to be a solution, so it adds neither a printed line nor
  // angles.
  std::string text = "SOLU SET RF\n";
  std::string printed;
  std::vector<float> angles;
  for (int k = 0; k < 12; ++k) {
    // to_string gives six decimals. For k = 1 the line holds 10.500000 172.750000 -3.000000,
    // printed as THETA  10.500 PHI 172.750.
    const double theta = 10.5 * k, phi = 180 - 7.25 * k, omega = -3.0 * k;
    text += solution_line(std::to_string(theta) + " " + std::to_string(phi) + " " +
                          std::to_string(omega));
    char line[64];
    std::snprintf(line, sizeof line, "    THETA %7.3f PHI %7.3f\n", theta, phi);
    printed += line;
    angles.insert(angles.end(), {radians(theta), radians(phi), radians(omega)});
  }
  rotation_list_read r = read_rotation_list_text(text);
  EXPECT_EQ(r.printed, printed);
  EXPECT_EQ(r.angles.size(), 36u);
  EXPECT_EQ(r.angles, angles);
}

TEST(PhaserRotationList, OtherLinesAreSkipped) {
  // Each of these lines yields nothing. The last one pushes the angles past the 254-character cut,
  // so the words the reader needs are lost.
  const std::string lines[] = {
      "SOLU TRIAL ENSEMBLE BDNA EULER 90 60\n",       // seven words
      "SOLU TRIAL ENSEMBLE DNA EULER 90 60 0\n",      // another ensemble
      "SOLU TRIAL ENSEMBLE BDNA FRAC 90 60 0\n",      // not Euler angles
      "solu TRIAL ENSEMBLE BDNA EULER 90 60 0\n",     // case matters
      "SOLU\tTRIAL ENSEMBLE BDNA EULER 90 60 0\n",    // a tab joins words
      std::string(250, ' ') + solution_line("1 2 3"),  // cut at 254 characters
  };
  for (const std::string& line : lines) {
    rotation_list_read r = read_rotation_list_text(line + "\n");
    EXPECT_EQ(r.printed, "") << line;
    EXPECT_TRUE(r.angles.empty()) << line;
  }
}

TEST(PhaserRotationList, LineWithoutBreakEndsTheReading) {
  // The 16 MB run of nulls has no break, so the reading ends there and the valid solution after it
  // is never seen.
  rotation_list_read r =
      read_rotation_list_text(std::string(16 << 20, '\0') + "\n" + solution_line("1 2 3"));
  EXPECT_EQ(r.printed, "");
  EXPECT_TRUE(r.angles.empty());
}

TEST(PhaserRotationList, WordsOneAndTwoAreNotExamined) {
  // Only SOLU, BDNA and EULER in words zero, three and four are checked, and words after the third
  // angle are ignored.
  rotation_list_read r = read_rotation_list_text("SOLU x y BDNA EULER 1 2 3 and more\n");
  EXPECT_EQ(r.printed, "    THETA   1.000 PHI   2.000\n");
  EXPECT_EQ(r.angles.size(), 3u);
}

// ---- the step with the stand-in, called directly ------------------------------------------

// Sets an environment variable for the life of a test.
class scoped_variable {
 public:
  // Remembers any earlier value before changing it; a null value unsets the variable for the
  // object's lifetime.
  scoped_variable(const char* name, const std::string* value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old, had_ = true;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  // Puts back the earlier value, or unsets the variable when there was none.
  ~scoped_variable() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }
  // A copy would restore the variable twice.
  scoped_variable(const scoped_variable&) = delete;
  scoped_variable& operator=(const scoped_variable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // literal.
  const char* name_;
  // The old value is copied at once, because the storage that getenv returns may change with the
  // next setenv.
  std::string old_;
  bool had_ = false;
};

// The first number on the value line, 112.5, is the gain that the whole runs and the step test
// expect.
const std::string summary_text = plain_header + "  112.5  80.1  77.0\n";
// The SET line is skipped, leaving two solutions: (90, 60, 0) and (12.5, 100.25, -45).
const std::string rotation_list_text =
    "SOLU SET RF\n" + solution_line("90 60 0") + solution_line("12.5 100.25 -45");

struct step_result {
  std::string log;
  int number;
  std::string message;
};

// run_step returns a heap-allocated Vunek_Error. Its number and message are copied out before it
// is deleted, and the captured log comes with them.
step_result run_step(vunek_dataset& dataset, const std::string& hklin, const std::string& fp,
                     const std::string& root) {
  // vunek_scores writes the gain and the solutions into this dataset, where the tests read them
  // back.
  vunek_scores scores(&dataset);
  testing::internal::CaptureStdout();
  Vunek_Error* result = scores.run_phaser(hklin.c_str(), fp.c_str(), root);
  step_result step{testing::internal::GetCapturedStdout(), result->Number(), result->Message()};
  delete result;
  return step;
}

TEST(PhaserStep, StoresTheGainAndTheSolutions) {
  const std::string dir = make_temp_dir("phaser_step");
  write_file(dir + "/given.sum", summary_text);
  write_file(dir + "/given.rlist", rotation_list_text);
  const std::string cbin = PHASER_STANDIN_DIR, copy = dir + "/script";
  scoped_variable cbin_variable("CBIN", &cbin);
  scoped_variable copy_variable("PHASER_STANDIN_SCRIPT_COPY", &copy);
  vunek_dataset dataset(1);
  // The given root names given.sum and given.rlist, so these are the files that are read.
  step_result step = run_step(dataset, dir + "/x.mtz", "FP", dir + "/given");
  EXPECT_EQ(step.number, 0);
  EXPECT_EQ(step.message, "Normal termination");
  EXPECT_EQ(step.log, phaser_heading + solutions_heading +
                          "    THETA  90.000 PHI  60.000\n    THETA  12.500 PHI 100.250\n");
  EXPECT_EQ(dataset.get_phaser_max_llg(), 112.5f);
  EXPECT_EQ(dataset.get_phaser_solutions(),
            (std::vector<float>{radians(90), radians(60), 0.0f, radians(12.5), radians(100.25),
                                radians(-45)}));
  EXPECT_NE(read_file(copy).find("ROOT " + dir + "/given\n"), std::string::npos);
}

TEST(PhaserStep, WithoutAGainTheSolutionsStayAsTheyWere) {
  const std::string dir = make_temp_dir("phaser_step_no_gain");
  write_file(dir + "/x.sum", plain_header + "nan\n");
  write_file(dir + "/x.rlist", rotation_list_text);
  scoped_variable cbin_variable("CBIN", nullptr);
  vunek_dataset dataset(1);
  // An empty root is derived from the MTZ name, so x.sum is read. Its NaN gives no gain, and then
  // the rotation list is left unread even though x.rlist exists.
  step_result step = run_step(dataset, dir + "/x.mtz", "FP", "");
  EXPECT_EQ(step.number, 0);
  EXPECT_EQ(step.message, "Couldn't find LLG info if Phaser log-file.");
  EXPECT_EQ(step.log, phaser_heading + cbin_unset_warning);
  EXPECT_TRUE(dataset.get_phaser_solutions().empty());
}

// A line break in a text written into the script would let it add keyword lines.
TEST(PhaserStep, LineBreakInAScriptTextRunsNoPhaser) {
  // Each case puts a carriage return or a line feed into exactly one of the texts written into the
  // script. The prepared .sum file holds a gain, yet the gain stays NaN, so no file is read. The
  // empty script copy shows that Phaser was not started.
  const std::string dir = make_temp_dir("phaser_step_line_break");
  const std::string cbin = PHASER_STANDIN_DIR, copy = dir + "/script";
  const std::string root = dir + "/x", installation = dir;
  write_file(root + ".sum", summary_text);
  scoped_variable cbin_variable("CBIN", &cbin);
  scoped_variable copy_variable("PHASER_STANDIN_SCRIPT_COPY", &copy);
  const struct {
    std::string hklin, fp, root, installation;
    const char* named;
  } cases[] = {
      {dir + "/x.mtz\nMODE MR_AUTO", "FP", root, installation, "MTZ file name"},
      {dir + "/x.mtz", "FP\rSEARCH ENSEMBLE X", root, installation, "F label"},
      {dir + "/x.mtz", "FP", root + "\nMUTE ON", installation, "root name"},
      {dir + "/x\n.mtz", "FP", "", installation, "MTZ file name"},
      {dir + "/x.mtz", "FP", root, installation + "\r\n", "installation root"},
  };
  for (const auto& c : cases) {
    // Set inside the loop, so each case's installation root is dropped again at the end of that
    // iteration.
    scoped_variable wvunek_variable("WVUNEK", &c.installation);
    vunek_dataset dataset(1);
    step_result step = run_step(dataset, c.hklin, c.fp, c.root);
    EXPECT_EQ(step.number, 0) << c.named;
    EXPECT_EQ(step.message, "Couldn't find LLG info if Phaser log-file.");
    EXPECT_EQ(step.log, phaser_heading + "    WARNING: The " + c.named +
                            " holds a line break: PHASER is not run.\n");
    EXPECT_TRUE(std::isnan(dataset.get_phaser_max_llg())) << c.named;
    EXPECT_EQ(read_file(copy), "") << c.named;
  }
}

// ---- whole runs ---------------------------------------------------------------------------

// A crystal with its MTZ file, a test installation root and the stand-in's files.
class PhaserRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Each test gets its own directory, named after the test, so runs share no files.
    dir_ = make_temp_dir(std::string("phaser_run_") + info->name());
    installation_ = dir_ + "/installation";
    make_installation();
    mtz_ = dir_ + "/xtal.mtz";
    write_mtz(mtz_, mtz_fixture{}, wilson_amplitudes(11));
    // These are the files the standin is pointed at through env(); the first whole-run test
    // expects xtal.sum to hold summary_text after the run.
    write_file(dir_ + "/standin.sum", summary_text);
    write_file(dir_ + "/standin.rlist", rotation_list_text);
  }

  // Enough installation for the steps before the output stage.
  void make_installation() {
    const std::string data = installation_ + "/data";
    // The path is quoted for the shell, so it must not contain a single quote.
    ASSERT_EQ(std::system(("mkdir -p '" + data + "'").c_str()), 0);
    write_file(data + "/data_ico.dat", "azimuth elevation\n0 90\n0 0\n90 0\n45 35.26\n");
  }

  std::vector<std::string> args(const std::string& mtz, const std::string& phaser_root = "",
                                const char* mode = "vunek") const {
    // "-phaser" comes last so that a given root can follow it; one test drops the last element to
    // run without the option.
    std::vector<std::string> a{"-mtzin", mtz, "-f", "FP", "-sigf", "SIGFP", "-mode", mode,
                               "-phaser"};
    if (!phaser_root.empty())
      a.push_back(phaser_root);
    return a;
  }

  // With with_files false the standin is given no files to copy, so none appear under the root.
  std::map<std::string, std::string> env(bool with_files = true) const {
    std::map<std::string, std::string> e{{"WVUNEK", installation_},
                                         {"CBIN", PHASER_STANDIN_DIR},
                                         {"PHASER_STANDIN_SCRIPT_COPY", dir_ + "/script"},
                                         {"PHASER_STANDIN_ARGUMENTS", dir_ + "/arguments"}};
    if (with_files) {
      e["PHASER_STANDIN_SUM"] = dir_ + "/standin.sum";
      e["PHASER_STANDIN_RLIST"] = dir_ + "/standin.rlist";
    }
    return e;
  }

  // The log from the Phaser heading to the output stage, or to the end.
  static std::string phaser_section(const std::string& log) {
    // An empty string when the heading is missing, as in runs where Phaser is never reached.
    std::string::size_type start = log.find(phaser_heading);
    if (start == std::string::npos)
      return "";
    // The section ends at the next stage's heading, or runs to the end of the log when that stage
    // never starts.
    std::string::size_type end = log.find(rule + "  VUNEK Starting Support Vector Machine", start);
    return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

  std::string dir_, installation_, mtz_;
};

const std::string solutions_lines =
    "    THETA  90.000 PHI  60.000\n    THETA  12.500 PHI 100.250\n";

TEST_F(PhaserRun, StandinGetsTheScriptAndWritesTheFilesBesideTheMtz) {
  run_result r = run_wvunek(args(mtz_), env());
  // The whole run ends with exit status 1 here, which is the same status the parallel run test
  // expects.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(phaser_section(r.out), phaser_heading + solutions_heading + solutions_lines) << r.out;
  EXPECT_EQ(read_file(dir_ + "/script"),
            "MODE MR_FRF\n"
            "HKLIN " + mtz_ + "\n"
            "LABIN F=FP\n"
            "COMPosition percentage  50\n"
            "ENSEMBLE BDNA PDBFILE " + installation_ + "/data/fiber_11bp.pdb RMS 0.5\n"
            "RESOLUTION 3.5332 3.0957\n"
            "SEARCH ENSEMBLE BDNA\n"
            "FINAL ROT SELECT NUM 10\n"
            "SAMPling ROT 20.0\n"
            "RESCORE ROT ON\n"
            "ROOT " + dir_ + "/xtal\n"
            "VERBOSE OFF\n"
            "OUTLier REJECT OFF\n"
            "MUTE OFF\n");
  EXPECT_EQ(read_file(dir_ + "/arguments"), "0");
  // With no root given, the root is the MTZ path without .mtz, so the file lands at xtal.sum
  // beside it.
  EXPECT_EQ(read_file(dir_ + "/xtal.sum"), summary_text);
}

TEST_F(PhaserRun, RelativeRootGivenOnTheCommandLineLiesInTheWorkingDirectory) {
  const std::string workdir = dir_ + "/work";
  ASSERT_EQ(std::system(("mkdir '" + workdir + "'").c_str()), 0);
  // The run works in a subdirectory, so the relative root "search" is written to the script as
  // given, and its files appear there rather than beside the MTZ.
  run_result r = run_wvunek(args("../xtal.mtz", "search"), env(), "", workdir);
  EXPECT_EQ(phaser_section(r.out), phaser_heading + solutions_heading + solutions_lines) << r.out;
  EXPECT_NE(read_file(dir_ + "/script").find("\nROOT search\n"), std::string::npos);
  EXPECT_EQ(read_file(workdir + "/search.rlist"), rotation_list_text);
}

TEST_F(PhaserRun, HeadingStandsBeforeTheStandinsOutput) {
  std::map<std::string, std::string> e = env();
  e["PHASER_STANDIN_STDOUT"] = "stand-in speaks on standard output\n";
  e["PHASER_STANDIN_STDERR"] = "stand-in speaks on standard error\n";
  run_result r = run_wvunek(args(mtz_), e);
  // The standin's standard output falls between the heading and the solutions, so the heading has
  // reached the output before Phaser starts.
  EXPECT_EQ(phaser_section(r.out), phaser_heading + "stand-in speaks on standard output\n" +
                                       solutions_heading + solutions_lines)
      << r.out;
  EXPECT_NE(r.err.find("stand-in speaks on standard error\n"), std::string::npos) << r.err;
}

TEST_F(PhaserRun, WithoutCbinTheFilesAreReadAllTheSame) {
  // Prepared under the root derived from the MTZ name, so they are read even though no Phaser ran;
  // the empty script copy confirms that.
  write_file(dir_ + "/xtal.sum", summary_text);
  write_file(dir_ + "/xtal.rlist", solution_line("90 60 0"));
  std::map<std::string, std::string> e = env();
  e["CBIN"] = unset_variable;
  run_result r = run_wvunek(args(mtz_), e);
  EXPECT_EQ(phaser_section(r.out), phaser_heading + cbin_unset_warning + solutions_heading +
                                       "    THETA  90.000 PHI  60.000\n")
      << r.out;
  EXPECT_EQ(read_file(dir_ + "/script"), "");
}

TEST_F(PhaserRun, StandinWritingNoFilesGivesNoGain) {
  run_result r = run_wvunek(args(mtz_), env(false));
  EXPECT_EQ(r.exit_status, 1);
  // No summary file means no gain, so not even the solutions heading is printed.
  EXPECT_EQ(phaser_section(r.out), phaser_heading) << r.out;
  EXPECT_NE(read_file(dir_ + "/script"), "");
}

TEST_F(PhaserRun, ExitStatusOfTheStandinIsNotExamined) {
  std::map<std::string, std::string> e = env();
  e["PHASER_STANDIN_EXIT"] = "3";
  run_result r = run_wvunek(args(mtz_), e);
  EXPECT_EQ(phaser_section(r.out), phaser_heading + solutions_heading + solutions_lines) << r.out;
}

// The script here outgrows the pipe, so the tool is still writing when the input closes.
TEST_F(PhaserRun, StandinLeavingTheScriptUnreadEndsNoRun) {
  std::map<std::string, std::string> e = env();
  e["PHASER_STANDIN_UNREAD"] = "1";
  // A 100000-character root makes the script larger than the pipe can hold. The tool must not be
  // ended by a signal, and it reaches the usual exit status.
  run_result r = run_wvunek(args(mtz_, std::string(100000, 'r')), e);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(phaser_section(r.out), phaser_heading) << r.out;
}

// One warning line says why; then the files are read all the same.
TEST_F(PhaserRun, PhaserThatCannotBeStartedGetsOneWarningLine) {
  write_file(dir_ + "/xtal.sum", summary_text);
  const std::string not_a_directory = dir_ + "/plain_file";
  write_file(not_a_directory, "");
  const std::string directory_named_phaser = dir_ + "/with_directory";
  const std::string not_executable = dir_ + "/without_execute_bit";
  ASSERT_EQ(std::system(("mkdir -p '" + directory_named_phaser + "/phaser' '" + not_executable +
                         "'").c_str()),
            0);
  write_file(not_executable + "/phaser", read_file(standin));
  const struct {
    std::string cbin;
    std::string reason;
  } cases[] = {
      {unset_variable, "CBIN is not set"},
      {"", "CBIN is empty"},
      {dir_ + "/nowhere", dir_ + "/nowhere/phaser: No such file or directory"},
      {not_a_directory, not_a_directory + "/phaser: Not a directory"},
      {directory_named_phaser, directory_named_phaser + "/phaser: not a file"},
      {not_executable, not_executable + "/phaser: Permission denied"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> e = env();
    e["CBIN"] = c.cbin;
    run_result r = run_wvunek(args(mtz_), e);
    EXPECT_EQ(phaser_section(r.out),
              phaser_heading + cannot_start + c.reason + ").\n" + solutions_heading)
        << r.out;
    // Nothing on standard error: the one warning line is the only trace of the failure.
    EXPECT_EQ(r.err, "") << c.cbin;
  }
}

// Phaser is started as the program itself: a shell would cut this CBIN at its blank and
// its semicolon, and the stand-in would have a shell for its parent.
TEST_F(PhaserRun, PhaserIsStartedWithoutAShell) {
  const std::string cbin = dir_ + "/bin dir;rm x";
  ASSERT_EQ(std::system(("mkdir '" + cbin + "'").c_str()), 0);
  ASSERT_EQ(symlink(standin.c_str(), (cbin + "/phaser").c_str()), 0);
  std::map<std::string, std::string> e = env();
  e["CBIN"] = cbin;
  e["PHASER_STANDIN_LAUNCH"] = dir_ + "/launch";
  run_result r = run_wvunek(args(mtz_), e);
  EXPECT_EQ(phaser_section(r.out), phaser_heading + solutions_heading + solutions_lines) << r.out;
  // The launch file holds the standin's argv[0] on its first line and its parent's words after
  // that. The last of those words must be the tool's own arguments, which a shell in between would
  // not give.
  std::istringstream launch(read_file(dir_ + "/launch"));
  std::string argv0, word;
  std::getline(launch, argv0);
  EXPECT_EQ(argv0, cbin + "/phaser");
  std::vector<std::string> parent;
  while (std::getline(launch, word))
    parent.push_back(word);
  const std::vector<std::string> tool_arguments = args(mtz_);
  ASSERT_GE(parent.size(), tool_arguments.size());
  EXPECT_EQ(std::vector<std::string>(parent.end() - tool_arguments.size(), parent.end()),
            tool_arguments);
  EXPECT_EQ(read_file(dir_ + "/arguments"), "0");
}

// A NUL byte in a keyword line's root: the script and the files read name the same root.
TEST_F(PhaserRun, RootWithANulByteIsCutThere) {
  // Keyword cards read from standard input, where the phaser root holds a NUL byte followed by
  // "zz".
  const std::string cards = "mtzin " + mtz_ + "\nf FP\nsigf SIGFP\nmode vunek\nphaser " + dir_ +
                            "/rr" + std::string(1, '\0') + "zz\n";
  run_result r = run_wvunek({"-stdin"}, env(), cards);
  EXPECT_EQ(phaser_section(r.out), phaser_heading + solutions_heading + solutions_lines) << r.out;
  // The script's ROOT stops at the NUL, and the files are found under the same cut name, rr.
  EXPECT_NE(read_file(dir_ + "/script").find("\nROOT " + dir_ + "/rr\nVERBOSE OFF\n"),
            std::string::npos)
      << read_file(dir_ + "/script");
  EXPECT_EQ(read_file(dir_ + "/rr.sum"), summary_text);
  EXPECT_EQ(read_file(dir_ + "/rr.rlist"), rotation_list_text);
}

TEST_F(PhaserRun, EndlessFilesEndTheReading) {
  // With no rotation list given, the standin leaves this link alone, so the rotation list read is
  // endless. The gain still prints the heading, but no solution is read.
  ASSERT_EQ(symlink("/dev/zero", (dir_ + "/xtal.rlist").c_str()), 0);
  std::map<std::string, std::string> e = env();
  e.erase("PHASER_STANDIN_RLIST");
  run_result r = run_wvunek(args(mtz_), e);
  EXPECT_EQ(phaser_section(r.out), phaser_heading + solutions_heading) << r.out;

  // Removes the summary the first run wrote so the link can take its name. With env(false) nothing
  // replaces it, and the endless summary gives no gain.
  std::remove((dir_ + "/xtal.sum").c_str());
  ASSERT_EQ(symlink("/dev/zero", (dir_ + "/xtal.sum").c_str()), 0);
  r = run_wvunek(args(mtz_), env(false));
  EXPECT_EQ(phaser_section(r.out), phaser_heading) << r.out;
}

TEST_F(PhaserRun, LineBreakInTheMtzNameRunsNoPhaser) {
  const std::string mtz = dir_ + "/x\nMUTE ON.mtz";
  // The MTZ file and a summary under the derived root really exist. Phaser is still not run, and
  // that summary is not read.
  write_mtz(mtz, mtz_fixture{}, wilson_amplitudes(11));
  write_file(dir_ + "/x\nMUTE ON.sum", summary_text);
  run_result r = run_wvunek(args(mtz), env());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(phaser_section(r.out),
            phaser_heading + "    WARNING: The MTZ file name holds a line break: PHASER is not "
                             "run.\n")
      << r.out;
  EXPECT_EQ(read_file(dir_ + "/script"), "");
}

TEST_F(PhaserRun, OnlyDnaModeWithTheOptionRunsPhaser) {
  std::vector<std::string> without_option = args(mtz_);
  without_option.pop_back();
  // Neither leaving out "-phaser" nor using mode "wunek" may start Phaser, so the log has no
  // Phaser heading and the script copy stays empty.
  for (const std::vector<std::string>& a : {without_option, args(mtz_, "", "wunek")}) {
    run_result r = run_wvunek(a, env());
    EXPECT_EQ(r.out.find(phaser_heading), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir_ + "/script"), "");
  }
}

}  // namespace
