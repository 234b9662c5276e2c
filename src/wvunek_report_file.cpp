#include "wvunek_report_file.h"

#include <dirent.h>      // for opendir, readdir, dirfd, closedir
#include <fcntl.h>       // for open, fcntl, faccessat, O_* flags, AT_*
#include <signal.h>      // for sigaction, raise, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE
#include <sys/random.h>  // for getrandom
#include <unistd.h>      // for close, unlink, readlink, fchown, fchmod, lstat

#include <atomic>
#include <cerrno>
#include <climits>  // for PATH_MAX
#include <cstdlib>  // for free, strtol
#include <cstring>  // for memcpy
#include <ctime>    // for time

#include "wvunek_child_process.h"  // for write_all

namespace {

// A longer chain of symbolic links is taken for a loop, as the system takes one.
constexpr int max_links_followed = 40;
// What a newly created file gets, less the process's mask.
constexpr mode_t new_file_permissions = 0666;
// A temporary that takes the place of an earlier file gets that file's owner and
// permissions; until then it is the run's alone.
constexpr mode_t private_permissions = 0600;
constexpr mode_t permission_bits = 07777;
// The temporary is named NAME.XXXXXX, with six random letters and digits for the X's.
constexpr std::size_t temporary_suffix_length = 6;
constexpr int max_temporary_attempts = 100;

// The signals that end a run from outside, and SIGPIPE, which ends one whose log is read by
// a program that stops reading (head). SIGKILL cannot be caught.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
constexpr std::size_t ending_signal_count = sizeof ending_signals / sizeof ending_signals[0];

// The temporary's name where a signal handler finds it, on whichever thread it runs.
char temporary_path[PATH_MAX];
std::atomic<bool> temporary_may_exist{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

void remove_temporary() {
  if (temporary_may_exist.exchange(false))
    unlink(temporary_path);
}

// Async-signal-safe calls only. The signal, blocked while its handler runs, is raised again
// with its default action and ends the run as it would have once the handler returns.
extern "C" void remove_temporary_and_end(int signal) {
  remove_temporary();
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  raise(signal);
}

// While it lives, the ending signals remove the temporary before they end the run. A signal
// that the run was started to ignore stays ignored.
class temporary_guard {
 public:
  temporary_guard() {
    struct sigaction removing = {};
    removing.sa_handler = remove_temporary_and_end;
    sigemptyset(&removing.sa_mask);
    for (int signal : ending_signals)
      sigaddset(&removing.sa_mask, signal);
    for (std::size_t i = 0; i < ending_signal_count; ++i) {
      sigaction(ending_signals[i], nullptr, &previous_[i]);
      installed_[i] = previous_[i].sa_handler != SIG_IGN &&
                      sigaction(ending_signals[i], &removing, nullptr) == 0;
    }
  }
  ~temporary_guard() {
    remove_temporary();
    for (std::size_t i = 0; i < ending_signal_count; ++i)
      if (installed_[i])
        sigaction(ending_signals[i], &previous_[i], nullptr);
  }
  temporary_guard(const temporary_guard&) = delete;
  temporary_guard& operator=(const temporary_guard&) = delete;

 private:
  struct sigaction previous_[ending_signal_count] = {};
  bool installed_[ending_signal_count] = {};
};

std::string random_suffix() {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[temporary_suffix_length] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // without the system's source, the address of a stack variable and the time mixed in
    const unsigned long seed = reinterpret_cast<unsigned long>(&bytes) ^ time(nullptr);
    for (std::size_t i = 0; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(seed >> (8 * i));
  }
  std::string suffix;
  for (unsigned char byte : bytes)
    suffix += letters[byte % (sizeof letters - 1)];
  return suffix;
}

// A new file beside `target`, named after it, opened for writing, its name in
// temporary_path; -1 with errno set when none can be made. The name is known as the
// temporary's before the file is made: a signal that comes first finds no file to remove,
// and one that comes just after finds it.
int create_temporary(const std::string& target, mode_t permissions) {
  for (int attempt = 0; attempt < max_temporary_attempts; ++attempt) {
    const std::string name = target + "." + random_suffix();
    if (name.size() >= sizeof temporary_path) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(temporary_path, name.c_str(), name.size() + 1);
    temporary_may_exist = true;
    const int fd = open(temporary_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
    if (fd >= 0)
      return fd;
    const int error = errno;
    temporary_may_exist = false;
    if (error != EEXIST) {
      errno = error;
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// The replacement is the earlier file's to read and write as before: its owner and group
// wherever the run may give them, and its permissions, set after the owner, which may clear
// some of them.
void keep_access_of(int fd, const struct stat& earlier) {
  if (fchown(fd, earlier.st_uid, earlier.st_gid) != 0 &&
      fchown(fd, static_cast<uid_t>(-1), earlier.st_gid) != 0) {
    // Neither may be given: the file is the run's, as any file it makes.
  }
  fchmod(fd, earlier.st_mode & permission_bits);
}

// Why a temporary cannot take the file's place where the file itself may be written: a
// directory that the run may not write, a name too long for a suffix, a sticky directory
// that keeps another user's file from being replaced.
bool cannot_be_replaced(int error) {
  return error == EACCES || error == EPERM || error == ENAMETOOLONG;
}

// The directory part of a path with its final "/"; empty for a bare name.
std::string directory_part(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file that the name stands for through symbolic links, which may not exist yet; empty,
// with errno set, when the links cannot be followed to their end.
std::string link_target(std::string name) {
  for (int followed = 0;; ++followed) {
    struct stat link = {};
    if (lstat(name.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
      return name;
    if (followed == max_links_followed) {
      errno = ELOOP;
      return "";
    }
    char target[PATH_MAX];
    const ssize_t length = readlink(name.c_str(), target, sizeof target);
    if (length <= 0 || length == static_cast<ssize_t>(sizeof target))
      return "";
    // A relative link is read from the link's own directory.
    name = target[0] == '/' ? std::string(target, length)
                            : directory_part(name) + std::string(target, length);
  }
}

// Whether the run may make a file in the directory of `path`, as its opening would.
bool directory_admits_new_file(const std::string& path) {
  const std::string directory = directory_part(path);
  return faccessat(AT_FDCWD, directory.empty() ? "." : directory.c_str(), W_OK | X_OK,
                   AT_EACCESS) == 0;
}

// The lowest of the run's descriptors that is open for writing on the file; -1 when none is.
int own_descriptor_on(const file_id& file) {
  DIR* descriptors = opendir("/proc/self/fd");
  if (!descriptors)
    return -1;
  int found = -1;
  while (const dirent* entry = readdir(descriptors)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(descriptors))
      continue;
    const int flags = fcntl(static_cast<int>(fd), F_GETFL);
    file_id open_on = {};
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY &&
        file_id_of(static_cast<int>(fd), open_on) && open_on == file && (found < 0 || fd < found))
      found = static_cast<int>(fd);
  }
  closedir(descriptors);
  return found;
}

bool write_and_close(int fd, const char* bytes, std::size_t size) {
  const bool written = write_all(fd, bytes, size);
  // A file system that writes late (NFS) reports its failure at the close.
  const bool closed = close(fd) == 0;
  return written && closed;
}

}  // namespace

bool file_id_of(const std::string& path, file_id& id) {
  struct stat status = {};
  if (stat(path.c_str(), &status) != 0)
    return false;
  id = {status.st_dev, status.st_ino};
  return true;
}

bool file_id_of(int fd, file_id& id) {
  struct stat status = {};
  if (fstat(fd, &status) != 0)
    return false;
  id = {status.st_dev, status.st_ino};
  return true;
}

report_file::~report_file() {
  if (way_ == way::opened && fd_ >= 0)
    close(fd_);
  std::free(page_);
}

bool report_file::choose(const std::string& name) {
  struct stat status = {};
  if (stat(name.c_str(), &status) != 0) {
    if (errno != ENOENT)
      return false;
    way_ = way::replaced;
    target_ = link_target(name);
    return !target_.empty() && directory_admits_new_file(target_);
  }
  fd_ = own_descriptor_on({status.st_dev, status.st_ino});
  if (fd_ >= 0) {
    way_ = way::through_descriptor;
    return true;
  }
  if (!S_ISREG(status.st_mode)) {
    // A rename would put a plain file in the place of a device or FIFO.
    way_ = way::opened;
    fd_ = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY,
               new_file_permissions);
    return fd_ >= 0;
  }
  way_ = way::replaced;
  had_earlier_ = true;
  earlier_ = status;
  target_ = link_target(name);
  // A file that may not be written is not replaced either, though its directory may allow it.
  return !target_.empty() && faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) == 0;
}

FILE* report_file::page_stream() { return open_memstream(&page_, &page_size_); }

bool report_file::deliver() {
  if (!page_)
    return false;
  switch (way_) {
    case way::through_descriptor:
      // What the run has logged comes before the page, where the log is that file.
      std::fflush(nullptr);
      return write_all(fd_, page_, page_size_);
    case way::opened: {
      const int fd = fd_;
      fd_ = -1;
      return write_and_close(fd, page_, page_size_);
    }
    case way::replaced: {
      const replacement outcome = replace();
      return outcome == replacement::done ||
             (outcome == replacement::not_possible && write_in_place());
    }
    case way::undecided:
      break;
  }
  return false;
}

report_file::replacement report_file::replace() {
  const temporary_guard guard;
  const int fd = create_temporary(
      target_, had_earlier_ ? private_permissions : new_file_permissions);
  if (fd < 0)
    return cannot_be_replaced(errno) ? replacement::not_possible : replacement::failed;
  if (had_earlier_)
    keep_access_of(fd, earlier_);
  // No room for the temporary leaves none for the file either.
  if (!write_and_close(fd, page_, page_size_))
    return replacement::failed;
  if (rename(temporary_path, target_.c_str()) != 0)
    return cannot_be_replaced(errno) ? replacement::not_possible : replacement::failed;
  temporary_may_exist = false;
  return replacement::done;
}

// Where no temporary can take the file's place, the whole page is written to the file
// itself, once it is complete.
bool report_file::write_in_place() const {
  const int fd = open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY,
                      new_file_permissions);
  return fd >= 0 && write_and_close(fd, page_, page_size_);
}
