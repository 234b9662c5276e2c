// The Phaser rotation search: the keyword script, the run of Phaser, and the gain and the
// solutions read back from its summary file and rotation list.
#include "wvunek_phaser.h"

#include <fcntl.h>     // for O_CLOEXEC, fcntl
#include <signal.h>    // for sigaction, SIGPIPE, SIGTERM
#include <sys/stat.h>  // for stat
#include <unistd.h>    // for pipe2, fork, execve, dup2, write, close, access

#include <cerrno>
#include <cmath>    // for isfinite
#include <cstdio>   // for printf, fflush
#include <cstdlib>  // for getenv, atof, EXIT_FAILURE
#include <cstring>  // for strerror
#include <fstream>
#include <optional>
#include <string>
#include <utility>  // for pair

#include "wvunek_child_process.h"  // for starting Phaser and waiting for it
#include "wvunek_funcs.h"

extern char** environ;

namespace vunek_phaser {

namespace {

// Phaser's files are read through a fixed line buffer: a longer line is cut to its first
// 254 characters and ends the reading of its file, which bounds what a damaged file costs.
constexpr std::streamsize line_buffer_size = 255;
constexpr double pi = 3.141592653589793;
// A solution line: "SOLU", two words, "BDNA", "EULER" and the three angles in degrees.
constexpr std::size_t first_angle_word = 5;
constexpr std::size_t euler_angle_count = 3;
constexpr std::size_t solution_line_words = first_angle_word + euler_angle_count;
constexpr const char* not_drawn_note = "   (angles not finite: not marked)";

std::vector<std::string> next_line_words(std::istream& in) {
  char line[line_buffer_size] = {};
  in.getline(line, line_buffer_size);
  return split_into_words(line, " ", false);
}

// The position of the gain under a table header, none when `words` is no header. Some
// summaries number their tables: "#SET Top ... Second ... Third".
std::optional<std::size_t> gain_column(const std::vector<std::string>& words) {
  const std::size_t top = words[0] == "#SET" ? 1 : 0;
  if (words.size() < top + 5)
    return std::nullopt;
  if (words[top] == "Top" && words[top + 2] == "Second" && words[top + 4] == "Third")
    return top;
  return std::nullopt;
}

bool is_solution_line(const std::vector<std::string>& words) {
  return words.size() >= solution_line_words && words[0] == "SOLU" && words[3] == "BDNA" &&
         words[4] == "EULER";
}

double leading_number(const std::string& word) { return std::atof(word.c_str()); }

}  // namespace

std::string root_name(const std::string& hklin_fname, const std::string& given_root) {
  if (!given_root.empty())
    return given_root;
  const std::vector<std::string> pieces = split_into_words(hklin_fname, ".mtz", false);
  // A name made only of ".mtz" has no base; the whole name still keeps the files beside it.
  return pieces.empty() ? hklin_fname : pieces[0];
}

std::string keyword_script(const std::string& hklin_fname, const std::string& FP_label,
                           const std::string& root, const std::string& installation_root) {
  return "MODE MR_FRF\n"
         "HKLIN " + hklin_fname + "\n"
         "LABIN F=" + FP_label + "\n"
         "COMPosition percentage  50\n"
         "ENSEMBLE BDNA PDBFILE " + installation_root + vunek_installation::search_model + " RMS 0.5\n"
         "RESOLUTION 3.5332 3.0957\n"
         "SEARCH ENSEMBLE BDNA\n"
         "FINAL ROT SELECT NUM 10\n"
         "SAMPling ROT 20.0\n"
         "RESCORE ROT ON\n"
         "ROOT " + root + "\n"
         "VERBOSE OFF\n"
         "OUTLier REJECT OFF\n"
         "MUTE OFF\n";
}

float read_summary_gain(std::istream& summary, float gain) {
  while (summary.good()) {
    const std::vector<std::string> words = next_line_words(summary);
    if (words.empty())
      continue;
    const std::optional<std::size_t> column = gain_column(words);
    if (!column)
      continue;
    // The value line is consumed whatever it holds: it is never taken for a header.
    const std::vector<std::string> values = next_line_words(summary);
    if (*column < values.size())
      gain = static_cast<float>(leading_number(values[*column]));
  }
  return gain;
}

void read_rotation_list(std::istream& rotation_list, std::vector<float>& euler_angles) {
  while (rotation_list.good()) {
    const std::vector<std::string> words = next_line_words(rotation_list);
    if (!is_solution_line(words))
      continue;
    float angles[euler_angle_count];
    for (std::size_t i = 0; i < euler_angle_count; ++i)
      angles[i] = static_cast<float>(leading_number(words[first_angle_word + i]) * pi / 180);
    std::printf("    THETA %7.3f PHI %7.3f%s\n", leading_number(words[first_angle_word]),
                leading_number(words[first_angle_word + 1]),
                is_finite_solution(angles) ? "" : not_drawn_note);
    euler_angles.insert(euler_angles.end(), angles, angles + euler_angle_count);
  }
}

bool is_finite_solution(const float* euler_angles) {
  return std::isfinite(euler_angles[0]) && std::isfinite(euler_angles[1]) &&
         std::isfinite(euler_angles[2]);
}

}  // namespace vunek_phaser

