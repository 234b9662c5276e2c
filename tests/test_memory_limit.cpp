// Runs under a limit on their address space, as batch systems set one: each ends with the
// verdict of a run without the limit or with the message of exhausted memory, and the
// threads cost no verdict that one thread gives.
#include <gtest/gtest.h>

#include <cerrno>   // for ENOMEM
#include <cstdlib>  // for getenv
#include <cstring>  // for strerror
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ccp4c_writer.h"
#include "mtz_fixtures.h"
#include "run_binary.h"
#include "test_report_eps.h"
#include "wvunek_parallel.h"  // for thread_count_variable

namespace {

constexpr const char* out_of_memory_line = "ERROR: Out of memory.\n";

// The run of wvunek with its address space limited by the shell to `limit` ("unlimited" or
// KiB), as a user's `ulimit -v` limits it.
run_result run_limited(const std::string& limit, const std::string& mtz, const std::string& root,
                       const char* threads) {
  std::map<std::string, std::string> env{{"WVUNEK", root}};
  env[thread_count_variable] = threads;
  return run_program("/bin/sh",
                     {"-c", "ulimit -v " + limit + " && exec \"$0\" \"$@\"",
                      WVUNEK_BINARY, "-mtzin", mtz, "-f", "FP", "-sigf", "SIGFP", "-mode", "vunek"},
                     env);
}

// The log of a run that ran out of memory: what the whole run prints, as far as it came,
// then the message.
bool ran_out_of_memory(const std::string& log, const std::string& whole_log) {
  const std::string ending = out_of_memory_line;
  return report_eps::ends_with(log, ending) &&
         report_eps::starts_with(whole_log, log.substr(0, log.size() - ending.size()));
}

// Checks that a limited run ended as the run without a limit or as one short of memory;
// true when it gave the verdict.
bool verdict_or_out_of_memory(const run_result& r, const run_result& unlimited,
                              const std::string& mtz, const std::string& run) {
  EXPECT_EQ(r.exit_status, 1) << run << ", signal " << r.signal << "\n" << r.err;
  const bool verdict = r.out == unlimited.out;
  EXPECT_TRUE(verdict || ran_out_of_memory(r.out, unlimited.out)) << run << "\n" << r.out;
  // The reading child names the file that it could not read for want of memory.
  EXPECT_TRUE(r.err.empty() || r.err == "wvunek: " + mtz + ": out of memory\n")
      << run << "\n" << r.err;
  return verdict;
}

bool limits_apply(std::string& why_not) {
#if defined(__SANITIZE_ADDRESS__)
  why_not = "the address sanitizer maps more address space than any of these limits";
  return false;
#else
  const char* wrapper = std::getenv("WVUNEK_TEST_WRAPPER");
  why_not = "the limits are the program's own, not a wrapper's";
  return !wrapper || !*wrapper;
#endif
}

// A share of the table of limits, from too little for the reading to several times the
// run's need, so that the shares run side by side.
struct limit_share {
  long lowest_kib;
  long highest_kib;
};

void PrintTo(const limit_share& share, std::ostream* out) {
  *out << share.lowest_kib << " to " << share.highest_kib << " KiB";
}

class MemoryLimit : public testing::TestWithParam<limit_share> {};

TEST_P(MemoryLimit, EveryRunEndsWithTheVerdictOrOutOfMemoryAndThreadsCostNoVerdict) {
  if (std::string why_not; !limits_apply(why_not))
    GTEST_SKIP() << why_not;
  const limit_share share = GetParam();
  const report_eps::installation install("memory_limit_" + std::to_string(share.lowest_kib));
  report_eps::install_report_files(install);
  // Big enough for lists of some megabytes, which the steps make after the first work on
  // several threads.
  mtz_fixture fixture;
  fixture.spacegroup = "P 1";
  fixture.cell = clipper::Cell_descr(110, 115, 120, 80, 85, 95);
  fixture.resolution = 2.0;
  const std::string mtz = install.root + "/p1.mtz";
  write_mtz(mtz, fixture, wilson_amplitudes(35));

  const run_result unlimited = run_limited("unlimited", mtz, install.root, "1");
  ASSERT_EQ(unlimited.exit_status, 1);
  ASSERT_NE(unlimited.out.find("| DONE"), std::string::npos) << unlimited.out;
  ASSERT_NE(unlimited.out.find("protein"), std::string::npos) << unlimited.out;

  constexpr long step_kib = 3 * 1024;
  for (long kib = share.lowest_kib; kib <= share.highest_kib; kib += step_kib) {
    bool verdict_on_one_thread = false;
    for (const char* threads : {"1", "8", unset_variable}) {
      const run_result r = run_limited(std::to_string(kib), mtz, install.root, threads);
      const std::string run = std::to_string(kib) + " KiB, threads " + threads;
      const bool verdict = verdict_or_out_of_memory(r, unlimited, mtz, run);
      if (threads == std::string("1")) {
        verdict_on_one_thread = verdict;
      } else if (verdict_on_one_thread) {
        EXPECT_TRUE(verdict) << run << ": one thread gives the verdict\n" << r.out;
      }
    }
  }
}

// The first share ends where the reading fails; the others reach the verdict on one thread
// and on several, up to where every helper thread has its stack.
INSTANTIATE_TEST_SUITE_P(Shares, MemoryLimit,
                         testing::Values(limit_share{12 * 1024, 36 * 1024},
                                         limit_share{39 * 1024, 63 * 1024},
                                         limit_share{66 * 1024, 90 * 1024},
                                         limit_share{93 * 1024, 117 * 1024}),
                         [](const testing::TestParamInfo<limit_share>& share) {
                           return "From" + std::to_string(share.param.lowest_kib / 1024) + "MiB";
                         });

// libccp4 holds the whole header in memory, an unmerged file's thousands of batch headers
// too, and checks some of its allocations by ending the process, others not at all: the room
// that the reading needs grows with the header.
TEST(MemoryLimitOnALargeHeader, EveryRunEndsWithTheVerdictOrOutOfMemory) {
  if (std::string why_not; !limits_apply(why_not))
    GTEST_SKIP() << why_not;
  const report_eps::installation install("memory_limit_batches");
  report_eps::install_report_files(install);
  const std::string mtz = install.root + "/batches.mtz";
  constexpr int batches = 20000;  // a header of 20 MB
  ASSERT_TRUE(write_mtz_with_libccp4(mtz, mtz_fixture(), wilson_amplitudes(36), batches));

  const run_result unlimited = run_limited("unlimited", mtz, install.root, unset_variable);
  ASSERT_NE(unlimited.out.find("protein"), std::string::npos) << unlimited.out;
  bool verdict = false;
  for (long kib = 12 * 1024; kib <= 48 * 1024; kib += 2 * 1024)
    verdict = verdict_or_out_of_memory(run_limited(std::to_string(kib), mtz, install.root,
                                                   unset_variable),
                                       unlimited, mtz, std::to_string(kib) + " KiB");
  EXPECT_TRUE(verdict) << "no verdict within the largest limit";
}

// Where the system commits memory strictly, a copy of the process for the reading may be
// refused; and libccp4 ends the reading process itself where an allocation it checks fails.
// Both are exhausted memory, not a file that cannot be read.
struct memory_short_case {
  const char* name;
  const char* variable;        // of the preloaded disturbance
  std::string reason_in_file;  // the reason on standard error, with FILE for the file
};

const memory_short_case memory_short_cases[] = {
    {"fork", "WVUNEK_TEST_FORK_ENOMEM",
     std::string("wvunek: cannot start the process that reads FILE: ") + std::strerror(ENOMEM)},
    {"libccp4_check", "WVUNEK_TEST_CCP4_MALLOC_FAILS",
     std::string("wvunek: the MTZ library crashed (signal 6, Aborted) reading FILE; it said: "
                 "Failure in ccp4_utils_malloc: ") +
         std::strerror(ENOMEM)},
};

TEST(MemoryShort, AReadingProcessShortOfMemoryEndsTheRunWithOutOfMemory) {
  for (const memory_short_case& c : memory_short_cases) {
    const report_eps::installation install(std::string("memory_short_") + c.name);
    const std::string mtz = install.root + "/in.mtz";
    write_mtz(mtz, mtz_fixture(), wilson_amplitudes(3));
    const run_result r =
        run_wvunek({"-mtzin", mtz, "-f", "FP", "-sigf", "SIGFP", "-mode", "vunek"},
                   {{"WVUNEK", install.root},
                    {"LD_PRELOAD", DISTURB_FIRST_READ},
                    // a sanitizer's allocator, too, answers an impossible request with null
                    {"ASAN_OPTIONS", asan_options_for_preload() + ":allocator_may_return_null=1"},
                    {c.variable, "1"}});
    EXPECT_EQ(r.exit_status, 1) << c.name;
    EXPECT_EQ(r.last_line(), "ERROR: Out of memory.") << c.name << "\n" << r.out;
    std::string reason = c.reason_in_file;
    reason.replace(reason.find("FILE"), 4, mtz);
    EXPECT_EQ(r.err, reason + "\n") << c.name;
  }
}

}  // namespace
