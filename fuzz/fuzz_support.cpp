#include "fuzz_support.h"

#include <fcntl.h>   // for open
#include <unistd.h>  // for dup2, getpid

#include <cstdio>  // for fflush
#include <cstdlib>  // for abort, getenv
#include <fstream>

void silence_standard_output() {
  std::fflush(stdout);
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd < 0 || dup2(null_fd, 1) < 0)
    std::abort();
  close(null_fd);
}

std::string write_scratch_file(const char* name, const uint8_t* data, std::size_t size) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir ? dir : "/tmp") + "/wvunek_fuzz_" + std::to_string(getpid()) +
                     "_" + name;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!file)
    std::abort();
  return path;
}
