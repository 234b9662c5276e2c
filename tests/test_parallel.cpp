// Work on several threads: the thread setting, the chunk runner, and results that are the
// same bit for bit, and runs the same byte for byte, whatever the number of threads.
#include <gtest/gtest.h>

#include <sys/resource.h>  // for setrlimit
#include <sys/wait.h>      // for waitpid
#include <unistd.h>        // for fork, _exit, gettid, access

#include <algorithm>  // for none_of
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>   // for fflush
#include <cstdlib>  // for setenv, unsetenv
#include <cstring>  // for memcmp
#include <fstream>
#include <mutex>
#include <new>  // for bad_alloc
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mtz_fixtures.h"
#include "process_watch.h"  // for holds_within
#include "run_binary.h"
#include "test_report_eps.h"
#include "wvunek_aniso.h"
#include "wvunek_parallel.h"

namespace {

// Sets WVUNEK_THREADS for the test's lifetime.
class thread_setting {
public:
  explicit thread_setting(const char* value) {
    if (value)
      setenv(thread_count_variable, value, 1);
    else
      unsetenv(thread_count_variable);
  }
  ~thread_setting() { unsetenv(thread_count_variable); }
};

// The process's address space, VmSize of its status, in bytes; 0 when unknown.
long address_space_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, 7, "VmSize:") == 0)
      return std::stol(line.substr(7)) * 1024;
  return 0;
}

int default_thread_count() {
  thread_setting unset(nullptr);
  return worker_thread_count();
}

TEST(ThreadSetting, TakesAWholeNumberFromOneOnAndIgnoresTheRest) {
  const int fallback = default_thread_count();
  EXPECT_GE(fallback, 1);
  EXPECT_LE(fallback, max_threads);
  const struct {
    const char* value;
    int expected;  // 0: the default
  } cases[] = {{"1", 1}, {"3", 3},  {"8", 8},     {"256", 256}, {"100000", max_threads},
               {"0", 0}, {"-2", 0}, {"", 0},      {"abc", 0},   {"4x", 0},
               {" 4", 0}, {"4 ", 0}, {"+4", 0}, {"99999999999999999999", max_threads}};
  for (const auto& c : cases) {
    thread_setting set(c.value);
    EXPECT_EQ(worker_thread_count(), c.expected ? c.expected : fallback) << '"' << c.value << '"';
  }
}

TEST(RunChunks, RunsEveryChunkOnceAndReportsThemInOrderOnTheCallingThread) {
  for (const char* threads : {"1", "3", "8", "64"})
    for (int count : {0, 1, 2, 7, 500}) {
      thread_setting set(threads);
      std::vector<std::atomic<int>> runs(count);
      std::vector<int> reported;
      const std::thread::id caller = std::this_thread::get_id();
      bool reported_elsewhere = false;
      run_chunks(
          count, [&](int c) { ++runs[c]; },
          [&](int c) {
            EXPECT_EQ(runs[c].load(), 1);
            reported_elsewhere |= std::this_thread::get_id() != caller;
            reported.push_back(c);
          });
      for (int c = 0; c < count; ++c)
        EXPECT_EQ(runs[c].load(), 1) << threads << " threads, chunk " << c;
      ASSERT_EQ(reported.size(), static_cast<std::size_t>(count)) << threads << " threads";
      for (int c = 0; c < count; ++c)
        EXPECT_EQ(reported[c], c);
      EXPECT_FALSE(reported_elsewhere);
    }
}

TEST(RunChunks, AFailedChunkEndsTheRunWithTheLowestFailureAndNoReportsFromIt) {
  for (const char* threads : {"1", "4", "8"}) {
    thread_setting set(threads);
    int last_reported = -1;
    try {
      run_chunks(
          200,
          [](int c) {
            if (c == 37 || c == 120)
              throw std::runtime_error(std::to_string(c));
          },
          [&](int c) { last_reported = c; });
      ADD_FAILURE() << "no exception with " << threads << " threads";
    } catch (const std::runtime_error& e) {
      // with several threads chunk 120 may have failed too, but 37 is the lowest
      EXPECT_STREQ(e.what(), "37") << threads << " threads";
    }
    EXPECT_EQ(last_reported, 36) << threads << " threads";
  }
}

TEST(RunChunks, AFailureWhileReportingReachesTheCallerOnceTheThreadsHaveEnded) {
  thread_setting set("8");
  std::atomic<int> running{0};
  EXPECT_THROW(run_chunks(
                   1000,
                   [&](int) {
                     ++running;
                     --running;
                   },
                   [](int c) {
                     if (c == 10)
                       throw std::bad_alloc();
                   }),
               std::bad_alloc);
  EXPECT_EQ(running.load(), 0);
}

// Whether `holds` comes to be true: a thread that has been joined leaves /proc a little
// after, later still under a sanitizer.
template <class Holds> bool comes_to_hold(Holds holds) {
  return holds_within(holds, std::chrono::seconds(30));
}

