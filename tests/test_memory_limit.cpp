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
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer maps more address space than any of these limits";
#endif
  if (const char* wrapper = std::getenv("WVUNEK_TEST_WRAPPER"); wrapper && *wrapper)
    GTEST_SKIP() << "the limits are the program's own, not a wrapper's";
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
      EXPECT_EQ(r.exit_status, 1) << run << ", signal " << r.signal << "\n" << r.err;
      const bool verdict = r.out == unlimited.out;
      EXPECT_TRUE(verdict || ran_out_of_memory(r.out, unlimited.out)) << run << "\n" << r.out;
      // The reading child names the file that it could not read for want of memory.
      EXPECT_TRUE(r.err.empty() || r.err == "wvunek: " + mtz + ": out of memory\n")
          << run << "\n" << r.err;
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

// Where the system commits memory strictly, a copy of the process for the reading may be
// refused: that is exhausted memory too, not a file that cannot be read.
TEST(MemoryShort, AReadingProcessThatCannotBeStartedForWantOfMemoryEndsWithOutOfMemory) {
  const report_eps::installation install("memory_short_fork");
  const std::string mtz = install.root + "/in.mtz";
  write_mtz(mtz, mtz_fixture(), wilson_amplitudes(3));
  const run_result r = run_wvunek({"-mtzin", mtz, "-f", "FP", "-sigf", "SIGFP", "-mode", "vunek"},
                                  {{"WVUNEK", install.root},
                                   {"LD_PRELOAD", DISTURB_FIRST_READ},
                                   {"ASAN_OPTIONS", asan_options_for_preload()},
                                   {"WVUNEK_TEST_FORK_ENOMEM", "1"}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.last_line(), "ERROR: Out of memory.") << r.out;
  EXPECT_EQ(r.err, "wvunek: cannot start the process that reads " + mtz + ": " +
                       std::strerror(ENOMEM) + "\n");
}

}  // namespace