namespace {

// The script reaches Phaser through a pipe; Phaser may end without reading it, and that
// must cost the tool no SIGPIPE.
void write_script(int fd, const std::string& script) {
  struct sigaction ignore = {};
  struct sigaction previous = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previous);
  std::size_t written = 0;
  while (written < script.size()) {
    const ssize_t n = write(fd, script.data() + written, script.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    written += static_cast<std::size_t>(n);
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

// Why `executable` cannot be started, or null when it looks startable. Checked before the
// start, since a start whose exec fails is not reported back everywhere (under valgrind,
// for one).
const char* start_obstacle(const std::string& executable) {
  struct stat status = {};
  if (stat(executable.c_str(), &status) != 0)
    return std::strerror(errno);
  if (!S_ISREG(status.st_mode))
    return "not a file";
  if (access(executable.c_str(), X_OK) != 0)
    return std::strerror(errno);
  return nullptr;
}

// In the child, between fork and exec: system calls only, for the tool may run other threads.
// Phaser is asked to end with the tool, by SIGTERM, which leaves it time to tidy up; and it is
// not started for a tool gone already. Why the exec failed goes to `report_fd`.
[[noreturn]] void exec_phaser(char* const argv[], pid_t tool, int script_fd, int report_fd) {
  end_with_parent(tool, SIGTERM);
  restore_file_size_signal();
  // A script pipe that is standard input already would keep its close-on-exec flag.
  const bool script_is_input = script_fd == STDIN_FILENO
                                   ? fcntl(script_fd, F_SETFD, 0) == 0
                                   : dup2(script_fd, STDIN_FILENO) == STDIN_FILENO;
  if (script_is_input)
    execve(argv[0], argv, environ);
  const int error = errno;
  write_all(report_fd, reinterpret_cast<const char*>(&error), sizeof error);
  _exit(EXIT_FAILURE);
}

// Why the child's exec failed, or 0 once Phaser runs: the report pipe closes on the exec.
int exec_error(int report_fd) {
  int error = 0;
  ssize_t n;
  while ((n = read(report_fd, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  return n == sizeof error ? error : 0;
}

// Starts the program `argv[0]` with `script_fd` for its standard input. Its pid, or -1 with
// `error` set to why it could not be started.
pid_t start_phaser(char* const argv[], int script_fd, int& error) {
  int report_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  const pid_t tool = getpid();
  const pid_t pid = fork();
  if (pid == 0)
    exec_phaser(argv, tool, script_fd, report_pipe[1]);
  error = pid < 0 ? errno : 0;
  close(report_pipe[1]);
  if (pid > 0)
    error = exec_error(report_pipe[0]);
  close(report_pipe[0]);
  if (pid > 0 && error != 0) {
    wait_for_child(pid);
    return -1;
  }
  return pid;
}

// Runs Phaser without a shell and without arguments, the script on its standard input, and
// waits for it. Its success is judged by its files, so its exit status is not looked at.
// Returns null once it has ended, or why it could not be started.
const char* run_phaser_program(const std::string& executable, const std::string& script) {
  if (const char* obstacle = start_obstacle(executable))
    return obstacle;
  int script_pipe[2];
  // Close-on-exec keeps the write end out of Phaser, or its input would never end.
  if (pipe2(script_pipe, O_CLOEXEC) != 0)
    return std::strerror(errno);
  char* const argv[] = {const_cast<char*>(executable.c_str()), nullptr};
  int start_error = 0;
  const pid_t pid = start_phaser(argv, script_pipe[0], start_error);
  close(script_pipe[0]);
  if (pid > 0)
    write_script(script_pipe[1], script);
  close(script_pipe[1]);
  if (pid < 0)
    return std::strerror(start_error);
  wait_for_child(pid);
  return nullptr;
}

// Starts Phaser from CBIN; where that cannot be done the log says why, and the files are
// read all the same.
void run_phaser_from_cbin(const std::string& script) {
  const char* cbin = std::getenv("CBIN");
  std::string obstacle;
  if (!cbin) {
    obstacle = "CBIN is not set";
  } else if (!*cbin) {
    obstacle = "CBIN is empty";
  } else {
    const std::string executable = std::string(cbin) + "/phaser";
    if (const char* reason = run_phaser_program(executable, script))
      obstacle = executable + ": " + reason;
  }
  if (!obstacle.empty())
    std::printf("    WARNING: PHASER could not be started (%s).\n", obstacle.c_str());
}

// A line break in any text copied into the script would add keyword lines of its own.
const char* text_with_line_break(const std::string& hklin_fname, const std::string& FP_label,
                                 const std::string& root, const std::string& installation_root) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"MTZ file name", &hklin_fname},
      {"F label", &FP_label},
      {"root name", &root},
      {"installation root", &installation_root}};
  for (const auto& text : texts)
    if (text.second->find_first_of("\n\r") != std::string::npos)
      return text.first;
  return nullptr;
}

// Phaser's files that the step reads may not be replaced by the report.
void note_if_read(const std::string& name, const std::ifstream& file, vunek_dataset& dataset) {
  file_id id = {};
  if (file.is_open() && file_id_of(name, id))
    dataset.note_file_read(id);
}

}  // namespace

Vunek_Error* vunek_scores::run_phaser(const char* hklin_fname, const char* FP_label,
                                      std::string phaser_root) {
  std::printf("%s  VUNEK Running prepared PHASER\n\n", vunek_section_rule);
  // A root read from keyword lines may hold a NUL byte. Taken as the C string that names
  // the files, it is cut there, so that the script names the files that are read.
  phaser_root = vunek_phaser::root_name(hklin_fname, phaser_root.c_str());
  const char* wvunek = std::getenv("WVUNEK");
  const std::string installation_root = wvunek ? wvunek : "";
  if (const char* unsafe =
          text_with_line_break(hklin_fname, FP_label, phaser_root, installation_root)) {
    std::printf("    WARNING: The %s holds a line break: PHASER is not run.\n", unsafe);
    return new Vunek_Error(vunek_text::no_phaser_gain, 0);
  }
  const std::string script =
      vunek_phaser::keyword_script(hklin_fname, FP_label, phaser_root, installation_root);

  // Everything logged so far must stand before Phaser's own output.
  std::fflush(stdout);
  run_phaser_from_cbin(script);

  const std::string summary = phaser_root + ".sum";
  std::ifstream phaser_output_file(summary);
  note_if_read(summary, phaser_output_file, *input_vunek_dataset);
  const float gain_before = input_vunek_dataset->get_phaser_max_llg();
  input_vunek_dataset->set_phaser_max_llg(
      vunek_phaser::read_summary_gain(phaser_output_file, gain_before));
  phaser_output_file.close();
  if (clipper::Util::is_nan(input_vunek_dataset->get_phaser_max_llg()))
    return new Vunek_Error(vunek_text::no_phaser_gain, 0);

  std::printf("%s  VUNEK Top ten Phaser solutions (spherical coordinates):\n\n",
              vunek_section_rule);
  std::vector<float>& solutions = input_vunek_dataset->get_phaser_solutions();
  solutions.clear();
  const std::string rotation_list = phaser_root + ".rlist";
  phaser_output_file.open(rotation_list);
  note_if_read(rotation_list, phaser_output_file, *input_vunek_dataset);
  vunek_phaser::read_rotation_list(phaser_output_file, solutions);
  return new Vunek_Error(vunek_text::normal_termination, 0);
}