bool thread_exists(pid_t tid) {
  return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// Chunks that run out of memory on a helper, as when the helpers' stacks take what the work
// would need, are run again on the calling thread, once each, with the helpers ended.
TEST(RunChunks, ChunksShortOfMemoryOnHelpersRunAgainOnTheCallingThreadAlone) {
  thread_setting set("8");
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::atomic<int>> finished(300);
  std::vector<int> reported;
  std::mutex seen_mutex;
  std::set<pid_t> helpers_seen;
  std::atomic<bool> helper_failed{false};
  run_chunks(
      300,
      [&](int c) {
        if (std::this_thread::get_id() != caller) {
          const std::lock_guard<std::mutex> lock(seen_mutex);
          helpers_seen.insert(gettid());
          helper_failed = true;
          throw std::bad_alloc();
        }
        // the calling thread would otherwise run every chunk before a helper wakes
        comes_to_hold([&] { return helper_failed.load(); });
        ++finished[c];
      },
      [&](int c) {
        EXPECT_EQ(finished[c].load(), 1) << c;
        reported.push_back(c);
      });
  for (int c = 0; c < 300; ++c)
    EXPECT_EQ(finished[c].load(), 1) << "chunk " << c;
  ASSERT_EQ(reported.size(), 300u);
  for (int c = 0; c < 300; ++c)
    EXPECT_EQ(reported[c], c);
  ASSERT_FALSE(helpers_seen.empty()) << "no chunk ran on a helper";
  EXPECT_TRUE(comes_to_hold([&] {
    return std::none_of(helpers_seen.begin(), helpers_seen.end(), thread_exists);
  })) << "the helpers were not ended";
  // They come back with the next work: the calling thread's chunk waits for one of theirs.
  std::atomic<bool> helper_ran{false};
  std::atomic<int> runs{0};
  run_chunks(64, [&](int) {
    if (std::this_thread::get_id() != caller)
      helper_ran = true;
    else
      comes_to_hold([&] { return helper_ran.load(); });
    ++runs;
  });
  EXPECT_EQ(runs.load(), 64);
  EXPECT_TRUE(helper_ran.load()) << "no helper came back";
}

TEST(RunChunks, AChunkShortOfMemoryOnTheCallingThreadAloneReachesTheCaller) {
  for (const char* threads : {"1", "8"}) {
    thread_setting set(threads);
    int last_reported = -1;
    EXPECT_THROW(run_chunks(
                     100,
                     [](int c) {
                       if (c == 40)
                         throw std::bad_alloc();
                     },
                     [&](int c) { last_reported = c; }),
                 std::bad_alloc)
        << threads;
    EXPECT_EQ(last_reported, 39) << threads;
  }
}

// Memory short between pieces of work ends the idle helpers, whose stacks the allocation
// then has: in a child, its address space limited to a little more than it holds.
TEST(IdleHelpers, GiveTheirMemoryToAnAllocationThatWouldFailWithoutIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer maps more address space than the limit";
#endif
  thread_setting set("8");
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    end_idle_helpers_when_memory_runs_out();
    run_chunks(64, [](int) {});  // seven helpers, each with its stack of a megabyte
    const long held = address_space_bytes();
    constexpr long spare = 3 << 20, wanted = 6 << 20;
    const rlimit limit = {static_cast<rlim_t>(held + spare), static_cast<rlim_t>(held + spare)};
    if (held <= 0 || setrlimit(RLIMIT_AS, &limit) != 0)
      _exit(2);
    try {
      char* volatile block = new char[wanted];
      block[wanted - 1] = 1;
      delete[] block;
    } catch (const std::bad_alloc&) {
      _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no limit set, 3: the allocation failed";
}

TEST(RunChunks, WorkGivenOutInsideWorkRunsToo) {
  thread_setting set("8");
  std::vector<std::atomic<int>> runs(40 * 30);
  run_chunks(40, [&](int outer) { run_chunks(30, [&](int inner) { ++runs[outer * 30 + inner]; }); });
  for (std::size_t i = 0; i < runs.size(); ++i)
    EXPECT_EQ(runs[i].load(), 1) << i;
}

// Sums whose value depends on the order of the additions: ten thousand ones added to 1e16
// one by one leave it unchanged, added up first they do not.
struct order_sensitive_sum {
  double value = 0;
  order_sensitive_sum& operator+=(const order_sensitive_sum& other) {
    value += other.value;
    return *this;
  }
};

double term(long item) { return item % 10000 == 0 ? 1e16 : 1.0; }

TEST(SumInChunks, AddsTheChunksInChunkOrderWhateverTheThreads) {
  const chunking chunks{1000003, 997};
  double expected = 0;  // the chunks' sums, made one by one and added in order
  for (int c = 0; c < chunks.chunks(); ++c) {
    double chunk_sum = 0;
    for (long item = chunks.begin(c); item < chunks.end(c); ++item)
      chunk_sum += term(item);
    expected += chunk_sum;
  }
  for (const char* threads : {"1", "2", "3", "8", "13"}) {
    thread_setting set(threads);
    order_sensitive_sum total;
    sum_in_chunks(chunks, total, [](order_sensitive_sum& sums, long item) { sums.value += term(item); });
    EXPECT_EQ(total.value, expected) << threads << " threads";
  }
}

typedef clipper::datatypes::F_sigF<float> fsigf;

// Anisotropic noisy amplitudes in `spacegroup`, corrected with `threads` threads.
std::vector<fsigf> corrected_amplitudes(const char* spacegroup, const clipper::Cell_descr& cell,
                                        double resolution, const char* threads) {
  clipper::HKL_info hkls(clipper::Spacegroup(clipper::Spgr_descr(spacegroup)), clipper::Cell(cell),
                         clipper::Resolution(resolution), true);
  clipper::HKL_data<fsigf> data(hkls);
  std::mt19937 engine(11);
  std::exponential_distribution<double> intensity(1.0);
  for (clipper::HKL_info::HKL_reference_index ih = hkls.first(); !ih.last(); ih.next()) {
    const clipper::Coord_reci_orth s = ih.hkl().coord_reci_orth(hkls.cell());
    const double falloff = std::exp(-0.5 * (10 * s.xs() * s.xs() + 25 * s.ys() * s.ys() +
                                            40 * s.zs() * s.zs() + 8 * s.xs() * s.zs()));
    const float f = static_cast<float>(std::sqrt(1000 * falloff * intensity(engine)));
    data[ih] = fsigf(f, f / 15 + 0.1f);
  }
  thread_setting set(threads);
  clipper_anisotropy_correction(data, 0.08505f, 0.088f);
  std::vector<fsigf> values;
  for (clipper::HKL_info::HKL_reference_index ih = hkls.first(); !ih.last(); ih.next())
    values.push_back(data[ih]);
  return values;
}

bool same_bits(const std::vector<fsigf>& a, const std::vector<fsigf>& b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float x[2] = {a[i].f(), a[i].sigf()}, y[2] = {b[i].f(), b[i].sigf()};
    if (std::memcmp(x, y, sizeof x) != 0)
      return false;
  }
  return true;
}

// Lists of several chunks, in groups whose reflections bring whole orbits and in P 1.
TEST(ParallelAnisotropy, CorrectsTheSameBitsWhateverTheThreads) {
  const struct {
    const char* spacegroup;
    clipper::Cell_descr cell;
    double resolution;
  } cases[] = {{"P 1", {50, 60, 70, 80, 95, 100}, 2.2},
               {"P 21 21 21", {60, 70, 80, 90, 90, 90}, 1.5},
               {"P 43 2 2", {90, 90, 110, 90, 90, 90}, 1.8}};
  for (const auto& c : cases) {
    const std::vector<fsigf> one = corrected_amplitudes(c.spacegroup, c.cell, c.resolution, "1");
    // the correction sums in chunks of 16384 reflections
    ASSERT_GT(one.size(), 2u * 16384) << c.spacegroup << ": too few reflections for three chunks";
    for (const char* threads : {"2", "5", "8"})
      EXPECT_TRUE(same_bits(one, corrected_amplitudes(c.spacegroup, c.cell, c.resolution, threads)))
          << c.spacegroup << " with " << threads << " threads";
  }
}

// The whole run, log and report, on one thread and on several.
TEST(ParallelRun, LogAndReportAreTheSameByteForByteWhateverTheThreads) {
  const report_eps::installation install("parallel_run");
  report_eps::install_report_files(install);
  mtz_fixture fixture;
  fixture.spacegroup = "P 1";
  fixture.cell = clipper::Cell_descr(60, 70, 80, 85, 95, 100);
  fixture.resolution = 2.2;
  const std::string mtz = install.root + "/p1.mtz";
  write_mtz(mtz, fixture, wilson_amplitudes(5));
  const std::string report = install.root + "/report.eps";
  auto run = [&](const std::string& threads, std::string& eps) {
    std::map<std::string, std::string> env{{"WVUNEK", install.root}};
    env[thread_count_variable] = threads;
    const run_result r = run_wvunek(
        {"-mtzin", mtz, "-f", "FP", "-sigf", "SIGFP", "-mode", "vunek", "-psout", report}, env);
    eps = report_eps::page_without_run_time(read_file(report));
    return r;
  };
  std::string eps_one;
  const run_result one = run("1", eps_one);
  ASSERT_EQ(one.exit_status, 1);
  ASSERT_NE(one.out.find("| DONE"), std::string::npos) << one.out;
  ASSERT_NE(one.out.find("%"), std::string::npos) << one.out;
  ASSERT_FALSE(eps_one.empty());
  for (const char* threads : {"2", "7", "8", unset_variable}) {
    std::string eps;
    const run_result r = run(threads, eps);
    EXPECT_EQ(r.out, one.out) << threads;
    EXPECT_EQ(r.err, one.err) << threads;
    EXPECT_TRUE(eps == eps_one) << threads << ": the reports differ";
  }
}

}  // namespace
