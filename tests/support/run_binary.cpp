/*
 * Runs a program as a child process with its own arguments, environment, working directory and
 * standard input, collects its standard output and standard error until both close or a time limit
 * kills it, and reports how it ended. run_wvunek puts an optional wrapper command in front of the
 * built binary and hands over to run_program. run_program forks, connects three pipes to the
 * child's descriptors 0 to 2, and serves them with poll. The file also makes per-process temporary
 * directories under TEST_TMPDIR or /tmp, which a gtest listener deletes once every test has
 * passed, and provides small helpers to read and write files.
 */
#include "run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>  // for remove_all
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>  // for the listener that removes the directory

extern char** environ;

// The wrapper is split at whitespace: its first word becomes the program, and the rest go before
// WVUNEK_BINARY and args. For example, "valgrind --quiet" with args {"-x"} runs valgrind --quiet
// <binary> -x, and the default limit of 120 s becomes 2400 s.
run_result run_wvunek(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& input,
                      const std::string& workdir, int time_limit_seconds) {
  const char* wrapper = std::getenv("WVUNEK_TEST_WRAPPER");
  // An unset or empty variable runs the binary directly with the unscaled limit.
  if (!wrapper || !*wrapper)
    return run_program(WVUNEK_BINARY, args, env, input, workdir, time_limit_seconds);
  std::istringstream words(wrapper);
  std::string program, word;
  words >> program;
  std::vector<std::string> wrapped_args;
  while (words >> word)
    wrapped_args.push_back(word);
  wrapped_args.push_back(WVUNEK_BINARY);
  wrapped_args.insert(wrapped_args.end(), args.begin(), args.end());
  return run_program(program, wrapped_args, env, input, workdir,
                     time_limit_seconds * wrapped_time_factor);
}

// Trailing newlines are stripped first, so "a\nb\n\n" yields "b". Output with no newline comes
// back whole, and empty output gives an empty string.
std::string run_result::last_line() const {
  std::string text = out;
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  std::string::size_type nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

namespace {

// Copies the inherited environment without any name listed in changes, then appends the listed
// names whose value is not unset_variable. A name mapped to "<unset>" is dropped entirely, and a
// changed name appears once, after the untouched entries.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0)
      env.push_back(entry);
  }
  for (const auto& change : changes)
    if (change.second != unset_variable)
      env.push_back(change.first + "=" + change.second);
  return env;
}

// The pointers point into the strings' own buffers, so the strings must stay alive and unchanged
// until execve. The final nullptr ends the array as execve requires.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings)
    pointers.push_back(&s[0]);
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string& input,
                       const std::string& workdir, int time_limit_seconds) {
  // argv[0] is the program path itself. Every vector is built before fork, so the child only has
  // to call dup2, close, chdir and execve.
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = child_environment(env);
  std::vector<char*> argv_c = c_strings(argv_strings);
  std::vector<char*> env_c = c_strings(env_strings);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe))
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  // In the child, the pipes become stdin, stdout and stderr, and all six original descriptors are
  // closed. Exit status 127 marks a failed chdir or execve.
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      close(fd);
    if (!workdir.empty() && chdir(workdir.c_str()) != 0)
      _exit(127);
    restore_default_signals();  // the test process ignores SIGPIPE, below
    execve(program.c_str(), argv_c.data(), env_c.data());
    _exit(127);
  }
  // The parent closes the child's ends, because its own copies of the write ends would otherwise
  // keep its reads from ever reaching end-of-file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Ignoring SIGPIPE makes a write to a child that has already exited fail with an error instead
  // of killing the test process, and that error then closes stdin. The setting stays for the rest
  // of the test process.
  signal(SIGPIPE, SIG_IGN);

  run_result result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // With no input, stdin is closed at once, so the child reads end-of-file immediately.
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_seconds);
  // The loop runs until both output pipes reach end-of-file. Input is written piece by piece
  // whenever poll reports room, so a child that fills its output pipe before reading all its input
  // cannot stall the exchange.
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the deadline passes, the child is killed once. After that, poll waits without a limit
    // (-1) for the pipes to close, so output written before the kill is still collected.
    if (left.count() <= 0 && !result.timed_out) {
      result.timed_out = true;
      kill(pid, SIGKILL);
    }
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0)
      fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0)
      fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0)
      fds[n++] = {err_fd, POLLIN, 0};
    int wait_ms = result.timed_out ? -1 : static_cast<int>(left.count());
    // An interrupted poll is retried; any other poll error leaves the loop with whatever has been
    // read so far.
    if (poll(fds, n, wait_ms) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents)
        continue;
      if (fds[i].fd == in_fd) {
        // Partial writes advance written. A write error or the last byte closes stdin, so the
        // child sees end-of-file.
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0)
          written += static_cast<std::size_t>(w);
        if (w < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      // A read of zero (end-of-file, including a bare hang-up) or an error closes that pipe and
      // sets it to -1, so it is no longer polled.
      ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      if (r > 0) {
        sink.append(buffer, static_cast<std::size_t>(r));
      } else {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0)
    close(in_fd);
  int status = 0;
  // The child is reaped in every case. A timed-out run keeps exit_status -1 and signal 0 even
  // though SIGKILL ended it, so callers should check timed_out first.
  waitpid(pid, &status, 0);
  if (result.timed_out)
    return result;
  // A normal exit(1) gives exit_status 1 and signal 0; a death by SIGSEGV leaves exit_status -1
  // and sets signal to SIGSEGV's number.
  if (WIFEXITED(status))
    result.exit_status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.signal = WTERMSIG(status);
  return result;
}

