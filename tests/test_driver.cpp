// The command line, the input cards and the end of a run, through the built binary.
#include <gtest/gtest.h>

#include <sstream>

#include "run_binary.h"
#include "wvunek.h"

namespace {

// Each run must begin with exactly this text, compared byte for byte against the start of standard
// output, so any change to the program's opening lines has to be made here as well.
const std::string banner =
    "\n\n ------------------------------------------------------------------------------\n"
    "  WUNEK/VUNEK version 5.1/20.11.2011                               \n\n";
// This is the last output line when there is nothing to act on: no arguments at all, or an empty
// keyword input read through -stdin.
const std::string usage =
    "Usage: wvunek -mtzin <filename>  -f <F column label> -sigf <sigF column label> "
    "-mode <vunek|wunek> -phaser <output filename> -psout <output filename>";
const std::string rule =
    "\n ------------------------------------------------------------------------------\n";

// The mode is given as it appears in the echoed cards, so a case with two -mode options passes
// their joined form, "VUNEKWUNEK".
std::string cards_heading(const std::string& mode) { return rule + "  " + mode + " Input cards\n\n"; }

struct command_case {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  std::string expected_cards;  // the input-card section, or empty when none is printed
  // This is compared whole against the run's final output line, so it must be the complete message
  // rather than a fragment of it.
  std::string last_line;
};

// GoogleTest finds this by argument lookup and prints a failing case by its name instead of
// dumping the struct's bytes.
void PrintTo(const command_case& c, std::ostream* os) { *os << c.name; }

class DriverCommandLine : public ::testing::TestWithParam<command_case> {};

TEST_P(DriverCommandLine, EndsAsExpected) {
  const command_case& c = GetParam();
  // WVUNEK is set, although to a path that does not exist, so each run gets past the
  // installation-root check and reaches argument handling; every case is expected to stop with
  // status 1.
  run_result r = run_wvunek(c.args, {{"WVUNEK", "/nonexistent"}}, c.input);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out.compare(0, banner.size(), banner), 0) << r.out;
  // An empty expected_cards means the run must stop before any card section, so absence is
  // checked; searching for an empty string would always succeed at position 0.
  if (c.expected_cards.empty())
    EXPECT_EQ(r.out.find("Input cards"), std::string::npos) << r.out;
  else
    EXPECT_NE(r.out.find(c.expected_cards), std::string::npos) << r.out;
  EXPECT_EQ(r.last_line(), c.last_line) << r.out;
}

// This is the last line for cases whose options all parse: the runs echo their cards and then stop
// because the named MTZ file cannot be found.
const std::string missing_file = "ERROR: Cannot find input file";

