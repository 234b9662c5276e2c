#include "wvunek_child_process.h"

#include <algorithm>  // for min, max
#include <cerrno>
#include <chrono>
#include <cstdio>   // for fflush
#include <cstdlib>  // for EXIT_FAILURE
#include <fstream>
#include <iterator>  // for istreambuf_iterator
#include <sstream>
#include <vector>

#include <fcntl.h>         // for O_CLOEXEC
#include <poll.h>          // for poll
#include <signal.h>        // for kill, signal, sigaction, sigprocmask, SIGKILL, SIGALRM
#include <sys/prctl.h>     // for prctl, PR_SET_PDEATHSIG
#include <sys/resource.h>  // for setrlimit, RLIMIT_CORE
#include <sys/syscall.h>   // for SYS_futex
#include <sys/wait.h>      // for waitpid
#include <unistd.h>        // for fork, pipe2, read, dup2, alarm, getppid, _exit

namespace {

constexpr std::size_t pipe_chunk = 64 * 1024;
constexpr std::size_t max_diagnostics_kept = 64 * 1024;
// libccp4 reports every failed read, and on some damaged headers reads on for ever: a child
// that has said this much is in such a loop. A valid file gets a few lines.
constexpr std::size_t max_diagnostics = 1024 * 1024;
// A child asleep on a lock that long without using the processor or sending anything waits
// for itself: Clipper leaves its space-group cache locked after some bad symmetry operators.
// A child asleep on input or output (a file fetched over the network) runs on.
constexpr auto deadlock_wait = std::chrono::seconds(5);
constexpr auto progress_check_interval = std::chrono::milliseconds(250);
// The child ends itself this long after the parent would stop it, so that the parent's stop,
// which is reported, comes first whenever the parent is there to make it.
constexpr unsigned own_time_limit_margin_seconds = 2;

// The child's state letter, the processor time it has used and whether it sleeps on a lock,
// from /proc.
struct process_progress {
  char state = '?';
  unsigned long long ticks = 0;
  bool waits_on_lock = false;
};

bool is_lock_wait(long system_call) {
#ifdef SYS_futex_waitv
  if (system_call == SYS_futex_waitv)
    return true;
#endif
  return system_call == SYS_futex;
}

// /proc/PID/syscall begins with the number of the system call the process is in, or reads
// "running" or -1 outside one. (Its wchan is not filled in on every kernel.)
bool waits_on_lock(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long system_call = -1;
  return in >> system_call && is_lock_wait(system_call);
}

process_progress progress_of(pid_t pid) {
  process_progress p;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks: the fields follow its last ')'.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos)
    return p;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  unsigned long long user = 0, system = 0;
  fields >> p.state;
  for (int field = 4; field < 14; ++field)  // up to utime, the 14th field
    fields >> skipped;
  fields >> user >> system;
  p.ticks = user + system;
  p.waits_on_lock = p.state == 'S' && waits_on_lock(pid);
  return p;
}

// Tells a child that sleeps on a lock without end from one that works or waits for data.
class deadlock_watch {
 public:
  explicit deadlock_watch(pid_t pid) : pid_(pid), last_change_(std::chrono::steady_clock::now()) {}
  void sent_something() { last_change_ = std::chrono::steady_clock::now(); }
  bool deadlocked() {
    const auto now = std::chrono::steady_clock::now();
    const process_progress p = progress_of(pid_);
    if (!p.waits_on_lock || p.ticks != last_ticks_) {
      last_ticks_ = p.ticks;
      last_change_ = now;
      return false;
    }
    return now - last_change_ >= deadlock_wait;
  }

 private:
  pid_t pid_;
  unsigned long long last_ticks_ = 0;
  std::chrono::steady_clock::time_point last_change_;
};

// Reads both pipes until the child closes them or has to be stopped.
class output_collector {
 public:
  output_collector(pid_t pid, int reply_fd, int diagnostics_fd, child_outcome& outcome,
                   const std::function<void(std::string&)>& on_reply)
      : watch_(pid), fds_{{reply_fd, POLLIN, 0}, {diagnostics_fd, POLLIN, 0}}, outcome_(outcome),
        on_reply_(on_reply), chunk_(pipe_chunk) {}

