// The MTZ input step on arbitrary bytes: the reading child, the rebuilding of what it read
// and the anisotropy correction must report every file they cannot use as a step result.
// The child's coverage stays in the child, so the fuzzer is led by the parent's code: the
// ways a child ends, the reply, the rebuilt list and the correction of odd data.
#include <pthread.h>                          // for pthread_atfork
#include <sanitizer/common_interface_defs.h>  // for __sanitizer_set_death_callback
#include <signal.h>                           // for signal

#include <cstdint>
#include <cstdio>  // for remove

#include "fuzz_support.h"
#include "wvunek_funcs.h"

namespace {

// libccp4 may die in the reading child, which the step reports; the child must not die as
// the fuzzer, whose handlers would keep the input as a finding.
void forget_the_fuzzer() {
  __sanitizer_set_death_callback(nullptr);
  for (int fatal : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE})
    signal(fatal, SIG_DFL);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silence_standard_output();
  pthread_atfork(nullptr, nullptr, forget_the_fuzzer);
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
