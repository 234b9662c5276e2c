// A run leaves nothing behind, however it ends: no process it started outlives it, and a crash
// of the library in its reading child writes no core file over the user's. Phaser, started so
// that it ends with the run, is still reported when it cannot be started.
#include <gtest/gtest.h>

#include <signal.h>        // for kill, SIGTERM, SIGKILL, SIGINT, SIGHUP
#include <sys/resource.h>  // for getrlimit, setrlimit, RLIMIT_CORE
#include <sys/stat.h>      // for chmod, mkdir

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mtz_fixtures.h"
#include "process_watch.h"
#include "run_binary.h"

namespace {

constexpr const char* reading_failed = "ERROR: Cannot find input file";
// The time the run's processes are given to end once the run has ended.
constexpr auto time_to_end = std::chrono::seconds(2);
// Generous: the time a run may take to reach the step that starts a process.
constexpr auto time_to_start = std::chrono::seconds(60);

std::vector<std::string> run_args(const std::string& mtz) {
  return {"-mtzin", mtz, "-f", "FP", "-sigf", "SIGFP", "-mode", "vunek"};
}

std::string write_valid_mtz(const std::string& dir) {
  const std::string path = dir + "/xtal.mtz";
  write_mtz(path, mtz_fixture{}, wilson_amplitudes(5));
  return path;
}

std::string write_edited_mtz(const std::string& dir, const std::string& name,
                             std::string (*edit)(const std::string& mtz)) {
  const std::string path = dir + "/" + name;
  write_file(path, edit(read_file(write_valid_mtz(dir))));
  return path;
}

// The symmetry operators X,Y,Z and X,X,Z: Clipper then waits for itself on a lock it holds.
std::string with_a_singular_operator(const std::string& mtz) {
  std::string bytes = with_header_record(mtz, "SYMINF", "SYMINF 2 2 P 19 'P 21 21 21' PG222 X");
  bytes = with_header_record(bytes, "SYMM X+1/2", "SYMM X, X, Z");
  // The other two operators' records become titles.
  bytes = with_header_record(bytes, "SYMM -X,", "TITLE one");
  return with_header_record(bytes, "SYMM -X+1/2", "TITLE two");
}

// NCOL claims a sixth column where the file has five: libccp4 crashes on it.
std::string with_a_column_too_many(const std::string& mtz) {
  const std::size_t at = mtz.find("NCOL", mtz_header_offset(mtz));
  std::istringstream fields(mtz.substr(at + 4, mtz_record_length - 4));
  std::string columns, reflections, batches;
  fields >> columns >> reflections >> batches;
  return with_header_record(mtz, "NCOL", "NCOL 6 " + reflections + " " + batches);
}

struct ending_signal {
  int number;
  const char* name;
};

void PrintTo(const ending_signal& s, std::ostream* os) { *os << s.name; }

// The signals that end a run from outside, each sent to the run alone.
const ending_signal ending_signals[] = {
    {SIGTERM, "SIGTERM"}, {SIGKILL, "SIGKILL"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

void expect_all_end(const std::vector<pid_t>& processes) {
  for (pid_t process : processes) {
    EXPECT_TRUE(ends_within(process, time_to_end)) << "process " << process << " outlived the run";
    end_leftover(process);
  }
}

// The arguments of a run that reaches Phaser, with `dir` for its installation root, and
// `phaser` for the text of the program named phaser in its CBIN, `dir`/bin.
std::vector<std::string> phaser_run_args(const std::string& dir, const std::string& phaser) {
  const std::string data = dir + "/data";
  const std::string cbin = dir + "/bin";
  if (mkdir(data.c_str(), 0755) != 0 || mkdir(cbin.c_str(), 0755) != 0)
    ADD_FAILURE() << "cannot make the installation in " << dir;
  write_file(data + "/data_ico.dat", "azimuth elevation\n0 90\n0 0\n90 0\n45 35.26\n");
  write_file(cbin + "/phaser", phaser);
  chmod((cbin + "/phaser").c_str(), 0755);
  std::vector<std::string> args = run_args(write_valid_mtz(dir));
  args.push_back("-phaser");
  return args;
}

// The file hangs Clipper on a lock: left alone, the run stops the reading as waiting for
// itself, which the tests below rely on.
TEST(RunLeavesNothing, LeftAloneAHangingReadIsStoppedAsWaitingForItself) {
  const std::string dir = make_temp_dir("hanging_read");
  const std::string mtz = write_edited_mtz(dir, "hanging.mtz", with_a_singular_operator);
  const run_result r = run_wvunek(run_args(mtz), {{"WVUNEK", dir}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.last_line(), reading_failed) << r.out;
  EXPECT_NE(r.err.find("waiting for itself"), std::string::npos) << r.err;
}

// A crash in the reading child is a reported outcome: the file named "core" in the working
// directory stays the user's.
TEST(RunLeavesNothing, ACrashWhileReadingWritesNoCoreFile) {
  rlimit before = {};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &before), 0);
  if (before.rlim_max == 0)
    GTEST_SKIP() << "no core file can be written here";
  const std::string dir = make_temp_dir("crash_no_core");
  const std::string mtz = write_edited_mtz(dir, "crashing.mtz", with_a_column_too_many);
  const std::string workdir = dir + "/work";
  ASSERT_EQ(mkdir(workdir.c_str(), 0755), 0);
  const std::string users_core = "the user's own file named core\n";
  write_file(workdir + "/core", users_core);
  // The run inherits the test's limit.
  const rlimit unlimited = {before.rlim_max, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &unlimited), 0);
  const run_result r = run_wvunek(run_args(mtz), {{"WVUNEK", dir}}, "", workdir);
  setrlimit(RLIMIT_CORE, &before);
  EXPECT_EQ(r.last_line(), reading_failed) << r.out;
  // Under the address sanitizer the crash ends the process instead.
  EXPECT_TRUE(r.err.find("the MTZ library crashed") != std::string::npos ||
              r.err.find("the MTZ library ended its process") != std::string::npos)
      << r.err;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(workdir))
    files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"core"});
  // Compared, not printed: a core file is large.
  EXPECT_TRUE(read_file(workdir + "/core") == users_core) << "the user's file was replaced";
  std::filesystem::remove_all(workdir);  // a core file written all the same is large
}

