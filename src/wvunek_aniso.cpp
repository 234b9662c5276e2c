// PLACEHOLDER until the anisotropy correction lands.
#include "wvunek_aniso.h"

bool contains(float& min, float& val, float& max) { return min <= val && val <= max; }

int clipper_anisotropy_correction(clipper::HKL_data<clipper::datatypes::F_sigF<float> >&, float,
                                  float) {
  return 1;
}
