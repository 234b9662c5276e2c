#include "wvunek_report_file.h"

#include <dirent.h>        // for opendir, readdir, dirfd, closedir
#include <fcntl.h>         // for open, fcntl, fallocate, faccessat, O_* flags, AT_*, FALLOC_*
#include <pthread.h>       // for pthread_sigmask
#include <signal.h>        // for sigaction, raise, sigfillset, SIG* numbers
#include <sys/file.h>      // for flock
#include <sys/random.h>    // for getrandom
#include <sys/resource.h>  // for getrlimit, RLIMIT_FSIZE
#include <unistd.h>        // for close, unlink, readlink, fchown, fchmod, lstat, fsync, ftruncate

#include <atomic>
#include <cerrno>
#include <climits>  // for PATH_MAX, INT_MAX
#include <cstdio>   // for fprintf, stderr
#include <cstdlib>  // for free, strtol, realpath
#include <cstring>  // for memcpy
#include <ctime>    // for time
#include <string>   // for to_string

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

// Whether the signal's default action ends the process. The others stop it, continue it or
// are ignored; SIGKILL and SIGSTOP cannot be caught.
bool ends_the_run_by_default(int signal) {
  switch (signal) {
    case SIGKILL:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGCONT:
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
      return false;
    default:
      return true;
  }
}

// The temporary's name where a signal handler finds it, on whichever thread it runs.
char temporary_path[PATH_MAX];
std::atomic<bool> temporary_may_exist{false};
// While the page is written to a file itself, a signal that would end the run waits until
// the page is whole: the writing thread blocks them, and a handler on another thread keeps
// the first for it.
std::atomic<bool> holding_signals{false};
std::atomic<int> held_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "read in a signal handler");

void remove_temporary() {
  if (temporary_may_exist.exchange(false))
    unlink(temporary_path);
}

// Async-signal-safe calls only. Raised in a handler, the signal, blocked there, is delivered
// with its default action once the handler returns, and ends the run as it would have.
void end_by(int signal) {
  remove_temporary();
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  raise(signal);
}

extern "C" void on_ending_signal(int signal) {
  int none = 0;
  if (holding_signals.load())
    held_signal.compare_exchange_strong(none, signal);
  else
    end_by(signal);
}

// While it lives, every signal that would end the run removes the temporary first and then
// ends it as it would have, the signals of a crash among them. A signal that the run was
// started to ignore stays ignored.
class ending_signals_guard {
 public:
  ending_signals_guard() {
    struct sigaction ending = {};
    ending.sa_handler = on_ending_signal;
    sigfillset(&ending.sa_mask);
    for (int signal = 1; signal <= SIGRTMAX; ++signal)
      installed_[signal] = ends_the_run_by_default(signal) &&
                           sigaction(signal, nullptr, &previous_[signal]) == 0 &&
                           previous_[signal].sa_handler != SIG_IGN &&
                           sigaction(signal, &ending, nullptr) == 0;
  }
  ~ending_signals_guard() {
    remove_temporary();
    for (int signal = 1; signal <= SIGRTMAX; ++signal)
      if (installed_[signal])
        sigaction(signal, &previous_[signal], nullptr);
  }
  ending_signals_guard(const ending_signals_guard&) = delete;
  ending_signals_guard& operator=(const ending_signals_guard&) = delete;

 private:
  struct sigaction previous_[NSIG] = {};
  bool installed_[NSIG] = {};
};

// While it lives, inside an ending_signals_guard, the signals that would end the run wait:
// a write to the file itself that a signal cut short would leave part of a page in place of
// the earlier file. A signal that came meanwhile ends the run once it is gone.
class held_signals {
 public:
  held_signals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_mask_);
    holding_signals = true;
  }
  ~held_signals() {
    holding_signals = false;
    // A signal pending for this thread is delivered here, one kept for it just below.
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    if (const int signal = held_signal.exchange(0))
      end_by(signal);
  }
  held_signals(const held_signals&) = delete;
  held_signals& operator=(const held_signals&) = delete;

 private:
  sigset_t previous_mask_;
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

