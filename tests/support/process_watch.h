// Watching the processes that a run starts: whether they end with it. Orphans of the test's
// runs come to the test process, which reaps them, for pid 1 may not.
#ifndef WVUNEK_TEST_PROCESS_WATCH_H
#define WVUNEK_TEST_PROCESS_WATCH_H

#include <fcntl.h>       // for open
#include <signal.h>      // for kill, SIGKILL
#include <sys/prctl.h>   // for prctl, PR_SET_CHILD_SUBREAPER
#include <sys/types.h>   // for pid_t
#include <sys/wait.h>    // for waitpid, WNOHANG
#include <unistd.h>      // for fork, execv, dup2, close, _exit

#include <chrono>
#include <cstdio>   // for fflush
#include <cstdlib>  // for setenv
#include <filesystem>
#include <fstream>
#include <iterator>  // for istreambuf_iterator
#include <map>
#include <string>
#include <system_error>  // for error_code
#include <thread>        // for this_thread::sleep_for
#include <vector>

#include "run_binary.h"  // for restore_default_signals

// While it lives, the orphans of the test's runs become children of the test process.
class orphan_reaper {
 public:
  orphan_reaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~orphan_reaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  orphan_reaper(const orphan_reaper&) = delete;
  orphan_reaper& operator=(const orphan_reaper&) = delete;
};

constexpr auto process_poll_interval = std::chrono::milliseconds(20);

// Whether `holds()` comes to be true within `bound`, asked again at each poll interval.
template <class Holds> bool holds_within(Holds holds, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(process_poll_interval);
  }
  return true;
}

// The children of every thread of `pid`: each thread has its own.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;)
      children.push_back(child);
  }
  return children;
}

// The children of `pid` once it has one, or none after `bound`.
inline std::vector<pid_t> children_once_there(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<pid_t> children = children_of(pid);
  while (children.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(process_poll_interval);
    children = children_of(pid);
  }
  return children;
}

// Whether `pid` has ended: reaped here when it is the test's child, else gone or a zombie.
inline bool has_ended(pid_t pid) {
  if (waitpid(pid, nullptr, WNOHANG) == pid)
    return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state letter follows the command name's closing parenthesis and a blank.
  const std::size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || stat.compare(name_end + 1, 2, " Z") == 0;
}

inline bool ends_within(pid_t pid, std::chrono::milliseconds bound) {
  return holds_within([pid] { return has_ended(pid); }, bound);
}

// Ends a process that a failing run left behind, and reaps it when it is the test's child.
inline void end_leftover(pid_t pid) {
  if (kill(pid, SIGKILL) == 0)
    waitpid(pid, nullptr, 0);
}

// The built wvunek started in the background, its standard output and error in the file
// `dir`/out; a run still going at the end of the test is killed.
class background_run {
 public:
  background_run(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& settings, const std::string& dir) {
    std::vector<std::string> words{WVUNEK_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
      argv.push_back(&word[0]);
    argv.push_back(nullptr);
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::fflush(nullptr);  // or the test's own output would be written once more
    pid_ = fork();
    if (pid_ == 0) {
      dup2(input, STDIN_FILENO);
      dup2(output, STDOUT_FILENO);
      dup2(output, STDERR_FILENO);
      // The signals sent end the run, whatever the test inherited.
      restore_default_signals();
      for (const auto& setting : settings)
        setenv(setting.first.c_str(), setting.second.c_str(), 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(input);
    close(output);
  }
  ~background_run() {
    if (pid_ > 0)
      end_leftover(pid_);
  }
  background_run(const background_run&) = delete;
  background_run& operator=(const background_run&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `signal` to the run alone and reaps it; its wait status.
  int end_with(int signal) {
    int status = 0;
    kill(pid_, signal);
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }
  // Waits for the run to end; its wait status.
  int wait_for_end() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_ = 0;
};

// Waits for `path` to exist, up to `bound`.
inline bool appears_within(const std::string& path, std::chrono::milliseconds bound) {
  return holds_within([&path] { return std::filesystem::exists(path); }, bound);
}

#endif