  void collect(int time_limit_seconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_seconds);
    while (fds_[0].fd >= 0 || fds_[1].fd >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        outcome_.timed_out = true;
        return;
      }
      const int ready = poll(fds_, 2, static_cast<int>(std::min(left, progress_check_interval).count()));
      if (ready < 0 && errno != EINTR)
        return;
      if (ready <= 0 && watch_.deadlocked()) {
        outcome_.deadlocked = true;
        return;
      }
      if (ready > 0 && (!read_ready(0) || !read_ready(1)))
        return;
    }
  }

 private:
  // False when the child has to be stopped.
  bool read_ready(int i) {
    if (fds_[i].fd < 0 || fds_[i].revents == 0)
      return true;
    const ssize_t n = read(fds_[i].fd, chunk_.data(), chunk_.size());
    if (n < 0 && errno == EINTR)
      return true;
    if (n <= 0) {
      fds_[i].fd = -1;
      return true;
    }
    const std::size_t size = static_cast<std::size_t>(n);
    watch_.sent_something();
    if (i == 0) {
      outcome_.reply.append(chunk_.data(), size);
      on_reply_(outcome_.reply);
      return true;
    }
    keep_diagnostics(chunk_.data(), size);
    diagnostics_size_ += size;
    outcome_.endless_diagnostics = diagnostics_size_ > max_diagnostics;
    return !outcome_.endless_diagnostics;
  }

  // The start of the diagnostics, in whole lines, so that any line later quoted is whole.
  void keep_diagnostics(const char* bytes, std::size_t size) {
    if (diagnostics_cut_)
      return;
    std::string& kept = outcome_.diagnostics;
    if (kept.size() + size <= max_diagnostics_kept) {
      kept.append(bytes, size);
      return;
    }
    kept.append(bytes, max_diagnostics_kept - kept.size());
    const std::size_t last_line_end = kept.rfind('\n');
    kept.erase(last_line_end == std::string::npos ? 0 : last_line_end + 1);
    diagnostics_cut_ = true;
  }

  deadlock_watch watch_;
  pollfd fds_[2];
  child_outcome& outcome_;
  const std::function<void(std::string&)>& on_reply_;
  std::vector<char> chunk_;
  std::size_t diagnostics_size_ = 0;
  bool diagnostics_cut_ = false;
};

// In the child, first: it ends with the parent, however the parent ends, and at its own time
// limit should the parent be unable to stop it (stopped itself, say). Asked for with system
// calls only, as the parent may have had other threads.
void bind_to_parent(pid_t parent, int time_limit_seconds) {
  // The thread that forked waits for the child, so it ends only with the parent.
  end_with_parent(parent, SIGKILL);
  signal(SIGALRM, SIG_DFL);
  sigset_t alarm_signal;
  sigemptyset(&alarm_signal);
  sigaddset(&alarm_signal, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm_signal, nullptr);
  alarm(static_cast<unsigned>(std::max(time_limit_seconds, 0)) + own_time_limit_margin_seconds);
}

// A crash of the child is an outcome the parent reports: it must not leave a core file, which
// may take the place of a file of the user's named "core" in the working directory.
void forbid_core_file() {
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
}

// In the child: its output goes to the parent, and it ends with the work.
[[noreturn]] void run_child(const std::function<void(int)>& work, int reply_fd, int diagnostics_fd) {
  forbid_core_file();
  dup2(diagnostics_fd, STDOUT_FILENO);
  dup2(diagnostics_fd, STDERR_FILENO);
  close(diagnostics_fd);
  work(reply_fd);
  std::fflush(nullptr);
  _exit(0);
}

// The file size signal's action as the run was started with it.
struct sigaction inherited_file_size_action = {};

}  // namespace

void ignore_file_size_signal() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, &inherited_file_size_action);
}

void restore_file_size_signal() { sigaction(SIGXFSZ, &inherited_file_size_action, nullptr); }

void end_with_parent(pid_t parent, int signal) {
  prctl(PR_SET_PDEATHSIG, signal);
  if (getppid() != parent)
    _exit(EXIT_FAILURE);
}

int wait_for_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool write_all(int fd, const char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

child_outcome run_in_child(const std::function<void(int reply_fd)>& work, int time_limit_seconds,
                           const std::function<void(std::string& reply)>& on_reply) {
  child_outcome outcome;
  int reply_pipe[2], diagnostics_pipe[2];
  if (pipe2(reply_pipe, O_CLOEXEC) != 0) {
    outcome.start_errno = errno;
    return outcome;
  }
  if (pipe2(diagnostics_pipe, O_CLOEXEC) != 0) {
    outcome.start_errno = errno;
    close(reply_pipe[0]);
    close(reply_pipe[1]);
    return outcome;
  }
  // Output still buffered would be written twice, once by each process.
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  outcome.start_errno = errno;
  if (pid == 0) {
    bind_to_parent(parent, time_limit_seconds);
    close(reply_pipe[0]);
    close(diagnostics_pipe[0]);
    run_child(work, reply_pipe[1], diagnostics_pipe[1]);
  }
  close(reply_pipe[1]);
  close(diagnostics_pipe[1]);
  if (pid > 0) {
    outcome.started = true;
    auto end_child = [&](bool stop) {
      if (stop)
        kill(pid, SIGKILL);
      outcome.wait_status = wait_for_child(pid);
      // The child's own time limit stopped it before the parent's did.
      if (WIFSIGNALED(outcome.wait_status) && WTERMSIG(outcome.wait_status) == SIGALRM)
        outcome.timed_out = true;
      close(reply_pipe[0]);
      close(diagnostics_pipe[0]);
    };
    try {
      output_collector(pid, reply_pipe[0], diagnostics_pipe[0], outcome, on_reply)
          .collect(time_limit_seconds);
    } catch (...) {
      // from on_reply: the child goes with the reply it was writing
      end_child(true);
      throw;
    }
    end_child(outcome.stopped());
    return outcome;
  }
  close(reply_pipe[0]);
  close(diagnostics_pipe[0]);
  return outcome;
}