bool is_link(const std::string& name) {
  struct stat status = {};
  return lstat(name.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Where the symbolic link leads; empty, with errno set, when it cannot be read.
std::string link_destination(const std::string& link) {
  char target[PATH_MAX];
  const ssize_t length = readlink(link.c_str(), target, sizeof target);
  if (length <= 0 || length == static_cast<ssize_t>(sizeof target))
    return "";
  // A relative link is read from the link's own directory.
  return target[0] == '/' ? std::string(target, length)
                          : directory_part(link) + std::string(target, length);
}

// The file that the name stands for through symbolic links, which may not exist yet; empty,
// with errno set, when the links cannot be followed to their end.
std::string link_target(std::string name) {
  for (int followed = 0; is_link(name); ++followed) {
    if (followed == max_links_followed) {
      errno = ELOOP;
      return "";
    }
    name = link_destination(name);
  }
  return name;
}

// The descriptor that a name in /proc/self/fd stands for; -1 for any other name.
int descriptor_number(const char* name) {
  char* end = nullptr;
  const long fd = std::strtol(name, &end, 10);
  return end != name && *end == '\0' && fd >= 0 && fd <= INT_MAX ? static_cast<int>(fd) : -1;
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
    const int fd = descriptor_number(entry->d_name);
    if (fd < 0 || fd == dirfd(descriptors))
      continue;
    const int flags = fcntl(fd, F_GETFL);
    file_id open_on = {};
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && file_id_of(fd, open_on) &&
        open_on == file && (found < 0 || fd < found))
      found = fd;
  }
  closedir(descriptors);
  return found;
}

// Whether the directory is one of the run's descriptor directories, /proc/PID/fd or
// /proc/PID/task/TID/fd, as /dev/fd and /proc/self/fd resolve.
bool is_own_descriptor_directory(const std::string& directory) {
  char resolved[PATH_MAX];
  if (!realpath(directory.empty() ? "." : directory.c_str(), resolved))
    return false;
  const std::string path = resolved;
  const std::string own = "/proc/" + std::to_string(getpid()) + "/";
  const std::string fd_directory = "/fd";
  return path.compare(0, own.size(), own) == 0 && path.size() >= fd_directory.size() &&
         path.compare(path.size() - fd_directory.size(), fd_directory.size(), fd_directory) == 0;
}

// The run's descriptor that the name leads to through a link of its descriptor directory
// (/dev/stdin, /dev/fd/N, /proc/self/fd/N); -1 when it leads through none.
int descriptor_named_by(std::string name) {
  for (int followed = 0; followed <= max_links_followed && is_link(name); ++followed) {
    const std::string directory = directory_part(name);
    if (is_own_descriptor_directory(directory))
      return descriptor_number(name.c_str() + directory.size());
    name = link_destination(name);
  }
  return -1;
}

// Makes sure of room, on the disk and within the file size limit, for `size` bytes from
// `offset` on, before any byte of the file is touched; false, with errno set, where there is
// none. The file's length stays as it is. A file system that cannot reserve room is written
// without.
bool reserve_room(int fd, off_t offset, std::size_t size) {
  const off_t end = offset + static_cast<off_t>(size);
  // Room reserved beyond the file's end is not held against the limit.
  rlimit file_size = {};
  if (getrlimit(RLIMIT_FSIZE, &file_size) == 0 && file_size.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(end) > file_size.rlim_cur) {
    errno = EFBIG;
    return false;
  }
  if (size == 0)
    return true;
  while (fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, static_cast<off_t>(size)) != 0) {
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
      return false;
    if (errno != EINTR)
      return true;
  }
  return true;
}

// Room reserved beyond the file's end and left unused goes back to the file system.
void release_unused_room(int fd) {
  struct stat status = {};
  if (fstat(fd, &status) == 0)
    if (ftruncate(fd, status.st_size) != 0) {
      // The file keeps the blocks: its bytes are as they were.
    }
}

// Said once when another program writes the file, for the wait may be long and the run
// would seem to hang.
constexpr const char* waiting_for_turn =
    "wvunek: waiting for another program writing the report %s to finish\n";

// Runs that write the same file in place take turns, each writing its whole page alone. A
// file system without locks is written unlocked.
void take_turn(int fd, const std::string& name) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0)
    return;
  if (errno == EWOULDBLOCK)
    std::fprintf(stderr, waiting_for_turn, name.c_str());
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// The data on the disk before the name leads to them, so that a crash of the machine leaves
// the earlier file or the new one whole. A file that cannot be synced (a device) is written.
bool synced(int fd) { return fsync(fd) == 0 || errno == EINVAL; }

// Writes the bytes and closes the descriptor; false, with errno of the first failure, when
// either failed.
bool write_and_close(int fd, const char* bytes, std::size_t size) {
  const bool written = write_all(fd, bytes, size) && synced(fd);
  const int error = errno;
  // A file system that writes late (NFS) reports its failure at the close.
  const bool closed = close(fd) == 0;
  if (!written)
    errno = error;
  return written && closed;
}

