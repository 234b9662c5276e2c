// Phaser's summary file on arbitrary text.
#include <cmath>  // for nanf
#include <cstdint>
#include <sstream>

#include "fuzz_support.h"
#include "wvunek_phaser.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silence_standard_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Built with an explicit size, so zero bytes in the input reach the reader as text.
  std::istringstream summary(std::string(reinterpret_cast<const char*>(data), size));
  // The result is discarded, with NaN as the second argument; only a crash or sanitizer report
  // counts.
  vunek_phaser::read_summary_gain(summary, std::nanf(""));
  return 0;
}
