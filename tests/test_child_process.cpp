// The child process that runs the library calls which may crash: what reaches the caller.
#include <gtest/gtest.h>

#include <linux/futex.h>  // for FUTEX_WAIT_PRIVATE
#include <signal.h>       // for kill, raise, SIGSTOP, SIGALRM
#include <sys/syscall.h>  // for SYS_futex
#include <sys/wait.h>     // for waitpid
#include <unistd.h>       // for getpid, sleep, pipe, read, syscall, fork

#include <algorithm>  // for max
#include <cerrno>
#include <chrono>
#include <cstdio>  // for fflush
#include <stdexcept>
#include <string>
#include <thread>

#include "process_watch.h"
#include "wvunek_child_process.h"

namespace {

bool write_pid(int fd, pid_t pid) {
  return write_all(fd, reinterpret_cast<const char*>(&pid), sizeof pid);
}

// The parent stopped by the test once its child has started, and how that child ended.
struct stopped_parent_run {
  bool told = false;  // the child's pid reached the test
  // The parent was stopped before its own time limit could have come, the child still there.
  bool stopped_in_time = false;
  std::chrono::steady_clock::duration to_stop{};  // from before the parent's start to its stop
  bool ended = false;
  std::chrono::steady_clock::duration to_end{};  // from the same start to the child's end seen
  int status = 0;  // the child's, reaped by the test
};

// Forks a parent that runs a child with `limit_seconds`, stops that parent with SIGSTOP as
// soon as the child has told its pid, and waits for the child to end without it.
stopped_parent_run run_with_parent_stopped(int limit_seconds) {
  using clock = std::chrono::steady_clock;
  stopped_parent_run run;
  // Well beyond the child's own limit, which comes a little after the parent's: a child whose
  // own limit is missing or far later ends by returning from its work instead, whatever the
  // load, as both are timers of the child's.
  const unsigned work_seconds = 6 * static_cast<unsigned>(limit_seconds);
  int pid_pipe[2];
  if (pipe(pid_pipe) != 0)
    return run;
  std::fflush(nullptr);  // or the forked parent would write the test's output once more
  // Earlier than the parent's limit starts and than the child arms its own.
  const auto start = clock::now();
  pid_t parent = fork();
  if (parent < 0) {
    close(pid_pipe[0]);
    close(pid_pipe[1]);
    return run;
  }
  if (parent == 0) {
    close(pid_pipe[0]);
    auto work = [work_seconds](int fd) {
      write_pid(fd, getpid());
      sleep(work_seconds);
    };
    auto pass_on = [&pid_pipe](std::string& reply) {
      if (reply.size() == sizeof(pid_t))
        write_all(pid_pipe[1], reply.data(), reply.size());
    };
    run_in_child(work, limit_seconds, pass_on);
    _exit(0);
  }
  close(pid_pipe[1]);
  pid_t child = 0;
  run.told = read(pid_pipe[0], &child, sizeof child) == sizeof child;
  close(pid_pipe[0]);
  kill(parent, SIGSTOP);
  // The signal takes effect later: this returns once the parent is stopped, or has ended.
  int parent_status = 0;
  while (waitpid(parent, &parent_status, WUNTRACED) < 0 && errno == EINTR) {
  }
  run.to_stop = clock::now() - start;
  if (!WIFSTOPPED(parent_status))
    parent = 0;  // ended, and reaped here, its own limit having come first
  // Its limit counts from after `start`: a stop seen within half of it came first, with room
  // for the parent's rounding of what is left.
  run.stopped_in_time =
      run.told && parent > 0 && run.to_stop < std::chrono::seconds(limit_seconds) / 2;
  if (run.stopped_in_time) {
    // Past the point where the child's work would have returned, by the slowness just seen
    // several times over: only a child that outlives its work is still there.
    const auto bound = std::chrono::seconds(work_seconds + limit_seconds) + 4 * run.to_stop;
    run.ended = ends_within(child, std::chrono::duration_cast<std::chrono::milliseconds>(bound));
    run.to_end = clock::now() - start;
  }
  // The parent's end gives the child, a zombie by now or ended with the parent, to the test.
  if (parent > 0)
    end_leftover(parent);
  if (run.told) {
    // Not reaped yet only when the parent was stopped in time: its pid is still the child's.
    if (run.stopped_in_time && !run.ended)
      kill(child, SIGKILL);
    waitpid(child, &run.status, 0);
  }
  return run;
}

}  // namespace

