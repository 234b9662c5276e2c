// Preloaded into a run by the tests, to end it with a signal while its report is written: the
// first write(2) to a file in the directory named by WVUNEK_TEST_SIGNAL_DIR (a path without
// symbolic links) sends the process the signal numbered WVUNEK_TEST_SIGNAL, once; then the
// write is made, should the run go on.
#include <dlfcn.h>   // for dlsym, RTLD_NEXT
#include <signal.h>  // for kill
#include <unistd.h>  // for getpid, readlink, write

#include <atomic>
#include <cstdio>   // for snprintf
#include <cstdlib>  // for getenv, atoi
#include <cstring>  // for strlen, strncmp, strchr

namespace {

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

}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  using write_call = ssize_t (*)(int, const void*, size_t);
  static const auto real = reinterpret_cast<write_call>(dlsym(RTLD_NEXT, "write"));
  static std::atomic<bool> sent{false};
  const char* dir = std::getenv("WVUNEK_TEST_SIGNAL_DIR");
  const char* signal_number = std::getenv("WVUNEK_TEST_SIGNAL");
  if (dir && signal_number && !sent.load() && lies_in(fd, dir) && !sent.exchange(true))
    kill(getpid(), std::atoi(signal_number));
  return real(fd, buffer, count);
}
