// Preloaded into a run by the tests, to disturb the first reading of values by libccp4:
// - WVUNEK_TEST_REWRITE names a file that is then rewritten in place with the bytes of the
//   file named by WVUNEK_TEST_REWRITE_WITH, as a file cut short or rewritten while it is
//   read would be;
// - WVUNEK_TEST_END_READ set to a number n, the descriptor read from ends after n reads of
//   values, as on a failing disk, while the file stays as it is;
// - WVUNEK_TEST_FORK_ENOMEM set, fork fails as where the system has no memory to commit for
//   a copy of the process;
// - WVUNEK_TEST_CCP4_MALLOC_FAILS set, every allocation that libccp4 checks itself asks for
//   more than there can be, so that its check fails as where no memory is left.
#include <dlfcn.h>   // for dlsym, RTLD_NEXT
#include <fcntl.h>   // for open
#include <unistd.h>  // for dup2, close

#include <cerrno>
#include <cstdint>  // for SIZE_MAX
#include <cstdlib>  // for getenv, atol
#include <fstream>

#include <ccp4/library_file.h>  // for CCP4File

namespace {

void rewrite_file(const char* target, const char* source) {
  std::ifstream in(source, std::ios::binary);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}

// Reads past what the stream has buffered find nothing more.
void end_reading(const CCP4::CCP4File* file) {
  const int empty = open("/dev/null", O_RDONLY);
  dup2(empty, file->stream ? fileno(file->stream) : file->fd);
  close(empty);
}

void disturb(const CCP4::CCP4File* file) {
  static long reads = 0;
  const char* target = std::getenv("WVUNEK_TEST_REWRITE");
  const char* source = std::getenv("WVUNEK_TEST_REWRITE_WITH");
  const char* end_after = std::getenv("WVUNEK_TEST_END_READ");
  if (reads == 0 && target && source)
    rewrite_file(target, source);
  if (end_after && reads == std::atol(end_after))
    end_reading(file);
  ++reads;
}

}  // namespace

extern "C" int ccp4_file_readfloat(CCP4::CCP4File* file, uint8* buffer, size_t items) {
  using readfloat = int (*)(CCP4::CCP4File*, uint8*, size_t);
  static const auto real = reinterpret_cast<readfloat>(dlsym(RTLD_NEXT, "ccp4_file_readfloat"));
  disturb(file);
  return real(file, buffer, items);
}

extern "C" pid_t fork() {
  using fork_fn = pid_t (*)();
  static const auto real = reinterpret_cast<fork_fn>(dlsym(RTLD_NEXT, "fork"));
  if (std::getenv("WVUNEK_TEST_FORK_ENOMEM")) {
    errno = ENOMEM;
    return -1;
  }
  return real();
}

extern "C" void* ccp4_utils_malloc(size_t size) {
  using malloc_fn = void* (*)(size_t);
  static const auto real = reinterpret_cast<malloc_fn>(dlsym(RTLD_NEXT, "ccp4_utils_malloc"));
  return real(std::getenv("WVUNEK_TEST_CCP4_MALLOC_FAILS") ? SIZE_MAX / 2 : size);
}