// A failure while the reply is taken in, as a failed allocation for the list it describes,
// stops the child and reaches the caller once the child is gone: no process is left behind.
TEST(ChildProcess, AFailureTakingTheReplyEndsTheChildAndReachesTheCaller) {
  pid_t child = 0;
  auto work = [](int fd) {
    write_pid(fd, getpid());
    sleep(30);  // far longer than the test may take, unless stopped
  };
  auto take = [&child](std::string& reply) {
    if (reply.size() < sizeof child)
      return;
    reply.copy(reinterpret_cast<char*>(&child), sizeof child);
    throw std::runtime_error("no room for the list");
  };
  EXPECT_THROW(run_in_child(work, 60, take), std::runtime_error);
  ASSERT_GT(child, 0);
  EXPECT_EQ(kill(child, 0), -1) << "the child is still there";
  EXPECT_EQ(errno, ESRCH);
}

// A child asleep on input, as on a network file system fetching the file, does not wait for
// itself: however long the input takes, it goes on and replies.
TEST(ChildProcess, AChildAsleepOnInputIsNotTakenForADeadlock) {
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  auto work = [&input](int fd) {
    char byte = 0;
    if (read(input[0], &byte, 1) == 1)
      write_all(fd, &byte, 1);
  };
  // Longer than a child may sleep on a lock before it is taken for deadlocked.
  std::thread feeder([&input] {
    std::this_thread::sleep_for(std::chrono::seconds(7));
    write_all(input[1], "x", 1);
  });
  const child_outcome end = run_in_child(work, 60, [](std::string&) {});
  feeder.join();
  close(input[0]);
  close(input[1]);
  EXPECT_FALSE(end.deadlocked);
  EXPECT_FALSE(end.stopped());
  EXPECT_EQ(end.reply, "x");
}

// A child asleep on a lock that nothing else can free waits for itself, as Clipper after
// some bad symmetry operators: it is stopped long before its time limit.
TEST(ChildProcess, AChildWaitingOnItsOwnLockIsStoppedAsDeadlocked) {
  auto work = [](int) {
    int word = 0;
    for (;;)
      syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  };
  const child_outcome end = run_in_child(work, 60, [](std::string&) {});
  EXPECT_TRUE(end.deadlocked);
  EXPECT_FALSE(end.timed_out);
}

// Diagnostics beyond what is kept are cut at the end of a line, so that any line the reader
// quotes is whole.
TEST(ChildProcess, KeptDiagnosticsAreWholeLines) {
  // Far more than is kept, in lines of an odd length: the pipe's chunks end inside lines.
  constexpr int line_count = 2500;
  constexpr int line_length = 97;
  std::string printed;
  for (int i = 0; i < line_count; ++i) {
    const std::string start = "library diagnostic " + std::to_string(i) + " ";
    printed += start + std::string(line_length - 1 - start.size(), '-') + "\n";
  }
  auto work = [&printed](int) { write_all(STDOUT_FILENO, printed.data(), printed.size()); };
  const child_outcome end = run_in_child(work, 60, [](std::string&) {});
  const std::string& kept = end.diagnostics;
  ASSERT_FALSE(end.stopped());
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), printed.size());
  EXPECT_EQ(kept.back(), '\n');
  EXPECT_EQ(printed.compare(0, kept.size(), kept), 0) << "not the start of what was printed";
}

// The child's own time limit, which comes a little after the parent's, is a time limit too.
TEST(ChildProcess, AChildEndedByItsOwnTimeLimitHasTimedOut) {
  const child_outcome end = run_in_child([](int) { raise(SIGALRM); }, 60, [](std::string&) {});
  EXPECT_TRUE(end.timed_out);
}

// A child whose parent cannot stop it, as a parent stopped by the user, ends at its own time
// limit, a little after the one its parent would have stopped it at.
TEST(ChildProcess, AChildItsParentCannotStopEndsAtItsOwnTimeLimit) {
  const orphan_reaper reaper;
  int limit_seconds = 3;
  stopped_parent_run run = run_with_parent_stopped(limit_seconds);
  // A parent stopped late may have stopped the child itself, which proves nothing: on a
  // loaded machine, again with a limit that leaves room for the delay just seen.
  for (int tries = 1; run.told && !run.stopped_in_time && tries < 5; ++tries) {
    const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(run.to_stop).count();
    limit_seconds = std::max(2 * limit_seconds, static_cast<int>((4 * seen + 999) / 1000));
    run = run_with_parent_stopped(limit_seconds);
  }
  ASSERT_TRUE(run.told);
  ASSERT_TRUE(run.stopped_in_time) << "the parent could not be stopped well within its "
                                   << limit_seconds << " s limit";
  EXPECT_TRUE(run.ended) << "the child still runs";
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGALRM)
      << "wait status " << run.status << ", not its own limit's SIGALRM";
  EXPECT_GE(run.to_end, std::chrono::seconds(limit_seconds)) << "ended before its limit";
}