void restore_default_signals() {
  struct sigaction by_default = {};
  by_default.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    sigaction(s, &by_default, nullptr);  // refused for SIGKILL and SIGSTOP, which stay so
  sigset_t none;
  sigemptyset(&none);
  // SIG_SETMASK replaces the whole mask with the empty set, rather than unblocking signals one by
  // one.
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Appends to any existing options rather than replacing them, since ':' separates ASan options;
// with none set, the result is ":verify_asan_link_order=0".
std::string asan_options_for_preload() {
  const char* set = std::getenv("ASAN_OPTIONS");
  return std::string(set ? set : "") + ":verify_asan_link_order=0";
}

namespace {

// The test process's own directory goes when all its tests passed, and stays to be looked at
// when one failed; ctest runs each test in a process of its own, so without this every run
// would leave thousands behind.
class ProcessTempDirRemover : public ::testing::EmptyTestEventListener {
public:
  // owner_ records the process that created the listener, so only that process removes the
  // directory and a forked copy of it does not.
  explicit ProcessTempDirRemover(std::string dir) : dir_(std::move(dir)), owner_(getpid()) {}
  void OnTestProgramEnd(const ::testing::UnitTest& tests) override {
    std::error_code ignored;
    if (tests.Passed() && getpid() == owner_)
      std::filesystem::remove_all(dir_, ignored);
  }

private:
  std::string dir_;
  pid_t owner_;
};

// The pid in the name gives each concurrent test process its own directory. mkdir's failure is
// ignored, which also covers the directory already existing from an earlier call. The static
// variable remembers which pid registered the listener, so each process appends exactly one, and
// gtest takes ownership of it.
std::string process_temp_dir() {
  const char* base = std::getenv("TEST_TMPDIR");
  std::string dir = std::string(base ? base : "/tmp") + "/wvunek_test_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0755);
  static pid_t remover_added_for = 0;
  if (remover_added_for != getpid()) {
    remover_added_for = getpid();
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessTempDirRemover(dir));
  }
  return dir;
}

}  // namespace

// Any earlier directory of the same name is removed first, so the result is empty. For example,
// "aniso_unfit" in process 4321 with TEST_TMPDIR unset gives /tmp/wvunek_test_4321/aniso_unfit. A
// failure to remove or create it throws.
std::string make_temp_dir(const std::string& name) {
  std::string dir = process_temp_dir();
  dir += "/" + name;
  std::string command = "rm -rf '" + dir + "'";
  if (std::system(command.c_str()) != 0 || mkdir(dir.c_str(), 0755) != 0)
    throw std::runtime_error("cannot make " + dir);
  return dir;
}

// The stream state checked after writing turns a failed open or write into an exception, and
// binary mode keeps the bytes unchanged.
void write_file(const std::string& path, const std::string& contents) {
  std::ofstream file(path, std::ios::binary);
  file << contents;
  if (!file)
    throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened and an empty file both give an empty string.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}
