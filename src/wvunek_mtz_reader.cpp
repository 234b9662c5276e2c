#include "wvunek_mtz_reader.h"

#include <algorithm>  // for min
#include <cerrno>
#include <chrono>
#include <cmath>     // for sqrt
#include <cstdint>   // for uint32_t, uint64_t
#include <cstdio>    // for fflush, snprintf
#include <cstdlib>   // for getenv
#include <cstring>   // for memcpy, strerror, strsignal
#include <fstream>
#include <iterator>  // for istreambuf_iterator
#include <new>       // for bad_alloc
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <fcntl.h>     // for open, O_CLOEXEC
#include <poll.h>      // for poll
#include <signal.h>    // for kill, SIGKILL
#include <sys/stat.h>  // for stat
#include <sys/wait.h>  // for waitpid
#include <unistd.h>    // for fork, pipe2, read, write, _exit

#include <clipper/clipper-ccp4.h>  // for CCP4MTZfile

namespace {

constexpr uint32_t reply_begin = 0x524d5657;
constexpr uint32_t reply_end = 0x444e4557;
constexpr std::size_t max_reason_length = 1000;
constexpr std::size_t max_diagnostics_kept = 64 * 1024;
constexpr std::size_t pipe_chunk = 64 * 1024;
// The child may take this long on any file, and more on a big one: a generous bound, for a
// file on a slow disk or read under valgrind must not be taken for a hang.
constexpr int base_time_limit_seconds = 20;
constexpr long long bytes_per_extra_second = 1024 * 1024;
// A child asleep that long without using the processor waits for itself: Clipper leaves
// its space-group cache locked after some bad symmetry operators.
constexpr auto deadlock_wait = std::chrono::seconds(2);
constexpr auto progress_check_interval = std::chrono::milliseconds(250);
// Clipper lists every index to the resolution limit before it reads a reflection: indices
// it may list per reflection of the file, and some reflections to spare, so that a file
// holding few of its indices is still read.
constexpr double max_listed_per_reflection = 10000;
constexpr double spare_reflections = 1000;
constexpr double pi = 3.141592653589793;
// Characters of Clipper's column-path syntax: a label holding one is no exact column label.
constexpr const char* path_syntax_characters = " \t,[]*/";
constexpr const char* library_signal_mark = "CCP4 library signal ";

// The reply's values in the machine's own layout: parent and child are one program.
class reply_writer {
 public:
  template <typename T>
  void put(const T& value) {
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void put_text(const std::string& text) {
    const std::string kept = text.substr(0, max_reason_length);
    put(static_cast<uint32_t>(kept.size()));
    bytes_ += kept;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class reply_reader {
 public:
  explicit reply_reader(const std::string& bytes) : bytes_(bytes) {}
  template <typename T>
  bool get(T& value) {
    if (left() < sizeof value)
      return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool get_text(std::string& text) {
    uint32_t size;
    if (!get(size) || size > max_reason_length || left() < size)
      return false;
    text = bytes_.substr(at_, size);
    at_ += size;
    return true;
  }
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

std::string failure_reply(mtz_read_status status, const std::string& reason) {
  reply_writer w;
  w.put(reply_begin);
  w.put(static_cast<int32_t>(status));
  w.put_text(reason);
  w.put(reply_end);
  return w.bytes();
}

uint64_t index_checksum(const clipper::HKL_info& hkls) {
  uint64_t sum = 14695981039346656037ull;  // FNV-1a
  for (int i = 0; i < hkls.num_reflections(); ++i) {
    const clipper::HKL hkl = hkls.hkl_of(i);
    for (int index : {hkl.h(), hkl.k(), hkl.l()}) {
      sum ^= static_cast<uint32_t>(index);
      sum *= 1099511628211ull;
    }
  }
  return sum;
}

// The space group as its generators' codes, the cell and the resolution limit as exact
// doubles, the indices' checksum and the F/sigF pair of every listed reflection.
std::string data_reply(const clipper::HKL_info& hkls, const vunek_fsigf_data& fsigf) {
  reply_writer w;
  w.put(reply_begin);
  w.put(static_cast<int32_t>(mtz_read_status::read));
  w.put_text("");
  const clipper::Spgr_descr& group = hkls.spacegroup().descr();
  w.put(static_cast<uint32_t>(group.generator_ops().size()));
  for (const clipper::Symop_code& code : group.generator_ops())
    w.put(static_cast<int32_t>(code));
  w.put(group.hash());
  const clipper::Cell& cell = hkls.cell();
  for (double value : {cell.a(), cell.b(), cell.c(), cell.alpha(), cell.beta(), cell.gamma()})
    w.put(value);
  w.put(hkls.resolution().limit());
  w.put(static_cast<uint64_t>(hkls.num_reflections()));
  w.put(index_checksum(hkls));
  for (int i = 0; i < hkls.num_reflections(); ++i) {
    w.put(fsigf[i].f());
    w.put(fsigf[i].sigf());
  }
  w.put(reply_end);
  return w.bytes();
}

// Clipper names a column "/crystal/dataset/label type".
struct mtz_column {
  std::string label;
  std::string type;
};

mtz_column column_of_path(const std::string& path) {
  const std::size_t blank = path.rfind(' ');
  const std::string full = path.substr(0, blank);
  const std::size_t slash = full.rfind('/');
  return {slash == std::string::npos ? full : full.substr(slash + 1),
          blank == std::string::npos ? "" : path.substr(blank + 1)};
}

std::vector<mtz_column> columns_of(const std::vector<clipper::String>& paths) {
  std::vector<mtz_column> columns;
  for (const clipper::String& path : paths)
    columns.push_back(column_of_path(path));
  return columns;
}

// The column types that a label may name, as CCP4 programs check them.
struct column_kind {
  const char* what;
  std::vector<std::string> types;
};
const column_kind amplitude{"an amplitude", {"F", "G"}};
const column_kind sigma_of_amplitude{"the standard deviation of an amplitude", {"Q"}};
const column_kind sigma_of_anomalous_amplitude{"the standard deviation of an anomalous amplitude",
                                               {"L"}};

bool is_of_kind(const std::string& type, const column_kind& kind) {
  for (const std::string& t : kind.types)
    if (t == type)
      return true;
  return false;
}

std::string type_list(const column_kind& kind) {
  std::string list;
  for (const std::string& t : kind.types)
    list += (list.empty() ? "" : " or ") + t;
  return list;
}

// "columns of type F or G: FP FC", for the reason of a refused label.
std::string columns_of_kind(const std::vector<mtz_column>& columns, const column_kind& kind) {
  std::string labels;
  for (const mtz_column& c : columns)
    if (is_of_kind(c.type, kind))
      labels += " " + c.label;
  return "columns of type " + type_list(kind) + ":" + (labels.empty() ? " none" : labels);
}

std::string character_name(char c) {
  switch (c) {
    case ' ':
      return "a blank";
    case '\t':
      return "a tab";
    case ',':
      return "a comma";
    default:
      return std::string("'") + c + "'";
  }
}

bool is_exact_label(const std::string& label, std::string& why) {
  const std::size_t at = label.find_first_of(path_syntax_characters);
  if (at == std::string::npos)
    return true;
  why = "the label \"" + label + "\" is no exact column label: it holds " + character_name(label[at]);
  return false;
}

const mtz_column* column_labelled(const std::vector<mtz_column>& columns, const std::string& label) {
  for (const mtz_column& c : columns)
    if (c.label == label)
      return &c;
  return nullptr;
}

// The column that Clipper bound for `label` must be of the kind.
bool bound_column_fits(const std::vector<mtz_column>& bound, const std::vector<mtz_column>& all,
                       const std::string& label, const column_kind& kind, const std::string& file,
                       std::string& why) {
  const mtz_column* column = column_labelled(bound, label);
  if (!column) {
    why = "Clipper bound no column labelled " + label + " in " + file;
    return false;
  }
  if (is_of_kind(column->type, kind))
    return true;
  why = "the column " + label + " of " + file + " has type " + column->type + ", not " +
        type_list(kind) + " (" + kind.what + "); " + columns_of_kind(all, kind);
  return false;
}

// The sigF column goes with the F column's type: Q with F, L with an anomalous G.
const column_kind& sigma_kind_for(const std::vector<mtz_column>& columns,
                                  const std::string& f_label) {
  const mtz_column* f_column = column_labelled(columns, f_label);
  return f_column && f_column->type == "G" ? sigma_of_anomalous_amplitude : sigma_of_amplitude;
}

bool bound_columns_fit(const std::vector<mtz_column>& bound, const std::vector<mtz_column>& all,
                       const mtz_columns& columns, const std::string& file, std::string& why) {
  return bound_column_fits(bound, all, columns.f_label, amplitude, file, why) &&
         bound_column_fits(bound, all, columns.sigf_label, sigma_kind_for(bound, columns.f_label),
                           file, why);
}

std::string missing_column_reason(const std::vector<mtz_column>& all, const mtz_columns& columns,
                                  const std::string& file) {
  if (!column_labelled(all, columns.f_label))
    return "no column labelled " + columns.f_label + " in " + file + "; " +
           columns_of_kind(all, amplitude);
  return "no column labelled " + columns.sigf_label + " in " + file + "; " +
         columns_of_kind(all, sigma_kind_for(all, columns.f_label));
}

// Why a file that the MTZ library would not open cannot be read, where the system says;
// otherwise the library's diagnostic tells it.
std::string open_failure_reason(const std::string& file) {
  const char* logical = std::getenv(file.c_str());
  const std::string target = logical ? logical : file;
  const int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return target + ": " + std::strerror(errno);
  close(fd);
  return "";
}

// Clipper lists every index up to the limit before reading a reflection: a limit far beyond
// what the file can hold would have it list for hours, and fill the memory.
bool resolution_fits_reflections(const clipper::CCP4MTZfile& mtzfile, std::string& why) {
  const double s_max = std::sqrt(mtzfile.resolution().invresolsq_limit());
  const double listed = 4.0 / 3.0 * pi * s_max * s_max * s_max * mtzfile.cell().volume();
  const double reflections = mtzfile.num_reflections();
  if (listed <= max_listed_per_reflection * (reflections + spare_reflections))
    return true;
  char text[200];
  std::snprintf(text, sizeof text,
                "its resolution limit of %g A would list %.3g indices for %.0f reflections",
                mtzfile.resolution().limit(), listed, reflections);
  why = text;
  return false;
}

std::string read_reply(const std::string& file, const mtz_columns& columns) {
  clipper::CCP4MTZfile mtzfile;
  try {
    mtzfile.open_read(clipper::String(file));
  } catch (...) {
    return failure_reply(mtz_read_status::cannot_read, open_failure_reason(file));
  }
  std::string why;
  if (!resolution_fits_reflections(mtzfile, why))
    return failure_reply(mtz_read_status::cannot_read, file + ": " + why);
  clipper::HKL_info hkls;
  mtzfile.import_hkl_info(hkls, true);
  vunek_fsigf_data fsigf;
  fsigf.init(hkls, hkls.cell());
  // libccp4 crashes on the pieces of a path split inside a label, and a wildcard binds any
  // column, the indices among them.
  if (!is_exact_label(columns.f_label, why) || !is_exact_label(columns.sigf_label, why))
    return failure_reply(mtz_read_status::missing_column, why);
  const std::vector<mtz_column> all = columns_of(mtzfile.column_paths());
  try {
    mtzfile.import_hkl_data(fsigf, clipper::String(columns.path));
  } catch (...) {
    return failure_reply(mtz_read_status::missing_column,
                         missing_column_reason(all, columns, file));
  }
  const std::vector<mtz_column> bound = columns_of(mtzfile.assigned_paths());
  // Clipper ends the process when a file with bound columns is left unread.
  mtzfile.close_read();
  if (!bound_columns_fit(bound, all, columns, file, why))
    return failure_reply(mtz_read_status::missing_column, why);
  return data_reply(hkls, fsigf);
}

int reading_time_limit(long long bytes) {
  return base_time_limit_seconds + static_cast<int>(bytes / bytes_per_extra_second);
}

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r')
      c = ' ';
  const std::size_t first = text.find_first_not_of(' ');
  const std::size_t last = text.find_last_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The reading calls with every failure as a reply.
std::string read_fsigf_reply(const std::string& file, const mtz_columns& columns) {
  try {
    return read_reply(file, columns);
  } catch (const clipper::Message_fatal& m) {
    return failure_reply(mtz_read_status::library_failure, file + ": " + one_line(m.text()));
  } catch (const std::bad_alloc&) {
    return failure_reply(mtz_read_status::library_failure, file + ": out of memory");
  } catch (const std::exception& e) {
    return failure_reply(mtz_read_status::library_failure, file + ": " + one_line(e.what()));
  } catch (...) {
    return failure_reply(mtz_read_status::library_failure,
                         file + ": the crystallographic library failed");
  }
}

// Each value of the list read back from the child.
bool read_fsigf_values(reply_reader& r, vunek_fsigf_data& fsigf, int count) {
  for (int i = 0; i < count; ++i) {
    float f, sigf;
    if (!r.get(f) || !r.get(sigf))
      return false;
    fsigf[i].f() = f;
    fsigf[i].sigf() = sigf;
  }
  return true;
}

std::optional<mtz_read_outcome> rebuilt_outcome(const std::string& reply, clipper::HKL_info& hkls,
                                                vunek_fsigf_data& fsigf) {
  reply_reader r(reply);
  uint32_t begin, end, generator_count;
  int32_t status;
  std::string reason;
  if (!r.get(begin) || begin != reply_begin || !r.get(status) || !r.get_text(reason) ||
      status < static_cast<int32_t>(mtz_read_status::read) ||
      status > static_cast<int32_t>(mtz_read_status::library_failure))
    return std::nullopt;
  if (status != static_cast<int32_t>(mtz_read_status::read)) {
    if (!r.get(end) || end != reply_end || r.left() != 0)
      return std::nullopt;
    return mtz_read_outcome{static_cast<mtz_read_status>(status), reason};
  }
  if (!r.get(generator_count) || generator_count > r.left() / sizeof(int32_t))
    return std::nullopt;
  clipper::Spgr_descr::Symop_codes generators;
  for (uint32_t i = 0; i < generator_count; ++i) {
    int32_t code = 0;
    r.get(code);
    generators.push_back(clipper::Symop_code(code));
  }
  unsigned int hash = 0;
  double cell[6] = {}, limit = 0;
  uint64_t count = 0, checksum = 0;
  bool complete = r.get(hash);
  for (double& value : cell)
    complete = complete && r.get(value);
  complete = complete && r.get(limit) && r.get(count) && r.get(checksum) &&
             count <= r.left() / (2 * sizeof(float));
  if (!complete)
    return std::nullopt;
  const clipper::Spacegroup spacegroup{clipper::Spgr_descr(generators)};
  hkls.init(spacegroup, clipper::Cell(clipper::Cell_descr(cell[0], cell[1], cell[2], cell[3],
                                                          cell[4], cell[5])),
            clipper::Resolution(limit), true);
  if (spacegroup.descr().hash() != hash ||
      static_cast<uint64_t>(hkls.num_reflections()) != count || index_checksum(hkls) != checksum)
    return mtz_read_outcome{mtz_read_status::cannot_read,
                            "the reflection list rebuilt from the file's header is not the one read"};
  fsigf.init(hkls, hkls.cell());
  if (!read_fsigf_values(r, fsigf, hkls.num_reflections()) || !r.get(end) || end != reply_end ||
      r.left() != 0)
    return std::nullopt;
  return mtz_read_outcome{mtz_read_status::read, ""};
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct child_end {
  std::string reply;
  std::string diagnostics;  // what the libraries printed, on either stream
  int wait_status = 0;
  bool timed_out = false;
  bool deadlocked = false;
  bool started = false;
  int start_errno = 0;  // why the child could not be started
};

// In the child: the libraries' output goes to the parent, the reply follows the calls.
[[noreturn]] void run_child(int reply_fd, int diagnostics_fd, const std::string& file,
                            const mtz_columns& columns) {
  dup2(diagnostics_fd, STDOUT_FILENO);
  dup2(diagnostics_fd, STDERR_FILENO);
  close(diagnostics_fd);
  const std::string reply = read_fsigf_reply(file, columns);
  std::fflush(nullptr);
  _exit(write_all(reply_fd, reply) ? 0 : 1);
}

// The child's state letter and the processor time it has used, from /proc.
struct process_progress {
  char state = '?';
  unsigned long long ticks = 0;
};

process_progress progress_of(pid_t pid) {
  process_progress p;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  return p;
}

// Tells a child that sleeps without end from one that works.
class deadlock_watch {
 public:
  explicit deadlock_watch(pid_t pid) : pid_(pid), last_change_(std::chrono::steady_clock::now()) {}
  bool deadlocked() {
    const auto now = std::chrono::steady_clock::now();
    const process_progress p = progress_of(pid_);
    if (p.state != 'S' || p.ticks != last_ticks_) {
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

// Reads both pipes until the child closes them, the time is up or the child waits for itself.
void collect_output(pid_t pid, int reply_fd, int diagnostics_fd, int time_limit_seconds,
                    child_end& end) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_seconds);
  deadlock_watch watch(pid);
  pollfd fds[2] = {{reply_fd, POLLIN, 0}, {diagnostics_fd, POLLIN, 0}};
  std::string* sinks[2] = {&end.reply, &end.diagnostics};
  std::vector<char> chunk(pipe_chunk);
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end.timed_out = true;
      break;
    }
    const int ready = poll(fds, 2, static_cast<int>(std::min(left, progress_check_interval).count()));
    if (ready < 0 && errno != EINTR)
      break;
    if (ready <= 0) {
      if (watch.deadlocked()) {
        end.deadlocked = true;
        break;
      }
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      const ssize_t n = read(fds[i].fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      if (i == 0 || sinks[i]->size() < max_diagnostics_kept)
        sinks[i]->append(chunk.data(), static_cast<std::size_t>(n));
    }
  }
}

child_end run_reading_child(const std::string& file, const mtz_columns& columns,
                            int time_limit_seconds) {
  child_end end;
  int reply_pipe[2], diagnostics_pipe[2];
  if (pipe2(reply_pipe, O_CLOEXEC) != 0) {
    end.start_errno = errno;
    return end;
  }
  if (pipe2(diagnostics_pipe, O_CLOEXEC) != 0) {
    end.start_errno = errno;
    close(reply_pipe[0]);
    close(reply_pipe[1]);
    return end;
  }
  // Output still buffered would be written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = fork();
  end.start_errno = errno;
  if (pid == 0) {
    close(reply_pipe[0]);
    close(diagnostics_pipe[0]);
    run_child(reply_pipe[1], diagnostics_pipe[1], file, columns);
  }
  close(reply_pipe[1]);
  close(diagnostics_pipe[1]);
  if (pid > 0) {
    end.started = true;
    collect_output(pid, reply_pipe[0], diagnostics_pipe[0], time_limit_seconds, end);
    if (end.timed_out || end.deadlocked)
      kill(pid, SIGKILL);
    while (waitpid(pid, &end.wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  close(reply_pipe[0]);
  close(diagnostics_pipe[0]);
  return end;
}


// A signal of libccp4, "mtz:Read failed (Error)", as "the MTZ library: Read failed".
std::string plain_signal(std::string line) {
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos && line.find(' ') > colon)
    line.erase(0, colon + 1);
  const std::size_t level = line.rfind(" (");
  if (level != std::string::npos && line.back() == ')')
    line.erase(level);
  return "the MTZ library: " + line;
}

// The libraries' last word: the last signal of libccp4, else the last line printed.
std::string library_diagnostic(const std::string& diagnostics) {
  const std::size_t signal = diagnostics.rfind(library_signal_mark);
  std::string line;
  if (signal != std::string::npos) {
    const std::size_t from = signal + std::strlen(library_signal_mark);
    line = plain_signal(diagnostics.substr(from, diagnostics.find('\n', from) - from));
  } else {
    const std::size_t last = diagnostics.find_last_not_of("\n ");
    if (last == std::string::npos)
      return "";
    const std::size_t start = diagnostics.rfind('\n', last);
    line = diagnostics.substr(start == std::string::npos ? 0 : start + 1,
                              last - (start == std::string::npos ? 0 : start + 1) + 1);
  }
  return one_line(line.substr(0, max_reason_length));
}

std::string said(const std::string& diagnostics) {
  const std::string last = library_diagnostic(diagnostics);
  return last.empty() ? "" : "; it said: " + last;
}

std::string how_child_ended(const child_end& end, const std::string& file, int time_limit) {
  if (!end.started)
    return std::string("cannot start the process that reads ") + file + ": " + std::strerror(end.start_errno);
  if (end.timed_out)
    return "reading " + file + " took longer than " + std::to_string(time_limit) +
           " s; the MTZ library was stopped";
  if (end.deadlocked)
    return "the MTZ library hung reading " + file + ", waiting for itself; it was stopped";
  if (WIFSIGNALED(end.wait_status))
    return "the MTZ library crashed (signal " + std::to_string(WTERMSIG(end.wait_status)) + ", " +
           strsignal(WTERMSIG(end.wait_status)) + ") reading " + file + said(end.diagnostics);
  if (WIFEXITED(end.wait_status) && WEXITSTATUS(end.wait_status) != 0)
    return "the MTZ library ended its process (exit status " +
           std::to_string(WEXITSTATUS(end.wait_status)) + ") reading " + file +
           said(end.diagnostics);
  return "the process reading " + file + " gave no complete reply" + said(end.diagnostics);
}

// libccp4 writes its warnings on both streams, which the child joins: each line once.
std::string distinct_lines(const std::string& text) {
  std::set<std::string> seen;
  std::string kept;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.empty() || seen.insert(line).second)
      kept += line + "\n";
  return kept;
}

long long file_bytes(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) == 0)
    return st.st_size;
  const char* logical = std::getenv(file.c_str());
  return logical && stat(logical, &st) == 0 ? st.st_size : 0;
}

}  // namespace

mtz_read_outcome read_fsigf_in_child(const std::string& file, const mtz_columns& columns,
                                     clipper::HKL_info& hkls, vunek_fsigf_data& fsigf) {
  const int time_limit = reading_time_limit(file_bytes(file));
  const child_end end = run_reading_child(file, columns, time_limit);
  // The reply is sent only once every library call has returned, so a complete one holds
  // even when the child's end is odd (valgrind reporting a leak of libccp4 in it, say).
  std::optional<mtz_read_outcome> outcome =
      end.timed_out || end.deadlocked ? std::nullopt : rebuilt_outcome(end.reply, hkls, fsigf);
  if (!outcome)
    return {mtz_read_status::cannot_read, how_child_ended(end, file, time_limit)};
  if (outcome->status == mtz_read_status::read) {
    std::fputs(distinct_lines(end.diagnostics).c_str(), stderr);
  } else if (outcome->reason.empty()) {
    const std::string last = library_diagnostic(end.diagnostics);
    outcome->reason = file + ": " + (last.empty() ? "not a file the MTZ library can read" : last);
  }
  return *outcome;
}
