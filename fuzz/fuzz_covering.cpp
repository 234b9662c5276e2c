// The statistics step with an arbitrary file as the installation's covering, on a small
// generated dataset read once.
#include <cstdint>
#include <cstdlib>  // for abort
#include <string>

#include "fuzz_support.h"
#include "mtz_fixtures.h"
#include "wvunek_funcs.h"

namespace {

std::string covering_path;

vunek_dataset& dataset() {
  static vunek_dataset read_once(1);
  return read_once;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silence_standard_output();
  const std::string root = make_installation_root();
  covering_path = root + "/data/data_ico.dat";
  // A screw axis and a small cell: few reflections, and an asymmetric unit that keeps
  // only some of the directions.
  mtz_fixture fixture;
  fixture.spacegroup = "P 61 2 2";
  fixture.cell = clipper::Cell_descr(25, 25, 40, 90, 90, 120);
  fixture.resolution = 3.2;
  const std::string mtz_path = root + "/input.mtz";
  write_mtz(mtz_path, fixture, wilson_amplitudes(1));
  Vunek_Error* read = dataset().read_mtzfile(mtz_path.c_str(), "FP", "SIGFP");
  if (read->Number() != 0)
    std::abort();
  delete read;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  write_bytes(covering_path, data, size);
  vunek_scores scores(&dataset());
  try {
    delete scores.calculate_all_averages();
  } catch (...) {  // the run driver's guard turns these into the step's result
  }
  return 0;
}
