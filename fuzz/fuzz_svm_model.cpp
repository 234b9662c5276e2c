// The output stage with an arbitrary file as the installation's DNA-mode SVM model.
#include <sys/stat.h>  // for mkdir
#include <unistd.h>    // for getpid

#include <cstdint>
#include <cstdlib>  // for abort, getenv, setenv
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "wvunek_funcs.h"

namespace {
std::string model_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silence_standard_output();
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp ? tmp : "/tmp") + "/wvunek_fuzz_" + std::to_string(getpid());
  mkdir(root.c_str(), 0755);
  mkdir((root + "/data").c_str(), 0755);
  model_path = root + "/data/vunek_model.dat";
  if (setenv("WVUNEK", root.c_str(), 1) != 0)
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::ofstream(model_path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  vunek_dataset dataset(1);
  vunek_output output(&dataset);
  try {
    delete output.create_output("");
  } catch (...) {  // the run driver's guard turns these into the step's result
  }
  return 0;
}
