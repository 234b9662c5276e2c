// Correction of F and sigF for the anisotropic fall-off of the diffraction.
#ifndef WVUNEK_ANISO_H
#define WVUNEK_ANISO_H

#include <clipper/clipper.h>  // for HKL_data, F_sigF

// True when min <= val <= max; false when any of them is not-a-number.
bool contains(float& min, float& val, float& max);

// Corrects `fs_input` in place; reflections whose 1/d^2 lies in [invresolsq_min,
// invresolsq_max] take no part in the fits but are corrected all the same. Returns 1;
// failures of the fitting library, and data that cannot support the fits (no reflection
// qualifies, or the fitted parameters are not finite), arrive as exceptions and leave
// `fs_input` unchanged.
int clipper_anisotropy_correction(clipper::HKL_data<clipper::datatypes::F_sigF<float> >& fs_input,
                                  float invresolsq_min, float invresolsq_max);

#endif