// Test names come from each case's name field, so names must stay unique identifiers. For example,
// RepeatedOptionConcatenates joins a.mtz and b.mtz into a.mtzb.mtz, and in PhaserWithoutRoot the
// -phaser option, directly followed by -psout, echoes an empty PHASER card and a warning about the
// root name.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverCommandLine,
    ::testing::Values(
        command_case{"NoArgument", {}, "", "", usage},
        command_case{"NoInputFile", {"-f", "FP"}, "", "", "ERROR: No input file given."},
        command_case{"HklinIsNoOption", {"-hklin", "x.mtz", "-mode", "vunek"}, "",
                     "", "ERROR: No input file given."},
        command_case{"CapitalModeIgnored", {"-mtzin", "x.mtz", "-mode", "VUNEK"}, "",
                     "", "ERROR: Program MODE not specified."},
        command_case{"MissingFValue", {"-mtzin", "x.mtz", "-mode", "vunek", "-f", "-sigf", "SIGF"},
                     "", "", "ERROR: Error in label assignments in LABIN."},
        command_case{"RepeatedOptionConcatenates",
                     {"-mtzin", "a.mtz", "-mtzin", "b.mtz", "-f", "FP", "-sigf", "SIGFP", "-mode",
                      "vunek"},
                     "",
                     cards_heading("VUNEK") + "    MTZIN   a.mtzb.mtz\n    FP      FP\n"
                                              "    SIGFP   SIGFP\n    MODE    VUNEK\n",
                         missing_file},
        command_case{"LaterModeWinsAndDropsPhaser",
                     {"-mtzin", "x.mtz", "-f", "FP", "-sigf", "SIGFP", "-mode", "vunek", "-mode",
                      "wunek", "-phaser"},
                     "",
                     cards_heading("VUNEKWUNEK") + "    MTZIN   x.mtz\n    FP      FP\n"
                                                   "    SIGFP   SIGFP\n    MODE    VUNEKWUNEK\n",
                         missing_file},
        command_case{"PhaserWithoutRoot",
                     {"-mtzin", "x.mtz", "-f", "FP", "-sigf", "SIGFP", "-mode", "vunek", "-phaser",
                      "-psout", "r.eps"},
                     "",
                     cards_heading("VUNEK") +
                         "    MTZIN   x.mtz\n    FP      FP\n    SIGFP   SIGFP\n"
                         "    PSOUT   r.eps\n    PHASER  \n    MODE    VUNEK\n\n"
                         "    VUNEK will use PHASER fast rotation function to enhance prediction "
                         "reliability.\n\n"
                         "    WARNING: No root name for PHASER output files given. VUNEK will "
                         "create one from MTZIN base.\n",
                         missing_file},
        command_case{"PhaserLastWordAndRoot",
                     {"--mtzin", "x.mtz", "-f", "FP", "-sigf", "SIGFP", "-mode", "vunek",
                      "-phaser", "root", "-phaser"},
                     "",
                     cards_heading("VUNEK") +
                         "    MTZIN   x.mtz\n    FP      FP\n    SIGFP   SIGFP\n"
                         "    PHASER  root\n    MODE    VUNEK\n\n"
                         "    VUNEK will use PHASER fast rotation function to enhance prediction "
                         "reliability.\n",
                         missing_file},
        command_case{"KeywordLines",
                     {"-stdin"},
                     "mtzin x.mtz\n# note\n  f   FP  \n\t\nsigf SIGFP\nF FP\nmode vunek",
                     cards_heading("VUNEK") + "    MTZIN   x.mtz\n    FP      FP\n"
                                              "    SIGFP   SIGFP\n    MODE    VUNEK\n",
                         missing_file},
        command_case{"EmptyKeywordInput", {"-stdin"}, "", "", usage}),
    [](const ::testing::TestParamInfo<command_case>& info) { return info.param.name; });

// With WVUNEK unset, the error appears on both streams after the banner, and the absence of any
// usage text shows that argument handling never ran.
TEST(Driver, MissingInstallationRootStopsBeforeTheCommandLine) {
  run_result r = run_wvunek({}, {{"WVUNEK", unset_variable}});
  const std::string message = " CCP4:  ERROR: Please set environmental variable WVUNEK\n";
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out.compare(0, banner.size(), banner), 0);
  EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Usage"), std::string::npos);
}

// An empty value passes the installation-root check, so the run ends on the usage line just as a
// run with no arguments does.
TEST(Driver, EmptyInstallationRootCountsAsSet) {
  run_result r = run_wvunek({}, {{"WVUNEK", ""}});
  EXPECT_EQ(r.last_line(), usage);
}

// The first word of each keyword line gains a dash, and the rest of the line stays one word,
// blanks included. The carriage return is dropped, comment lines are skipped, and a bare keyword
// yields a lone option.
TEST(KeywordWords, BlanksInsideTheValueStayOneWord) {
  std::istringstream input("f F P\r\n  #comment\nmtzin\n");
  char program[] = "wvunek";
  char stdin_word[] = "-stdin";
  // The function takes char*, so writable arrays stand in for argv; argc 2 matches its two
  // entries, and the program name comes back as the first word.
  char* argv[] = {program, stdin_word};
  EXPECT_EQ(collect_command_words(2, argv, input),
            (std::vector<std::string>{"wvunek", "-f", "F P", "-mtzin"}));
}

}  // namespace
