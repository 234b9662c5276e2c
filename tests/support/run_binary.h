// Running the built wvunek binary as a crystallographer's script would.
#ifndef WVUNEK_TEST_RUN_BINARY_H
#define WVUNEK_TEST_RUN_BINARY_H

#include <map>
#include <string>
#include <vector>

struct run_result {
  std::string out;  // standard output
  std::string err;  // standard error
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timed_out = false;  // killed after the time limit
  std::string last_line() const;  // the last line of standard output
};

// Runs `program` with `args`, the given environment variables added to (or, with an empty
// optional-like marker "<unset>", removed from) the test's own environment, and `input`
// on standard input.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {},
                       const std::string& input = "", const std::string& workdir = "",
                       int time_limit_seconds = 120);

// Runs the built wvunek. With WVUNEK_TEST_WRAPPER set (a command and its options, split at
// blanks; scripts/valgrind-check.sh sets it to valgrind) the binary runs under that command,
// and the time limit grows by wrapped_time_factor.
run_result run_wvunek(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {},
                      const std::string& input = "", const std::string& workdir = "",
                      int time_limit_seconds = 120);

constexpr int wrapped_time_factor = 20;

constexpr const char* unset_variable = "<unset>";

// In a child about to exec a run, with system calls only: every signal at its default and
// none blocked, as a user's shell starts a program, whatever the test process set; ignored
// and blocked signals would stay so across the exec.
void restore_default_signals();

// ASAN_OPTIONS for a run with a library preloaded: ASan wants its runtime first among the
// libraries, and the preloaded one comes before it.
std::string asan_options_for_preload();

// A fresh empty directory below the test's temporary area.
std::string make_temp_dir(const std::string& name);
void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);

#endif
