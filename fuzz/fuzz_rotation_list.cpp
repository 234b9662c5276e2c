// Phaser's rotation list on arbitrary text.
#include <cstdint>
#include <sstream>
#include <vector>

#include "fuzz_support.h"
#include "wvunek_phaser.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silence_standard_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // The explicit size keeps any zero bytes of the input in the text the reader sees.
  std::istringstream rotation_list(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<float> euler_angles;
  // The parsed angles go unchecked: only a crash, hang or sanitizer report during parsing is a
  // finding.
  vunek_phaser::read_rotation_list(rotation_list, euler_angles);
  return 0;
}
