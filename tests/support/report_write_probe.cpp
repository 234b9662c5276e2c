// Preloaded into a run by the tests, to disturb it as it writes its report into the directory
// named by WVUNEK_TEST_REPORT_DIR (a path without symbolic links). At the first write(2) to a
// file there:
// - WVUNEK_TEST_SIGNAL=N sends the process signal N, once; then the write is made, should the
//   run go on;
// - WVUNEK_TEST_PAUSE=PATH writes half of the bytes, makes the file PATH.paused and waits for
//   PATH to exist before it returns, so that the run writes the rest only then.
// And with WVUNEK_TEST_SYNC_CHECK set, a rename(2) of a file whose data were not synced by
// fsync(2) or fdatasync(2) says so on standard error, in a line beginning "report probe:".
#include <dlfcn.h>     // for dlsym, RTLD_NEXT
#include <fcntl.h>     // for open
#include <signal.h>    // for kill
#include <sys/stat.h>  // for stat, fstat
#include <time.h>      // for nanosleep
#include <unistd.h>    // for getpid, readlink, write, close

#include <atomic>
#include <cstdio>   // for snprintf
#include <cstdlib>  // for getenv, atoi
#include <cstring>  // for strlen, strncmp, strchr

namespace {

template <typename Call> Call next_definition(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

using write_call = ssize_t (*)(int, const void*, size_t);
using sync_call = int (*)(int);
using rename_call = int (*)(const char*, const char*);

// Whether the descriptor's file lies directly in `dir`; a removed file keeps its name there,
// with " (deleted)" behind it.
bool lies_in(int fd, const char* dir) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0)
    return false;
  path[length] = '\0';
  const std::size_t dir_length = std::strlen(dir);
  return std::strncmp(path, dir, dir_length) == 0 && path[dir_length] == '/' &&
         !std::strchr(path + dir_length + 1, '/');
}

bool exists(const char* path) {
  struct stat status = {};
  return stat(path, &status) == 0;
}

void pause_until(const char* resume) {
  char paused[4096];
  std::snprintf(paused, sizeof paused, "%s.paused", resume);
  const int marker = open(paused, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (marker >= 0)
    close(marker);
  const timespec poll_interval = {0, 10 * 1000 * 1000};
  while (!exists(resume))
    nanosleep(&poll_interval, nullptr);
}

// The files synced so far, by inode.
constexpr int max_synced = 64;
ino_t synced_inodes[max_synced];
std::atomic<int> synced_count{0};

void note_synced(int fd) {
  struct stat status = {};
  const int at = synced_count.load();
  if (at < max_synced && fstat(fd, &status) == 0) {
    synced_inodes[at] = status.st_ino;
    synced_count = at + 1;
  }
}

bool was_synced(const char* path) {
  struct stat status = {};
  if (stat(path, &status) != 0)
    return true;
  for (int i = 0; i < synced_count.load(); ++i)
    if (synced_inodes[i] == status.st_ino)
      return true;
  return false;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  static const auto real = next_definition<write_call>("write");
  static std::atomic<bool> done{false};
  const char* dir = std::getenv("WVUNEK_TEST_REPORT_DIR");
  if (!dir || done.load() || !lies_in(fd, dir) || done.exchange(true))
    return real(fd, buffer, count);
  if (const char* signal_number = std::getenv("WVUNEK_TEST_SIGNAL"))
    kill(getpid(), std::atoi(signal_number));
  if (const char* resume = std::getenv("WVUNEK_TEST_PAUSE")) {
    const ssize_t written = real(fd, buffer, count / 2);
    pause_until(resume);
    return written;
  }
  return real(fd, buffer, count);
}

extern "C" int fsync(int fd) {
  static const auto real = next_definition<sync_call>("fsync");
  note_synced(fd);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = next_definition<sync_call>("fdatasync");
  note_synced(fd);
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real = next_definition<rename_call>("rename");
  if (std::getenv("WVUNEK_TEST_SYNC_CHECK") && !was_synced(from)) {
    static const char complaint[] = "report probe: renamed before its data were synced\n";
    next_definition<write_call>("write")(2, complaint, sizeof complaint - 1);
  }
  return real(from, to);
}
