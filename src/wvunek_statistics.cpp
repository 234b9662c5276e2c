// PLACEHOLDER until the statistics step lands.
#include "wvunek_funcs.h"

vunek_scores::vunek_scores(vunek_dataset* dataset)
    : _shell_resolution(3.4f),
      _hwhm_R(0.09f),
      _hwhm_zs(0.02f),
      local_error_(nullptr),
      input_vunek_dataset(dataset),
      hkldata_esige_originalspg(nullptr),
      hkldata_esige_p1(nullptr),
      hkls_p1(nullptr) {}

vunek_scores::~vunek_scores() {}

Vunek_Error* vunek_scores::calculate_all_averages() {
  return new Vunek_Error(vunek_text::normal_termination, 0);
}
