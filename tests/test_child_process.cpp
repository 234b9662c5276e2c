// The child process that runs the library calls which may crash: what reaches the caller.
#include <gtest/gtest.h>

#include <linux/futex.h>  // for FUTEX_WAIT_PRIVATE
#include <signal.h>       // for kill, raise, SIGSTOP, SIGALRM
#include <sys/syscall.h>  // for SYS_futex
#include <sys/wait.h>     // for waitpid
#include <unistd.h>       // for getpid, sleep, pipe, read, syscall, fork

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
  int pid_pipe[2];
  ASSERT_EQ(pipe(pid_pipe), 0);
  std::fflush(nullptr);  // or the forked parent would write the test's output once more
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    close(pid_pipe[0]);
    auto work = [](int fd) {
      write_pid(fd, getpid());
      sleep(60);
    };
    auto pass_on = [&pid_pipe](std::string& reply) {
      if (reply.size() == sizeof(pid_t))
        write_all(pid_pipe[1], reply.data(), reply.size());
    };
    // Long enough for the test to stop the parent before it stops the child.
    run_in_child(work, 3, pass_on);
    _exit(0);
  }
  close(pid_pipe[1]);
  pid_t child = 0;
  const bool told = read(pid_pipe[0], &child, sizeof child) == sizeof child;
  close(pid_pipe[0]);
  kill(parent, SIGSTOP);
  const bool ended = told && ends_within(child, std::chrono::seconds(20));
  // The parent's end gives the child, a zombie by now, to the test.
  end_leftover(parent);
  int status = 0;
  if (told && !ended)
    kill(child, SIGKILL);
  if (told)
    waitpid(child, &status, 0);
  ASSERT_TRUE(told);
  EXPECT_TRUE(ended) << "the child still runs";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM);
}
