// The output stage with an arbitrary file as the installation's DNA-mode SVM model.
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "training_ranges_file.h"
#include "wvunek_funcs.h"

namespace {
std::string model_path;

// The ranges guard reads the data's resolution limit: a coarse list of reflections gives one.
void add_reflections(vunek_dataset& dataset) {
  clipper::HKL_info& hkls = dataset.get_hkls();
  hkls.init(clipper::Spacegroup(clipper::Spgr_descr(1)),
            clipper::Cell(clipper::Cell_descr(40, 40, 40)), clipper::Resolution(8.0), true);
  vunek_fsigf_data& data = dataset.get_hkldata_fsigf();
  data.init(hkls, hkls.cell());
  for (clipper::HKL_info::HKL_reference_index ih = hkls.first(); !ih.last(); ih.next()) {
    data[ih].f() = 10.0f;
    data[ih].sigf() = 1.0f;
  }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silence_standard_output();
  const std::string root = make_installation_root();
  model_path = root + "/data/vunek_model.dat";
  // Ranges that admit the dataset, so that every model that loads goes on to a prediction.
  std::ofstream(root + training_ranges_path) << admitting_training_ranges();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  write_bytes(model_path, data, size);
  vunek_dataset dataset(1);
  add_reflections(dataset);
  vunek_output output(&dataset);
  try {
    delete output.create_output("");
  } catch (...) {  // the run driver's guard turns these into the step's result
  }
  return 0;
}
