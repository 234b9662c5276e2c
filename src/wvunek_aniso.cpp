// Correction of F and sigF for the anisotropic fall-off of the diffraction.
//
// The fall-off is fitted on the P1 expansion in three cycles: a spline of the mean
// intensity against resolution, then a log-Gaussian quadratic form fitted to
// ln(mean curve^2) - ln(F^2). Both fits are linear least squares, so Clipper's
// ResolutionFn reaches them in one Newton step from any start.
#include "wvunek_aniso.h"

#include <cmath>      // for exp, sqrt, isnan, isfinite
#include <stdexcept>  // for runtime_error
#include <vector>

namespace {

typedef clipper::datatypes::F_sigF<float> fsigf;
typedef clipper::HKL_data<fsigf> fsigf_list;

const int correction_cycles = 3;
const int spline_params = 12;
const double spline_resolution_power = 1.0;
const double mean_amplitude_power = 2.0;  // the spline follows mean F^2
const int aniso_params = 7;               // p0, then the quadratic form p1..p6
const float nsig = 0.0f;                  // the sigma cut-off of the fit set

// Clipper's spline crashes on a list without observations and yields not-a-number
// parameters for a handful of them; refuse to go on before the data are touched.
void require_observations(const fsigf_list& data) {
  if (data.num_obs() == 0)
    throw std::runtime_error("no reflection qualifies for the anisotropy fits");
}

void require_finite(const std::vector<double>& params) {
  for (double p : params)
    if (!std::isfinite(p))
      throw std::runtime_error("the anisotropy fit gave parameters that are not finite");
}

// Copies into `fit_set` (over the P1 list) the data that may steer the fits: F >= nsig * sigF,
// which a missing value or an infinite sigF fails, and 1/d^2 outside the omitted shell.
void select_fit_set(const fsigf_list& input, float shell_min, float shell_max,
                    fsigf_list& fit_set) {
  for (clipper::HKL_info::HKL_reference_index ih = fit_set.first(); !ih.last(); ih.next()) {
    const fsigf datum = input[ih.hkl()];  // through the input's symmetry and Friedel mates
    if (!(datum.f() >= nsig * datum.sigf()))
      continue;
    float invresolsq = static_cast<float>(ih.invresolsq());
    if (!contains(shell_min, invresolsq, shell_max))
      fit_set[ih] = datum;
  }
}

// Sets `mean_curve` at every reflection of its list to the square root of a spline fit
// of the mean F^2 of `working` against resolution, with sigma 1.
void fit_mean_amplitudes(const fsigf_list& working, fsigf_list& mean_curve) {
  require_observations(working);
  const clipper::BasisFn_spline basis(working, spline_params, spline_resolution_power);
  const clipper::TargetFn_meanFnth<fsigf> target(working, mean_amplitude_power);
  const std::vector<double> start(spline_params, 1.0);
  const clipper::ResolutionFn fit(mean_curve.base_hkl_info(), basis, target, start, 0.0, false);
  require_finite(fit.params());
  for (clipper::HKL_info::HKL_reference_index ih = mean_curve.first(); !ih.last(); ih.next())
    mean_curve[ih] = fsigf(static_cast<float>(std::sqrt(fit.f(ih))), 1.0f);
}

// The parameters of ln(mean^2) - ln(observed^2) fitted with the anisotropic basis.
std::vector<double> fit_log_ratio(const clipper::BasisFn_log_aniso_gaussian& basis,
                                  const fsigf_list& observed, const fsigf_list& mean_curve,
                                  const std::vector<double>& start) {
  const clipper::TargetFn_scaleLogF1F2<fsigf, fsigf> target(observed, mean_curve);
  const clipper::ResolutionFn fit(observed.base_hkl_info(), basis, target, start, 0.0, false);
  require_finite(fit.params());
  return fit.params();
}

// Moves the isotropic part of the quadratic form into the spline of the next cycle.
void remove_trace(std::vector<double>& param) {
  const float mean_diagonal = static_cast<float>((param[1] + param[2] + param[3]) / 3.0);
  for (int i = 1; i <= 3; ++i)
    param[i] -= mean_diagonal;
}

// Makes the quadratic form positive semi-definite with a zero eigenvalue, so that the
// correction never raises an amplitude above exp(p0 / 2) nor grows with resolution.
void shift_by_smallest_eigenvalue(std::vector<double>& param) {
  clipper::Matrix<float> m(3, 3);
  m(0, 0) = param[1];
  m(1, 1) = param[2];
  m(2, 2) = param[3];
  m(0, 1) = m(1, 0) = param[4];
  m(0, 2) = m(2, 0) = param[5];
  m(1, 2) = m(2, 1) = param[6];
  const double dp = m.eigen(true)[0];
  for (int i = 1; i <= 3; ++i)
    param[i] -= dp;
  // single precision may have overflowed where the fit did not
  require_finite(param);
}

// Multiplies F and sigF of every reflection with an amplitude by exp(f(h) / 2). An
// infinite sigF makes Clipper call the datum missing, yet its F is real and is scaled.
void scale_amplitudes(const clipper::BasisFn_log_aniso_gaussian& basis,
                      const std::vector<double>& param, const clipper::Cell& cell,
                      fsigf_list& data) {
  for (clipper::HKL_info::HKL_reference_index ih = data.first(); !ih.last(); ih.next())
    if (!std::isnan(data[ih].f()))
      data[ih].scale(std::exp(0.5 * basis.f(ih.hkl(), cell, param)));
}

}  // namespace

bool contains(float& min, float& val, float& max) { return min <= val && val <= max; }

int clipper_anisotropy_correction(fsigf_list& fs_input, float invresolsq_min,
                                  float invresolsq_max) {
  const clipper::HKL_info& hkls = fs_input.base_hkl_info();
  const clipper::HKL_info hkl1(clipper::Spacegroup(clipper::Spacegroup::P1), hkls.cell(),
                               hkls.resolution(), true);
  fsigf_list fo1(hkl1);  // the fit set, never corrected
  fsigf_list fs1(hkl1);  // the fit set as corrected by the latest cycle
  fsigf_list fc1(hkl1);  // the mean amplitude curve of the current cycle
  select_fit_set(fs_input, invresolsq_min, invresolsq_max, fo1);
  fs1 = fo1;

  const clipper::BasisFn_log_aniso_gaussian bfn;
  std::vector<double> param(aniso_params, 0.0);
  for (int cycle = 0; cycle < correction_cycles; ++cycle) {
    fit_mean_amplitudes(fs1, fc1);
    param = fit_log_ratio(bfn, fo1, fc1, param);
    remove_trace(param);
    fs1 = fo1;
    scale_amplitudes(bfn, param, hkl1.cell(), fs1);
  }
  shift_by_smallest_eigenvalue(param);
  scale_amplitudes(bfn, param, hkls.cell(), fs_input);
  return 1;
}
