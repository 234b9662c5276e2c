// A classification map drawing an arbitrary file as a probability region and as a curve.
#include <cstdint>
#include <cstdio>   // for fopen, remove
#include <cstdlib>  // for abort

#include "fuzz_support.h"
#include "wvunek_funcs.h"

namespace {
FILE* page = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  page = std::fopen("/dev/null", "w");
  if (!page)
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string path = write_scratch_file("path.dat", data, size);
  // The data window of the report's first map: the models' unit square in data units.
  vunek_output::ps_graph map(page, 0.0f, 0.04f, 0.0f, 10.0f, 60, 440, 230, 200, 1);
  map.draw_filledpath(path.c_str(), 0.785f, 0.625f, 0.625f);
  map.draw_path(path.c_str(), 1.0f);
  std::remove(path.c_str());
  return 0;
}
