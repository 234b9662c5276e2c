// How the report reaches its name: a run ended by a signal while its report is written leaves
// no temporary file behind; a report named by a standard stream follows the log in the
// stream's file; no file that the run reads becomes the report; a run started with a standard
// descriptor closed writes its report as any other; and where no temporary file can be made
// beside the name, a run that stops still leaves the earlier file as it was.
#include <gtest/gtest.h>

#include <signal.h>    // for SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE
#include <sys/stat.h>  // for stat, chmod
#include <unistd.h>    // for symlink, geteuid, access

#include <algorithm>  // for count
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "report_runs.h"
#include "run_binary.h"

using namespace report_runs;

namespace fs = std::filesystem;

namespace {

constexpr const char* summary_end = "<!--SUMMARY_END-->";
constexpr const char* report_is_input =
    "ERROR: The postscript output file is the input file - it would be overwritten!";
constexpr const char* model_missing =
    "ERROR: Unable to open a SVM model - check your installation!";
const std::string psout_card = "    PSOUT   ";

// Another user for the runs in places that root may write whatever their modes.
constexpr const char* other_user = "65534";
constexpr const char* setpriv = "/usr/bin/setpriv";

std::vector<std::string> as_other_user(const std::vector<std::string>& args) {
  std::vector<std::string> words{"--reuid=" + std::string(other_user),
                                 "--regid=" + std::string(other_user), "--clear-groups",
                                 WVUNEK_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// Whether the other user may start the built binary: not a build below a directory that is
// root's alone. Without WVUNEK the run ends at once, with status 1.
bool other_user_may_run_the_binary() {
  return run_program(setpriv, as_other_user({}), {{"WVUNEK", unset_variable}}).exit_status == 1;
}

// Opens `dir`, everything below it and its parent to every user's reading, so that a run as
// another user may read the installation and the data.
void readable_by_all(const std::string& dir) {
  constexpr fs::perms read = fs::perms::others_read | fs::perms::group_read;
  constexpr fs::perms search = read | fs::perms::others_exec | fs::perms::group_exec;
  fs::permissions(fs::path(dir).parent_path(), search, fs::perm_options::add);
  fs::permissions(dir, search, fs::perm_options::add);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
    fs::permissions(entry.path(), entry.is_directory() ? search : read, fs::perm_options::add);
}

// One installation and one data file for the runs of this file, and a copy of the
// installation without a model: its runs stop after the report was begun.
struct shared_installation {
  std::string root, broken, mtz;
  std::string log;  // of a whole run, its report named reference_psout
  static constexpr const char* reference_psout = "reference.eps";
};

const shared_installation& installation() {
  static const shared_installation shared = [] {
    shared_installation s;
    s.root = copied_installation("delivery_installation");
    s.broken = copied_installation("delivery_installation_without_model");
    fs::remove(s.broken + "/data/vunek_model.dat");
    s.mtz = written_mtz(s.root);
    readable_by_all(s.root);
    readable_by_all(s.broken);
    const std::string dir = make_temp_dir("delivery_reference");
    s.log = run_with_report(s.root, s.mtz, shared_installation::reference_psout, dir).out;
    return s;
  }();
  return shared;
}

// The log of a whole run with `psout` for the report's name.
std::string whole_log(const std::string& psout) {
  std::string log = installation().log;
  const std::string card = psout_card + shared_installation::reference_psout + "\n";
  const std::string::size_type at = log.find(card);
  return at == std::string::npos ? log : log.replace(at, card.size(), psout_card + psout + "\n");
}

std::map<std::string, std::string> installation_env() {
  return {{"WVUNEK", installation().root}};
}

// ---- signals while the report is written ------------------------------------------------

struct ending_signal {
  int number;
  const char* name;
};

void PrintTo(const ending_signal& s, std::ostream* out) { *out << s.name; }

// The signals that end a run from a terminal, a session's end, a script or a closed pipe.
const ending_signal ending_signals[] = {{SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"},
                                        {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
                                        {SIGPIPE, "SIGPIPE"}};

class ReportDeliverySignal : public ::testing::TestWithParam<ending_signal> {};

// The signal comes from the preloaded library at the run's first write to a file in the
// report's directory, while the temporary file exists. The run ends as the signal ends it,
// leaving the earlier file, or a whole report, and nothing more.
TEST_P(ReportDeliverySignal, RunEndsByTheSignalAndLeavesNoTemporary) {
  const ending_signal& s = GetParam();
  const std::string base = make_temp_dir(std::string("delivery_signal_") + s.name);
  const std::string dir = base + "/reports", workdir = base + "/work";
  fs::create_directory(dir);
  fs::create_directory(workdir);
  write_file(dir + "/r.eps", earlier_text);
  std::map<std::string, std::string> env = installation_env();
  env["LD_PRELOAD"] = SIGNAL_AT_REPORT_WRITE;
  env["ASAN_OPTIONS"] = asan_options_for_preload();
  env["WVUNEK_TEST_SIGNAL_DIR"] = fs::canonical(dir).string();
  env["WVUNEK_TEST_SIGNAL"] = std::to_string(s.number);
  // SIGQUIT would dump a core: none is written.
  const run_result r = run_through_shell("ulimit -c 0; exec \"$0\" \"$@\"",
                                         report_args(installation().mtz, dir + "/r.eps"), env,
                                         workdir);
  EXPECT_EQ(r.signal, s.number) << "exit status " << r.exit_status << "\n" << r.out;
  EXPECT_EQ(entries_of(dir), std::vector<std::string>{"r.eps"});
  const std::string left = read_file(dir + "/r.eps");
  EXPECT_TRUE(left == earlier_text || is_whole_report(left))
      << "a report cut short took the earlier file's place";
}

INSTANTIATE_TEST_SUITE_P(Signals, ReportDeliverySignal, ::testing::ValuesIn(ending_signals),
                         [](const ::testing::TestParamInfo<ending_signal>& info) {
                           return std::string(info.param.name);
                         });

// The log read only in part: head ends after the progress bar, before the classification, and
// the run's next lines end it by SIGPIPE while its report is being made.
TEST(ReportDeliveryPipe, LogReadOnlyInPartLeavesNoTemporary) {
  const std::string dir = make_temp_dir("delivery_pipe");
  const run_result r = run_through_shell("\"$0\" \"$@\" | head -n 33",
                                         report_args(installation().mtz, dir + "/r.eps"),
                                         installation_env());
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 33) << r.out;
  const std::vector<std::string> left = entries_of(dir);
  EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"r.eps"})
      << ::testing::PrintToString(left);
}

// ---- a report named by a standard stream ------------------------------------------------

struct stream_case {
  const char* name;
  const char* psout;
  const char* redirection;  // of the stream to the file run.log
  bool log_in_file;         // the stream is standard output
  bool appended;
};

void PrintTo(const stream_case& c, std::ostream* out) { *out << c.name; }

const stream_case stream_cases[] = {
    {"DevStdoutAppended", "/dev/stdout", ">>", true, true},
    {"DevFdOneAppended", "/dev/fd/1", ">>", true, true},
    {"ProcSelfFdOneAppended", "/proc/self/fd/1", ">>", true, true},
    {"DevStderrAppended", "/dev/stderr", "2>>", false, true},
    {"DevStdoutTruncated", "/dev/stdout", ">", true, false},
};

class ReportDeliveryStream : public ::testing::TestWithParam<stream_case> {};

// The stream's file is written, not replaced: behind what it held, the run's whole log on that
// stream, then the whole report.
TEST_P(ReportDeliveryStream, ReportFollowsTheWholeLogInTheStreamsFile) {
  const stream_case& c = GetParam();
  const std::string dir = make_temp_dir(std::string("delivery_stream_") + c.name);
  const std::string log_file = dir + "/run.log";
  write_file(log_file, "earlier\n");
  struct stat before = {};
  ASSERT_EQ(stat(log_file.c_str(), &before), 0);
  const run_result r =
      run_through_shell(std::string("exec \"$0\" \"$@\" ") + c.redirection + " run.log",
                        report_args(installation().mtz, c.psout), installation_env(), dir);
  EXPECT_EQ(r.exit_status, 1);
  struct stat after = {};
  ASSERT_EQ(stat(log_file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a file was renamed over the stream's file";
  EXPECT_EQ(entries_of(dir), std::vector<std::string>{"run.log"});

  const std::string text = read_file(log_file);
  const std::string kept = c.appended ? "earlier\n" : "";
  ASSERT_EQ(text.compare(0, kept.size(), kept), 0) << text.substr(0, 200);
  const std::string::size_type doc_at = text.find("%!PS-Adobe");
  ASSERT_NE(doc_at, std::string::npos) << "no report in the stream's file";
  const std::string logged = text.substr(kept.size(), doc_at - kept.size());
  const std::string doc = text.substr(doc_at);
  EXPECT_TRUE(is_whole_report(doc)) << "the report is cut short or the log runs on into it";
  EXPECT_EQ(doc.find(summary_end), std::string::npos) << "the log runs on into the report";
  if (c.log_in_file) {
    EXPECT_EQ(logged, whole_log(c.psout));
  } else {
    EXPECT_EQ(logged, "");  // a whole run writes nothing on standard error
    EXPECT_EQ(r.out, whole_log(c.psout));
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, ReportDeliveryStream, ::testing::ValuesIn(stream_cases),
                         [](const ::testing::TestParamInfo<stream_case>& info) {
                           return std::string(info.param.name);
                         });

// ---- files that the run reads -----------------------------------------------------------

void expect_refused(const run_result& r) {
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.last_line(), report_is_input) << r.out;
  EXPECT_EQ(r.out.find(svm_start), std::string::npos) << r.out;
}

// Keyword lines read from a file on standard input: the file is one that the run reads.
TEST(ReportDeliveryFilesRead, KeywordFileOnStandardInputIsRefused) {
  const std::string dir = make_temp_dir("delivery_keyword_file");
  const std::string cards = "mtzin " + installation().mtz +
                            "\nf FP\nsigf SIGFP\nmode vunek\npsout job.cards\n";
  write_file(dir + "/job.cards", cards);
  const run_result r =
      run_through_shell("exec \"$0\" -stdin < job.cards", {}, installation_env(), dir);
  expect_refused(r);
  EXPECT_EQ(read_file(dir + "/job.cards"), cards);
}

// The Phaser step reads the summary file and the rotation list that Phaser wrote; another
// name of that root, or those names in a run without Phaser, may be the report.
TEST(ReportDeliveryFilesRead, FilesReadByThePhaserStepAreRefused) {
  const std::string summary = "   Top LLG   Second LLG   Third LLG\n  112.5  80.1  77.0\n";
  const std::string rotation_list =
      "SOLU SET RF\nSOLU TRIAL ENSEMBLE BDNA EULER 90 60 0 RF 112.5\n";
  const struct {
    const char* psout;
    bool phaser;
    bool refused;
  } cases[] = {
      {"ex.sum", true, true},
      {"ex.rlist", true, true},
      {"ex.eps", true, false},
      {"ex.sum", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.psout) + (c.phaser ? " with Phaser" : " without Phaser"));
    const std::string base = make_temp_dir("delivery_phaser_files");
    const std::string workdir = base + "/work";
    fs::create_directory(workdir);
    write_file(base + "/standin.sum", summary);
    write_file(base + "/standin.rlist", rotation_list);
    std::vector<std::string> args = report_args(installation().mtz, c.psout);
    if (c.phaser) {
      args.push_back("-phaser");
      args.push_back("ex");
    } else {
      write_file(workdir + "/ex.sum", summary);
    }
    std::map<std::string, std::string> env = installation_env();
    env["CBIN"] = PHASER_STANDIN_DIR;
    env["PHASER_STANDIN_SUM"] = base + "/standin.sum";
    env["PHASER_STANDIN_RLIST"] = base + "/standin.rlist";
    const run_result r = run_wvunek(args, env, "", workdir);
    if (c.refused) {
      expect_refused(r);
      EXPECT_EQ(read_file(workdir + "/ex.sum"), summary);
      EXPECT_EQ(read_file(workdir + "/ex.rlist"), rotation_list);
    } else {
      EXPECT_NE(r.out.find(summary_end), std::string::npos) << r.out;
      EXPECT_TRUE(is_whole_report(read_file(workdir + "/" + c.psout)));
    }
  }
}

// ---- a standard descriptor closed -------------------------------------------------------

struct closed_descriptor {
  const char* name;
  const char* redirection;
  bool log_seen;  // standard output stays open
};

void PrintTo(const closed_descriptor& c, std::ostream* out) { *out << c.name; }

const closed_descriptor closed_descriptors[] = {
    {"StandardOutput", ">&-", false},
    {"StandardError", "2>&-", true},
    {"StandardInput", "<&-", true},
};

class ReportDeliveryClosedDescriptor : public ::testing::TestWithParam<closed_descriptor> {};

// As a scheduler or a daemon may start the run: no file that it opens takes the closed
// descriptor's place in its log or its reading.
TEST_P(ReportDeliveryClosedDescriptor, RunWritesTheWholeReport) {
  const closed_descriptor& c = GetParam();
  const std::string dir = make_temp_dir(std::string("delivery_closed_") + c.name);
  const run_result r =
      run_through_shell(std::string("exec \"$0\" \"$@\" ") + c.redirection,
                        report_args(installation().mtz, dir + "/r.eps"), installation_env());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(is_whole_report(read_file(dir + "/r.eps"))) << r.out;
  EXPECT_EQ(entries_of(dir), std::vector<std::string>{"r.eps"});
  EXPECT_EQ((r.out + r.err).find("took longer"), std::string::npos) << r.out << r.err;
  if (c.log_seen) {
    EXPECT_NE(r.out.find(summary_end), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ReportDeliveryClosedDescriptor,
                         ::testing::ValuesIn(closed_descriptors),
                         [](const ::testing::TestParamInfo<closed_descriptor>& info) {
                           return std::string(info.param.name);
                         });

// ---- where no temporary file can be made ------------------------------------------------

// `count` symbolic links in `base`/links, each naming the next and the last `report`; the
// first. The paths hold no other link, so that the system follows exactly these.
std::string chain_of_links(const std::string& base, const std::string& report, int count) {
  const std::string links = fs::canonical(base).string() + "/links";
  fs::create_directory(links);
  for (int i = 1; i <= count; ++i) {
    const std::string next = i < count ? "link" + std::to_string(i + 1)
                                       : fs::canonical(report).string();
    if (symlink(next.c_str(), (links + "/link" + std::to_string(i)).c_str()) != 0)
      ADD_FAILURE() << "cannot make link " << i;
  }
  return links + "/link1";
}

struct no_temporary_case {
  const char* name;
  std::string report;  // the file's name in its directory
  bool as_other_user;  // root could make a temporary file anywhere
  // Sets up the place of the report, which holds the earlier file; the name given as -psout.
  std::string (*prepare)(const std::string& base, const std::string& report);
};

void PrintTo(const no_temporary_case& c, std::ostream* out) { *out << c.name; }

std::string named_directly(const std::string&, const std::string& report) { return report; }

// The user may write the file, not its directory.
std::string in_directory_not_writable(const std::string&, const std::string& report) {
  chmod(report.c_str(), 0666);
  chmod(fs::path(report).parent_path().c_str(), 0555);
  return report;
}

// Anyone may make files in the directory, and only the file's owner may rename over it.
std::string in_sticky_directory(const std::string&, const std::string& report) {
  chmod(report.c_str(), 0666);
  chmod(fs::path(report).parent_path().c_str(), 01777);
  return report;
}

// As many links as the system follows; the report is the file at the chain's end.
std::string through_forty_links(const std::string& base, const std::string& report) {
  return chain_of_links(base, report, 40);
}

// The name and the temporary file's six characters and dot exceed the 255 of a file name.
std::string name_of_length(std::size_t length) {
  return std::string(length - 4, 'r') + ".eps";
}

const no_temporary_case no_temporary_cases[] = {
    {"DirectoryNotWritable", "r.eps", true, in_directory_not_writable},
    {"StickyDirectory", "r.eps", true, in_sticky_directory},
    {"NameOf249Characters", name_of_length(249), false, named_directly},
    {"NameOf255Characters", name_of_length(255), false, named_directly},
    {"ChainOfFortyLinks", "r.eps", false, through_forty_links},
};

class ReportDeliveryNoTemporary : public ::testing::TestWithParam<no_temporary_case> {};

TEST_P(ReportDeliveryNoTemporary, StoppedRunLeavesTheEarlierFileAndWholeRunWritesTheReport) {
  const no_temporary_case& c = GetParam();
  if (c.as_other_user && geteuid() != 0)
    GTEST_SKIP() << "the case needs another user's run, which only root may start";
  if (c.as_other_user && access(setpriv, X_OK) != 0)
    GTEST_SKIP() << setpriv << " is needed to run as another user";
  if (c.as_other_user && !other_user_may_run_the_binary())
    GTEST_SKIP() << "user " << other_user << " may not start " << WVUNEK_BINARY;
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole run" : "run stopped after the report was begun");
    const std::string base = make_temp_dir(std::string("delivery_no_temporary_") + c.name);
    const std::string dir = base + "/reports", report = dir + "/" + c.report;
    fs::create_directory(dir);
    write_file(report, earlier_text);
    if (c.as_other_user)
      readable_by_all(base);
    const std::string psout = c.prepare(base, report);
    const std::string root = whole ? installation().root : installation().broken;
    const std::vector<std::string> args = report_args(installation().mtz, psout);
    const run_result r =
        c.as_other_user ? run_program(setpriv, as_other_user(args), {{"WVUNEK", root}}, "", base)
                        : run_wvunek(args, {{"WVUNEK", root}}, "", base);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find(svm_start), std::string::npos) << r.out;
    const std::string left = read_file(report);
    if (whole) {
      EXPECT_NE(r.out.find(summary_end), std::string::npos) << r.out;
      EXPECT_TRUE(is_whole_report(left)) << r.last_line();
    } else {
      EXPECT_EQ(r.last_line().rfind(model_missing, 0), 0u) << r.out;
      EXPECT_TRUE(left == earlier_text) << "the earlier file was replaced";
    }
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{c.report});
  }
}

INSTANTIATE_TEST_SUITE_P(Places, ReportDeliveryNoTemporary,
                         ::testing::ValuesIn(no_temporary_cases),
                         [](const ::testing::TestParamInfo<no_temporary_case>& info) {
                           return std::string(info.param.name);
                         });

// One link more than the system follows is taken for a loop: the report cannot be opened.
TEST(ReportDeliveryLinks, ChainOfFortyOneLinksCannotBeOpened) {
  const std::string base = make_temp_dir("delivery_forty_one_links");
  const std::string dir = base + "/reports", report = dir + "/r.eps";
  fs::create_directory(dir);
  write_file(report, earlier_text);
  const run_result r = run_with_report(installation().root, installation().mtz,
                                       chain_of_links(base, report, 41));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.last_line(), "ERROR: Unable to open postscript output file!") << r.out;
  EXPECT_TRUE(read_file(report) == earlier_text) << "the earlier file was replaced";
  EXPECT_EQ(entries_of(dir), std::vector<std::string>{"r.eps"});
}

}  // namespace
