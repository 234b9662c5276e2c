// How the report reaches its name: a run ended by a signal while its report is written leaves
// no temporary file behind; a report named by a standard stream follows the log in the
// stream's file; no file that the run reads becomes the report; a run started with a standard
// descriptor closed writes its report as any other; and where no temporary file can be made
// beside the name, a run that stops still leaves the earlier file as it was, and a run that
// finds another writer there says that it waits.
#include <gtest/gtest.h>

#include <fcntl.h>        // for open
#include <signal.h>       // for the SIG* numbers
#include <sys/file.h>     // for flock
#include <sys/mount.h>    // for mount, umount2
#include <sys/stat.h>     // for stat, chmod, mkfifo
#include <sys/syscall.h>  // for SYS_flock
#include <sys/wait.h>     // for WIFEXITED, WEXITSTATUS
#include <unistd.h>       // for symlink, geteuid, access, write, close

#include <algorithm>  // for count
#include <cerrno>
#include <chrono>
#include <cstring>  // for strerror
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>  // for this_thread::sleep_for
#include <vector>

#include "process_watch.h"
#include "report_runs.h"
#include "run_binary.h"
#include "test_report_eps.h"  // for count_of, page_without_run_time

using namespace report_runs;
using report_eps::page_without_run_time;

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
  std::string log;   // of a whole run, its report named reference_psout
  std::string page;  // that run's report, its run time blanked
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
    s.page = page_without_run_time(read_file(dir + "/" + shared_installation::reference_psout));
    return s;
  }();
  return shared;
}

// The log of the reference run with its report's card replaced by `card`.
std::string reference_log_with_card(const std::string& card) {
  std::string log = installation().log;
  const std::string reference_card = psout_card + shared_installation::reference_psout + "\n";
  const std::string::size_type at = log.find(reference_card);
  return at == std::string::npos ? log : log.replace(at, reference_card.size(), card);
}

// The log of a whole run with `psout` for the report's name.
std::string whole_log(const std::string& psout) {
  return reference_log_with_card(psout_card + psout + "\n");
}

// The log of a whole run without a report.
std::string whole_log_without_report() { return reference_log_with_card(""); }

std::map<std::string, std::string> installation_env() {
  return {{"WVUNEK", installation().root}};
}

// A name of `length` characters: from 249 on, with the temporary file's dot and six
// characters it exceeds the 255 of a file name, and the report is written in place.
std::string name_of_length(std::size_t length) {
  return std::string(length - 4, 'r') + ".eps";
}
const std::string in_place_name = name_of_length(250);

// The environment of a run with the report probe preloaded, disturbing the writes to `dir`.
std::map<std::string, std::string> probed_env(const std::string& dir) {
  std::map<std::string, std::string> env = installation_env();
  env["LD_PRELOAD"] = REPORT_WRITE_PROBE;
  env["ASAN_OPTIONS"] = asan_options_for_preload();
  env["WVUNEK_TEST_REPORT_DIR"] = fs::canonical(dir).string();
  return env;
}