// A file to write the page over, opened without cutting it, or made when the name is free.
int open_in_place(const std::string& path, bool& created) {
  created = false;
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0 || errno != ENOENT)
    return fd;
  created = true;
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
              new_file_permissions);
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

bool names_a_file_the_run_only_reads(const std::string& name) {
  const int fd = descriptor_named_by(name);
  const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
}

report_file::~report_file() {
  if (way_ == way::opened && fd_ >= 0)
    close(fd_);
  std::free(page_);
}

bool report_file::failed() {
  error_ = errno != 0 ? errno : EIO;
  return false;
}

void report_file::page_failed() { failed(); }

bool report_file::choose(const std::string& name) {
  name_ = name;
  struct stat status = {};
  if (stat(name.c_str(), &status) != 0) {
    if (errno != ENOENT)
      return failed();
    way_ = way::replaced;
    target_ = link_target(name);
    return (!target_.empty() && directory_admits_new_file(target_)) || failed();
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
    return fd_ >= 0 || failed();
  }
  way_ = way::replaced;
  had_earlier_ = true;
  earlier_ = status;
  target_ = link_target(name);
  // A file that may not be written is not replaced either, though its directory may allow it.
  return (!target_.empty() && faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) == 0) ||
         failed();
}

FILE* report_file::page_stream() {
  FILE* stream = open_memstream(&page_, &page_size_);
  if (!stream)
    failed();
  return stream;
}

bool report_file::deliver() {
  if (!page_) {
    error_ = EINVAL;
    return false;
  }
  const ending_signals_guard guard;
  switch (way_) {
    case way::through_descriptor:
      return write_through_descriptor();
    case way::opened: {
      const int fd = fd_;
      fd_ = -1;
      return write_and_close(fd, page_, page_size_) || failed();
    }
    case way::replaced: {
      const replacement outcome = replace();
      return outcome == replacement::done ||
             (outcome == replacement::not_possible && write_in_place());
    }
    case way::undecided:
      break;
  }
  error_ = EINVAL;
  return false;
}

report_file::replacement report_file::replace() {
  const int fd = create_temporary(
      target_, had_earlier_ ? private_permissions : new_file_permissions);
  if (fd < 0)
    return replacement_failed();
  if (had_earlier_)
    keep_access_of(fd, earlier_);
  // No room for the temporary leaves none for the file either.
  if (write_and_close(fd, page_, page_size_) && rename(temporary_path, target_.c_str()) == 0) {
    temporary_may_exist = false;
    return replacement::done;
  }
  const replacement outcome = replacement_failed();
  remove_temporary();
  return outcome;
}

report_file::replacement report_file::replacement_failed() {
  if (cannot_be_replaced(errno))
    return replacement::not_possible;
  failed();
  return replacement::failed;
}

// Where no temporary can take the file's place, the whole page is written over the file
// itself once it is complete, with room for it made sure of first: a write that fails for
// lack of room leaves the earlier file as it was.
bool report_file::write_in_place() {
  bool created = false;
  const int fd = open_in_place(target_, created);
  if (fd < 0)
    return failed();
  take_turn(fd, name_);
  const held_signals hold;
  const bool whole = reserve_room(fd, 0, page_size_) && write_all(fd, page_, page_size_) &&
                     ftruncate(fd, static_cast<off_t>(page_size_)) == 0 && synced(fd);
  if (!whole) {
    failed();
    release_unused_room(fd);
    if (created)
      unlink(target_.c_str());
  }
  // The lock ends with the close.
  if (close(fd) != 0 && whole)
    return failed();
  return whole;
}

// What the run has logged comes before the page, where the log is that file. A regular file
// gets the page whole, or, where there is no room for it, nothing of it.
bool report_file::write_through_descriptor() {
  std::fflush(nullptr);
  struct stat file = {};
  if (fstat(fd_, &file) != 0 || !S_ISREG(file.st_mode))
    return write_all(fd_, page_, page_size_) || failed();
  const held_signals hold;
  const int flags = fcntl(fd_, F_GETFL);
  const off_t at = flags >= 0 && (flags & O_APPEND) ? file.st_size : lseek(fd_, 0, SEEK_CUR);
  const bool whole = (at < 0 || reserve_room(fd_, at, page_size_)) &&
                     write_all(fd_, page_, page_size_) && synced(fd_);
  if (!whole) {
    failed();
    release_unused_room(fd_);
  }
  return whole;
}
