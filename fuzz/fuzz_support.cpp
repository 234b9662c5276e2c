#include "fuzz_support.h"

#include <fcntl.h>     // for open
#include <sys/stat.h>  // for mkdir
#include <unistd.h>    // for dup2, getpid

#include <cstdio>   // for fflush
#include <cstdlib>  // for abort, getenv, setenv
#include <fstream>

namespace {

// A directory name of this process under TMPDIR, which the run script sets to its scratch.
std::string process_path(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/wvunek_fuzz_" + std::to_string(getpid()) + name;
}

}  // namespace

void silence_standard_output() {
  std::fflush(stdout);
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd < 0 || dup2(null_fd, 1) < 0)
    std::abort();
  close(null_fd);
}

void write_bytes(const std::string& path, const uint8_t* data, std::size_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!file)
    std::abort();
}

std::string write_scratch_file(const char* name, const uint8_t* data, std::size_t size) {
  std::string path = process_path(std::string("_") + name);
  write_bytes(path, data, size);
  return path;
}

std::string make_installation_root() {
  std::string root = process_path("");
  mkdir(root.c_str(), 0755);
  mkdir((root + "/data").c_str(), 0755);
  if (setenv("WVUNEK", root.c_str(), 1) != 0)
    std::abort();
  return root;
}