// A file system of `kib` KiB mounted for the scope on an empty directory, to be filled up.
class small_file_system {
 public:
  small_file_system(const std::string& name, int kib) : dir_(make_temp_dir(name)) {
    const std::string options = "size=" + std::to_string(kib) + "k";
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_)
      why_not_ = std::strerror(errno);
  }
  ~small_file_system() {
    if (mounted_)
      umount2(dir_.c_str(), MNT_DETACH);
  }
  small_file_system(const small_file_system&) = delete;
  small_file_system& operator=(const small_file_system&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::string& dir() const { return dir_; }
  // Takes what room is left with a file of its own.
  void fill() const {
    const int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string block(4096, 'f');
    for (std::size_t size = block.size(); size > 0; size /= 2)
      while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    close(fd);
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_not_;
};

// What a run says on standard error of a report it could not open or write.
std::string report_failure(const char* failure, const std::string& psout,
                           const std::string& reason) {
  return std::string("wvunek: cannot ") + failure + " the report " + psout + ": " + reason + "\n";
}

// ---- signals while the report is written ------------------------------------------------

struct ending_signal {
  int number;
  const char* name;
};

void PrintTo(const ending_signal& s, std::ostream* out) { *out << s.name; }

// Every kind of signal whose default action ends the run: from a terminal, a session's end, a
// script, a closed pipe, a batch system's warnings and limits, the timers, a crash.
std::vector<ending_signal> ending_signals() {
  return {{SIGINT, "SIGINT"},       {SIGTERM, "SIGTERM"},   {SIGHUP, "SIGHUP"},
          {SIGQUIT, "SIGQUIT"},     {SIGPIPE, "SIGPIPE"},   {SIGUSR1, "SIGUSR1"},
          {SIGUSR2, "SIGUSR2"},     {SIGXCPU, "SIGXCPU"},   {SIGALRM, "SIGALRM"},
          {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},   {SIGIO, "SIGIO"},
          {SIGPWR, "SIGPWR"},       {SIGABRT, "SIGABRT"},   {SIGSEGV, "SIGSEGV"},
          {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},     {SIGILL, "SIGILL"},
          {SIGTRAP, "SIGTRAP"},     {SIGSYS, "SIGSYS"},     {SIGRTMIN, "SIGRTMIN"},
          {SIGRTMIN + 1, "SIGRTMIN1"}, {SIGRTMAX, "SIGRTMAX"}};
}

// Where the report goes: in place of the earlier file by a temporary renamed over it, or,
// under a name too long for a temporary beside it, written over the earlier file itself.
struct report_place {
  const char* name;
  std::string report;
  bool in_place;
};

const report_place report_places[] = {{"replaced", "r.eps", false},
                                      {"written in place", in_place_name, true}};

class ReportDeliverySignal : public ::testing::TestWithParam<ending_signal> {};

// The signal comes from the preloaded probe at the run's first write to a file in the
// report's directory. The run ends as the signal ends it, leaving nothing more: where a
// temporary is written, the earlier file (or a whole report, had the signal come late); where
// the file itself is written, the whole report, for the signal waits until it is.
TEST_P(ReportDeliverySignal, RunEndsByTheSignalAndLeavesNoTemporaryNorPartPage) {
  const ending_signal& s = GetParam();
  for (const report_place& place : report_places) {
    SCOPED_TRACE(place.name);
    const std::string base = make_temp_dir(std::string("delivery_signal_") + s.name);
    const std::string dir = base + "/reports", workdir = base + "/work";
    fs::create_directory(dir);
    fs::create_directory(workdir);
    write_file(dir + "/" + place.report, earlier_text);
    std::map<std::string, std::string> env = probed_env(dir);
    env["WVUNEK_TEST_SIGNAL"] = std::to_string(s.number);
    // SIGQUIT and the signals of a crash would dump a core: none is written.
    const run_result r = run_through_shell(
        "ulimit -c 0; exec \"$0\" \"$@\"",
        report_args(installation().mtz, dir + "/" + place.report), env, workdir);
    EXPECT_EQ(r.signal, s.number) << "exit status " << r.exit_status << "\n" << r.out << r.err;
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{place.report});
    const std::string left = read_file(dir + "/" + place.report);
    if (place.in_place) {
      EXPECT_TRUE(is_whole_report(left)) << "a part page took the earlier file's place";
    } else {
      EXPECT_TRUE(left == earlier_text || is_whole_report(left))
          << "a report cut short took the earlier file's place";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, ReportDeliverySignal, ::testing::ValuesIn(ending_signals()),
                         [](const ::testing::TestParamInfo<ending_signal>& info) {
                           return std::string(info.param.name);
                         });

// A signal that the run was started to ignore stays ignored: the run goes on to its end.
TEST(ReportDeliverySignalIgnored, RunGoesOnToTheWholeReport) {
  for (const report_place& place : report_places) {
    SCOPED_TRACE(place.name);
    const std::string dir = make_temp_dir("delivery_signal_ignored");
    write_file(dir + "/" + place.report, earlier_text);
    std::map<std::string, std::string> env = probed_env(dir);
    env["WVUNEK_TEST_SIGNAL"] = std::to_string(SIGUSR1);
    const run_result r =
        run_through_shell("trap '' USR1; exec \"$0\" \"$@\"",
                          report_args(installation().mtz, dir + "/" + place.report), env);
    EXPECT_EQ(r.exit_status, 1) << "signal " << r.signal;
    EXPECT_EQ(r.out, whole_log(dir + "/" + place.report));
    EXPECT_TRUE(is_whole_report(read_file(dir + "/" + place.report)));
  }
}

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

// A name that reaches a file the run has open for reading alone, standard input's, is that
// file.
TEST(ReportDeliveryFilesRead, FileOnStandardInputIsRefused) {
  const std::string dir = make_temp_dir("delivery_standard_input");
  const std::string notes = "the user's notes\n";
  write_file(dir + "/notes.txt", notes);
  for (const char* psout : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
    SCOPED_TRACE(psout);
    const run_result r = run_through_shell("exec \"$0\" \"$@\" < notes.txt",
                                           report_args(installation().mtz, psout),
                                           installation_env(), dir);
    expect_refused(r);
    EXPECT_EQ(read_file(dir + "/notes.txt"), notes);
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{"notes.txt"});
  }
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

// ---- a report named by the run's own input ---------------------------------------------

// Long enough for any run refused at its report's opening to end, however slow the machine:
// one still going then writes into its own input, and is ended.
constexpr int own_input_time_limit_seconds = 60;

struct own_input_case {
  const char* name;
  const char* psout;
  // Starts the run, "$0" "$@", in a directory of its own that holds the FIFO input.fifo; the
  // shell has a pipe that it only reads on standard input.
  const char* script;
};

void PrintTo(const own_input_case& c, std::ostream* out) { *out << c.name; }

const own_input_case own_input_cases[] = {
    {"PipeAsDevStdin", "/dev/stdin", "exec \"$0\" \"$@\""},
    {"PipeAsDevFdZero", "/dev/fd/0", "exec \"$0\" \"$@\""},
    {"PipeAsProcSelfFdZero", "/proc/self/fd/0", "exec \"$0\" \"$@\""},
    {"PipeOnDescriptorThree", "/dev/fd/3", "exec \"$0\" \"$@\" 3<&0 < /dev/null"},
    // Opened for reading and writing first, the FIFO is then opened for reading at once.
    {"FifoAsDevStdin", "/dev/stdin",
     "exec 4<> input.fifo; exec \"$0\" \"$@\" < input.fifo 4<&-"},
};

class ReportDeliveryOwnInput : public ::testing::TestWithParam<own_input_case> {};

// A pipe, FIFO or socket that the run only reads is its input as a file is: a page written
// there would fill it and wait for ever for a reader. The run is refused as for a file.
TEST_P(ReportDeliveryOwnInput, NameOfAnInputOfAnyKindIsRefused) {
  const own_input_case& c = GetParam();
  const std::string dir = make_temp_dir(std::string("delivery_own_input_") + c.name);
  ASSERT_EQ(mkfifo((dir + "/input.fifo").c_str(), 0600), 0) << std::strerror(errno);
  const run_result r =
      run_program("/bin/sh", shell_words(c.script, report_args(installation().mtz, c.psout)),
                  installation_env(), "", dir, own_input_time_limit_seconds);
  ASSERT_FALSE(r.timed_out) << "the run writes into its own input";
  expect_refused(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(entries_of(dir), std::vector<std::string>{"input.fifo"});
}

INSTANTIATE_TEST_SUITE_P(Inputs, ReportDeliveryOwnInput, ::testing::ValuesIn(own_input_cases),
                         [](const ::testing::TestParamInfo<own_input_case>& info) {
                           return std::string(info.param.name);
                         });

// A pipe that the run has open for writing gets the whole page: here the test's pipe of
// standard output, moved to descriptor 3, and the log thrown away.
TEST(ReportDeliveryOwnOutput, PipeOpenForWritingOnDescriptorThreeGetsTheWholePage) {
  const run_result r = run_through_shell("exec \"$0\" \"$@\" 3>&1 > /dev/null",
                                         report_args(installation().mtz, "/dev/fd/3"),
                                         installation_env());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(is_whole_report(r.out)) << r.out.substr(0, 200);
  EXPECT_TRUE(page_without_run_time(r.out) == installation().page) << "not the run's page";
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
      EXPECT_EQ(r.err, "");  // nothing said of another writer: the file is the run's alone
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

// ---- a report that cannot be opened --------------------------------------------------

struct unopenable_case {
  const char* name;
  bool as_other_user;
  // Sets up the place in `base`, which holds the earlier file `report`; the name given.
  std::string (*prepare)(const std::string& base, const std::string& report);
  const char* reason;
};

void PrintTo(const unopenable_case& c, std::ostream* out) { *out << c.name; }

// One link more than the system follows is taken for a loop.
std::string through_forty_one_links(const std::string& base, const std::string& report) {
  return chain_of_links(base, report, 41);
}

std::string name_too_long(const std::string&, const std::string& report) {
  return fs::path(report).parent_path().string() + "/" + name_of_length(256);
}

std::string in_missing_directory(const std::string&, const std::string& report) {
  return fs::path(report).parent_path().string() + "/missing/r.eps";
}

// The user may write neither the file nor its directory.
std::string not_writable(const std::string&, const std::string& report) {
  chmod(report.c_str(), 0644);
  chmod(fs::path(report).parent_path().c_str(), 0755);
  return report;
}

const unopenable_case unopenable_cases[] = {
    {"FortyOneLinks", false, through_forty_one_links, "Too many levels of symbolic links"},
    {"NameTooLong", false, name_too_long, "File name too long"},
    {"MissingDirectory", false, in_missing_directory, "No such file or directory"},
    {"NotWritable", true, not_writable, "Permission denied"},
};

class ReportDeliveryCannotOpen : public ::testing::TestWithParam<unopenable_case> {};

// The run stops when the report is opened, after the averages, and standard error says why.
TEST_P(ReportDeliveryCannotOpen, RunSaysWhyAndLeavesTheEarlierFile) {
  const unopenable_case& c = GetParam();
  if (c.as_other_user && (geteuid() != 0 || access(setpriv, X_OK) != 0 ||
                          !other_user_may_run_the_binary()))
    GTEST_SKIP() << "the case needs a run as user " << other_user << ", which root starts";
  const std::string base = make_temp_dir(std::string("delivery_unopenable_") + c.name);
  const std::string dir = base + "/reports", report = dir + "/r.eps";
  fs::create_directory(dir);
  write_file(report, earlier_text);
  if (c.as_other_user)
    readable_by_all(base);
  const std::string psout = c.prepare(base, report);
  const std::vector<std::string> args = report_args(installation().mtz, psout);
  const run_result r = c.as_other_user
                           ? run_program(setpriv, as_other_user(args), installation_env(), "", base)
                           : run_wvunek(args, installation_env(), "", base);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.last_line(), "ERROR: Unable to open postscript output file!") << r.out;
  EXPECT_EQ(r.err, report_failure("open", psout, c.reason));
  EXPECT_TRUE(read_file(report) == earlier_text) << "the earlier file was replaced";
  EXPECT_EQ(entries_of(dir), std::vector<std::string>{"r.eps"});
}

INSTANTIATE_TEST_SUITE_P(Places, ReportDeliveryCannotOpen, ::testing::ValuesIn(unopenable_cases),
                         [](const ::testing::TestParamInfo<unopenable_case>& info) {
                           return std::string(info.param.name);
                         });

// ---- no room for the report ------------------------------------------------------------

struct no_room_case {
  const char* name;
  const char* limit;  // the shell's commands before the run
  bool full_file_system;
  const char* reason;
};

void PrintTo(const no_room_case& c, std::ostream* out) { *out << c.name; }

// The file size limit at 50 KiB, half a report; its signal at its default, as a user's
// shell leaves it.
const no_room_case no_room_cases[] = {
    {"FileSizeLimit", "trap - XFSZ; ulimit -f 50; ", false, "File too large"},
    {"FullFileSystem", "", true, "No space left on device"},
};

class ReportDeliveryNoRoom : public ::testing::TestWithParam<no_room_case> {};

// Whether replaced or written in place, a report without room for it leaves the earlier file
// byte for byte as it was, or no file at a name that was free, and says why.
TEST_P(ReportDeliveryNoRoom, EarlierFileStaysAsItWas) {
  const no_room_case& c = GetParam();
  small_file_system disk(std::string("delivery_no_room_") + c.name, 256);
  const std::string& dir = disk.dir();
  if (c.full_file_system && !disk.mounted())
    GTEST_SKIP() << "no small file system can be mounted here: " << disk.why_not();
  for (const report_place& place : report_places)
    for (const bool earlier : {true, false}) {
      SCOPED_TRACE(std::string(place.name) + (earlier ? ", earlier file" : ", new name"));
      const std::string report = dir + "/" + place.report;
      fs::remove(report);
      if (earlier)
        write_file(report, earlier_text);
      if (c.full_file_system)
        disk.fill();
      const run_result r =
          run_through_shell(std::string(c.limit) + "exec \"$0\" \"$@\"",
                            report_args(installation().mtz, report), installation_env());
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.out, whole_log(report) + "ERROR: Unable to write postscript output file!\n");
      EXPECT_EQ(r.err, report_failure("write", report, c.reason));
      if (earlier) {
        EXPECT_TRUE(read_file(report) == earlier_text) << "the earlier file was touched";
      } else {
        EXPECT_FALSE(fs::exists(report)) << "part of a page was left";
      }
      fs::remove(dir + "/filler");
      const std::vector<std::string> kept{place.report};
      EXPECT_EQ(entries_of(dir), earlier ? kept : std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, ReportDeliveryNoRoom, ::testing::ValuesIn(no_room_cases),
                         [](const ::testing::TestParamInfo<no_room_case>& info) {
                           return std::string(info.param.name);
                         });

// ---- a log that cannot be written ------------------------------------------------------

struct lost_log_case {
  const char* name;
  const char* script;  // {dir} stands for the small file system's directory
  bool full_file_system;
  const char* reason;
};

void PrintTo(const lost_log_case& c, std::ostream* out) { *out << c.name; }

const lost_log_case lost_log_cases[] = {
    {"DevFull", "exec \"$0\" \"$@\" > /dev/full", false, "No space left on device"},
    {"FileSizeLimit", "trap - XFSZ; ulimit -f 1; exec \"$0\" \"$@\" > {dir}/run.log", false,
     "File too large"},
    {"FullFileSystem", "exec \"$0\" \"$@\" > {dir}/run.log", true, "No space left on device"},
};

class ReportDeliveryLostLog : public ::testing::TestWithParam<lost_log_case> {};

// The log cut short says so once on standard error, with the system's reason; what it could
// write is the log as far as it goes.
TEST_P(ReportDeliveryLostLog, RunSaysOnceWhyTheLogIsCutShort) {
  const lost_log_case& c = GetParam();
  small_file_system disk(std::string("delivery_lost_log_") + c.name, 256);
  if (c.full_file_system && !disk.mounted())
    GTEST_SKIP() << "no small file system can be mounted here: " << disk.why_not();
  if (c.full_file_system)
    disk.fill();
  std::string script = c.script;
  const std::string placeholder = "{dir}";
  const std::string::size_type at = script.find(placeholder);
  if (at != std::string::npos)
    script.replace(at, placeholder.size(), disk.dir());
  const run_result r = run_through_shell(script, run_args(installation().mtz), installation_env());
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "wvunek: cannot write the log to standard output: " + std::string(c.reason) +
                       "\n");
  const std::string log = read_file(disk.dir() + "/run.log");
  EXPECT_EQ(whole_log_without_report().compare(0, log.size(), log), 0) << log;
  EXPECT_LT(log.size(), whole_log_without_report().size());
}

INSTANTIATE_TEST_SUITE_P(Limits, ReportDeliveryLostLog, ::testing::ValuesIn(lost_log_cases),
                         [](const ::testing::TestParamInfo<lost_log_case>& info) {
                           return std::string(info.param.name);
                         });

// ---- runs that write one file in place at once -------------------------------------------

// Whether `pid` waits in a lock on a file.
bool waits_in_a_lock(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return in >> number && number == SYS_flock;
}

// A run of RNA mode while one of DNA mode, which opened the file first, is halfway through
// writing its page there: the second waits, and the file holds one whole page, the second's.
TEST(ReportDeliveryOverlap, SecondRunWaitsForTheFirstsWholePage) {
  const orphan_reaper reaper;
  const std::string base = make_temp_dir("delivery_overlap");
  const std::string dir = base + "/reports", report = dir + "/" + in_place_name;
  for (const char* sub : {"/reports", "/first", "/second", "/reference"})
    fs::create_directory(base + sub);
  write_file(report, earlier_text);
  std::string pages[2];
  const char* const modes[2] = {"vunek", "wunek"};
  for (int i = 0; i < 2; ++i) {
    const std::string reference = base + "/reference/" + modes[i] + ".eps";
    run_wvunek(report_args(installation().mtz, reference, modes[i]), installation_env());
    pages[i] = page_without_run_time(read_file(reference));
  }
  ASSERT_NE(pages[0], pages[1]);

  std::map<std::string, std::string> slow = probed_env(dir);
  const std::string resume = base + "/resume";
  slow["WVUNEK_TEST_PAUSE"] = resume;
  background_run first(report_args(installation().mtz, report, modes[0]), slow, base + "/first");
  ASSERT_TRUE(appears_within(resume + ".paused", std::chrono::seconds(120)))
      << read_file(base + "/first/out");
  background_run second(report_args(installation().mtz, report, modes[1]), installation_env(),
                        base + "/second");
  holds_within([&] { return has_ended(second.pid()) || waits_in_a_lock(second.pid()); },
               std::chrono::seconds(120));
  write_file(resume, "");
  for (background_run* run : {&first, &second}) {
    const int status = run->wait_for_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
  }
  const std::string left = read_file(report);
  EXPECT_TRUE(is_whole_report(left));
  EXPECT_EQ(left.find("%%EOF"), left.rfind("%%EOF")) << "two pages mixed";
  EXPECT_TRUE(page_without_run_time(left) == pages[1]) << "not the second run's page";
  EXPECT_EQ(entries_of(dir), std::vector<std::string>{in_place_name});
}

// ---- a run that waits for another writer -----------------------------------------------

// The report's lock, taken by the test as another program takes it while it writes the file.
class held_lock {
 public:
  explicit held_lock(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    held_ = fd_ >= 0 && flock(fd_, LOCK_EX) == 0;
  }
  ~held_lock() { release(); }
  held_lock(const held_lock&) = delete;
  held_lock& operator=(const held_lock&) = delete;

  bool held() const { return held_; }
  // The lock ends with the close.
  void release() {
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

std::string waiting_line(const std::string& psout) {
  return "wvunek: waiting for another program writing the report " + psout + " to finish\n";
}

// Whether the run, its standard output and error in `out`, comes to wait in the lock having
// said `line` once.
bool waits_having_said(pid_t pid, const std::string& out, const std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (report_eps::count_of(read_file(out), line) != 1 || !waits_in_a_lock(pid)) {
    if (has_ended(pid) || std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(process_poll_interval);
  }
  return true;
}

// A run that is to write the file in place while another program holds its lock says once
// that it waits, and waits: once the lock is free it writes its whole page, and a signal that
// ends the wait leaves the earlier file as it was.
TEST(ReportDeliveryTurn, RunSaysOnceThatItWaitsForAnotherWriter) {
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "lock released" : "wait ended by a signal");
    const std::string base = make_temp_dir("delivery_turn");
    const std::string dir = base + "/reports", report = dir + "/" + in_place_name;
    const std::string out = base + "/out", line = waiting_line(report);
    fs::create_directory(dir);
    write_file(report, earlier_text);
    held_lock lock(report);
    ASSERT_TRUE(lock.held());
    background_run run(report_args(installation().mtz, report), installation_env(), base);
    ASSERT_TRUE(waits_having_said(run.pid(), out, line)) << read_file(out);
    int status = 0;
    if (released) {
      lock.release();
      status = run.wait_for_end();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    } else {
      status = run.end_with(SIGTERM);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    }
    std::string logged = read_file(out);
    ASSERT_EQ(report_eps::count_of(logged, line), 1) << logged;
    const std::string left = read_file(report);
    if (released) {
      EXPECT_EQ(logged.erase(logged.find(line), line.size()), whole_log(report));
      EXPECT_TRUE(is_whole_report(left));
      EXPECT_EQ(left.find("%%EOF"), left.rfind("%%EOF")) << "two pages mixed";
      EXPECT_TRUE(page_without_run_time(left) == installation().page) << "not the run's page";
    } else {
      EXPECT_TRUE(left == earlier_text) << "the earlier file was touched";
    }
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{in_place_name});
  }
}

// ---- the replacement on the disk -------------------------------------------------------

// The temporary's data are synced before it is renamed over the earlier file: a crash of the
// machine leaves one whole report or the other at the name.
TEST(ReportDeliverySync, TemporaryIsSyncedBeforeItsRename) {
  const std::string dir = make_temp_dir("delivery_sync");
  write_file(dir + "/r.eps", earlier_text);
  std::map<std::string, std::string> env = probed_env(dir);
  env["WVUNEK_TEST_SYNC_CHECK"] = "1";
  const run_result r = run_wvunek(report_args(installation().mtz, dir + "/r.eps"), env);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(is_whole_report(read_file(dir + "/r.eps")));
}

}  // namespace
