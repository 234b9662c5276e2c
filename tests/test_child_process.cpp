// The child process that runs the library calls which may crash: what reaches the caller.
#include <gtest/gtest.h>

#include <signal.h>  // for kill
#include <unistd.h>  // for getpid, sleep

#include <cerrno>
#include <stdexcept>
#include <string>

#include "wvunek_child_process.h"

// A failure while the reply is taken in, as a failed allocation for the list it describes,
// stops the child and reaches the caller once the child is gone: no process is left behind.
TEST(ChildProcess, AFailureTakingTheReplyEndsTheChildAndReachesTheCaller) {
  pid_t child = 0;
  auto work = [](int fd) {
    const pid_t own = getpid();
    write_all(fd, reinterpret_cast<const char*>(&own), sizeof own);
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