// A Phaser whose exec fails, a file of no known format, is reported as one that cannot be
// started.
TEST(RunLeavesNothing, APhaserThatCannotBeExecutedIsReported) {
  const std::string dir = make_temp_dir("phaser_not_executable");
  const std::vector<std::string> args = phaser_run_args(dir, "no program\n");
  const run_result r = run_wvunek(args, {{"WVUNEK", dir}, {"CBIN", dir + "/bin"}});
  EXPECT_NE(r.out.find("    WARNING: PHASER could not be started (" + dir +
                       "/bin/phaser: Exec format error).\n"),
            std::string::npos)
      << r.out;
}

class RunLeavesNothingAfterSignal : public ::testing::TestWithParam<ending_signal> {
 protected:
  std::string make_dir(const char* what) const {
    return make_temp_dir(std::string(what) + "_" + GetParam().name);
  }
  // Ends `run` with the signal, which the run takes as it comes, and expects every process it
  // had started to end with it.
  void expect_run_ends_alone(background_run& run, const std::vector<pid_t>& started) {
    const int status = run.end_with(GetParam().number);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().number);
    expect_all_end(started);
  }
  const orphan_reaper reaper_;
};

TEST_P(RunLeavesNothingAfterSignal, NoReadingChildOutlivesTheRun) {
  const std::string dir = make_dir("reading_child");
  const std::string mtz = write_edited_mtz(dir, "hanging.mtz", with_a_singular_operator);
  background_run run(run_args(mtz), {{"WVUNEK", dir}}, dir);
  const std::vector<pid_t> children = children_once_there(run.pid(), time_to_start);
  ASSERT_FALSE(children.empty()) << "the run started no reading child";
  expect_run_ends_alone(run, children);
}

// Phaser is a program that would run on for a minute: it ends with the run.
TEST_P(RunLeavesNothingAfterSignal, NoPhaserOutlivesTheRun) {
  const std::string dir = make_dir("phaser");
  const std::string started = dir + "/phaser_started";
  const std::vector<std::string> args =
      phaser_run_args(dir, "#!/bin/sh\n: > '" + started + "'\nexec sleep 60\n");
  background_run run(args, {{"WVUNEK", dir}, {"CBIN", dir + "/bin"}}, dir);
  ASSERT_TRUE(appears_within(started, time_to_start)) << read_file(dir + "/out");
  const std::vector<pid_t> children = children_of(run.pid());
  ASSERT_FALSE(children.empty()) << "Phaser is no child of the run";
  expect_run_ends_alone(run, children);
}

INSTANTIATE_TEST_SUITE_P(Signals, RunLeavesNothingAfterSignal, ::testing::ValuesIn(ending_signals),
                         [](const ::testing::TestParamInfo<ending_signal>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
