// The output stage with an arbitrary file as the installation's DNA-mode SVM model.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "wvunek_funcs.h"

namespace {
std::string model_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silence_standard_output();
  model_path = make_installation_root() + "/data/vunek_model.dat";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  write_bytes(model_path, data, size);
  vunek_dataset dataset(1);
  vunek_output output(&dataset);
  try {
    delete output.create_output("");
  } catch (...) {  // the run driver's guard turns these into the step's result
  }
  return 0;
}
