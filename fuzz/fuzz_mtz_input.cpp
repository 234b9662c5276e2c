// The MTZ input step on arbitrary bytes: the structural check, libccp4, Clipper's import
// and the anisotropy correction must report every file they cannot use as a step result.
#include <cstdint>
#include <cstdio>  // for remove

#include "fuzz_support.h"
#include "wvunek_funcs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silence_standard_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string path = write_scratch_file("input.mtz", data, size);
  vunek_dataset dataset(1);
  // The run driver turns an exception of a library into the step's result; anything else
  // (a signal, an exit, a sanitizer report, a leak) is a fault.
  try {
    delete dataset.read_mtzfile(path.c_str(), "FP", "SIGFP");
  } catch (...) {
  }
  std::remove(path.c_str());
  return 0;
}
