// Correction of F and sigF for the anisotropic fall-off of the diffraction.
//
// The fall-off is fitted on the P1 expansion in three cycles: a spline of the mean
// intensity against resolution, then a log-Gaussian quadratic form fitted to
// ln(mean curve^2) - ln(F^2). Both fits are linear least squares, solved by one Newton
// step from the starting parameters as Clipper's ResolutionFn solves them. The normal
// equations are summed here over the symmetry mates of the input's own reflections,
// generated as they are needed, so the P1 list and its three data lists are never built:
// they would take four times the memory of the data and most of the run time.
#include "wvunek_aniso.h"

#include <cmath>      // for exp, log, sqrt, isnan, isfinite
#include <stdexcept>  // for runtime_error
#include <vector>

namespace {

typedef clipper::datatypes::F_sigF<float> fsigf;
typedef clipper::HKL_data<fsigf> fsigf_list;

const int correction_cycles = 3;
const int spline_params = 12;
const int ordinal_ranges = 1000;           // the histogram of Clipper's resolution ordinal
const int aniso_params = 7;                // p0, then the quadratic form p1..p6
const float nsig = 0.0f;                   // the sigma cut-off of the fit set
const double smallest_log_amplitude = 1e-6;  // the log-ratio target ignores smaller F

void require_finite(const std::vector<double>& params) {
  for (double p : params)
    if (!std::isfinite(p))
      throw std::runtime_error("the anisotropy fit gave parameters that are not finite");
}

// Clipper's fits count the origin, the one reflection of a P1 list that is its own Friedel
// mate, as half a reflection.
double fit_weight(const clipper::HKL& hkl) { return hkl == clipper::HKL(0, 0, 0) ? 0.5 : 1.0; }

// The reflections of the P1 list equivalent to one reflection of the input's asymmetric
// unit: one of each Friedel pair, as the P1 list holds them. Either index of a pair would
// do, for its mate has the same data, resolution and quadratic monomials.
class p1_equivalents {
public:
  explicit p1_equivalents(const clipper::Spacegroup& spacegroup) {
    const clipper::Grid any_grid(24, 24, 24);  // scales translations only, unused here
    for (int k = 0; k < spacegroup.num_primops(); ++k)
      rotations_.push_back(clipper::Isymop(spacegroup.symop(k), any_grid));
    images_.resize(rotations_.size());
  }

  // The equivalents of `hkl`, valid until the next call.
  const std::vector<clipper::HKL>& of(const clipper::HKL& hkl) {
    images_.resize(rotations_.size());
    int stabilisers = 0;  // operators that map hkl onto itself or its Friedel mate
    for (std::size_t k = 0; k < rotations_.size(); ++k) {
      images_[k] = hkl.transform(rotations_[k]);
      if (same_pair(images_[k], hkl))
        ++stabilisers;
    }
    // Only then do two operators give the same pair; such reflections lie on symmetry
    // axes or planes and are few.
    if (stabilisers > 1)
      remove_repeated_pairs();
    return images_;
  }

private:
  static bool same_pair(const clipper::HKL& a, const clipper::HKL& b) {
    return a == b || a == -b;
  }

  void remove_repeated_pairs() {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < images_.size(); ++k) {
      bool seen = false;
      for (std::size_t j = 0; j < kept && !seen; ++j)
        seen = same_pair(images_[j], images_[k]);
      if (!seen)
        images_[kept++] = images_[k];
    }
    images_.resize(kept);
  }

  std::vector<clipper::Isymop> rotations_;
  std::vector<clipper::HKL> images_;
};

// The fit set on the P1 expansion, kept as its input reflections: the P1 reflections
// within the resolution limit whose input datum has F >= nsig * sigF (which a missing value
// or an infinite sigF fails) and whose 1/d^2, as the P1 list stores it in single
// precision, lies outside the omitted shell. Each input reflection stands for its
// `multiplicity` mates of the set; the mates themselves are generated when needed.
//
// The mates share their datum and, but for the last bit, their 1/d^2, so the mean curve
// takes one value over them.
class p1_fit_set {
public:
  p1_fit_set(const fsigf_list& input, float shell_min, float shell_max)
      : input_(input),
        cell_(input.base_cell()),
        limit_(input.base_hkl_info().resolution().invresolsq_limit()),
        shell_min_(shell_min),
        shell_max_(shell_max),
        equivalents_(input.base_hkl_info().spacegroup()),
        multiplicity_(input.base_hkl_info().num_reflections(), 0) {
    for (clipper::HKL_info::HKL_reference_index ih = input_.first(); !ih.last(); ih.next()) {
      const fsigf& datum = input_[ih];
      // Clipper's fits also pass over an infinite F, which it calls missing
      if (!(datum.f() >= nsig * datum.sigf()) || datum.missing())
        continue;
      int count = 0;
      for_each_mate(ih.hkl(), [&](const clipper::HKL&, double s) {
        range_.include(s);
        ++count;
      });
      multiplicity_[ih.index()] = static_cast<unsigned char>(count);
      size_ += count;
    }
  }

  const clipper::Cell& cell() const { return cell_; }
  long size() const { return size_; }
  const clipper::Range<clipper::ftype>& invresolsq_range() const { return range_; }

  // visit(datum, hkl, invresolsq, multiplicity) for every input reflection with mates in
  // the set.
  template <class Visit> void for_each(Visit visit) const {
    for (clipper::HKL_info::HKL_reference_index ih = input_.first(); !ih.last(); ih.next())
      if (const int n = multiplicity_[ih.index()])
        visit(input_[ih], ih.hkl(), ih.hkl().invresolsq(cell_), n);
  }

  // visit(mate, invresolsq) for the mates of `hkl` in the set.
  template <class Visit> void for_each_mate(const clipper::HKL& hkl, Visit visit) {
    for (const clipper::HKL& mate : equivalents_.of(hkl)) {
      const double s = mate.invresolsq(cell_);
      if (!(s < limit_))  // the limit of a generated reflection list
        continue;
      float stored = static_cast<float>(s);
      if (!contains(shell_min_, stored, shell_max_))
        visit(mate, s);
    }
  }

  // visit(mate) for the mates of a reflection with `multiplicity` mates in the set; when
  // all its equivalents belong to the set, as nearly all do, without testing each.
  template <class Visit>
  void for_each_member(const clipper::HKL& hkl, int multiplicity, Visit visit) {
    const std::vector<clipper::HKL>& mates = equivalents_.of(hkl);
    if (static_cast<int>(mates.size()) == multiplicity) {
      for (const clipper::HKL& mate : mates)
        visit(mate);
      return;
    }
    for_each_mate(hkl, [&](const clipper::HKL& mate, double) { visit(mate); });
  }

private:
  const fsigf_list& input_;
  const clipper::Cell cell_;
  const double limit_;
  float shell_min_, shell_max_;
  p1_equivalents equivalents_;
  std::vector<unsigned char> multiplicity_;  // by index of the input list; at most 48
  clipper::Range<clipper::ftype> range_;
  long size_ = 0;
};

// The quadratic B-spline over Clipper's resolution ordinal that BasisFn_spline fits,
// with the ordinal built from the 1/d^2 of the fit set (resolution power 1).
class resolution_spline {
public:
  // Counted by the mates' own 1/d^2: in a cell of right angles they differ from one another
  // in the last bit, and many reflections share a 1/d^2 that may lie on a bin edge.
  explicit resolution_spline(p1_fit_set& reflections) {
    ordinal_.init(reflections.invresolsq_range(), ordinal_ranges);
    reflections.for_each([&](const fsigf&, const clipper::HKL& hkl, double, int) {
      reflections.for_each_mate(hkl, [&](const clipper::HKL&, double s) { ordinal_.accumulate(s); });
    });
    ordinal_.prep_ordinal();
  }

  // The three basis functions that are not zero at 1/d^2 = s; the outermost ones fold
  // onto the first and last parameter.
  struct weights {
    int first;  // index of w[0]; w[1] and w[2] follow
    double w[3];
  };

  weights at(double s) const {
    const double u = spline_params * ordinal_.ordinal(s);
    const int i = clipper::Util::intf(u);
    const double t = u - i;
    weights b{i - 1, {0.5 * (1 - t) * (1 - t), 0.5 + t * (1 - t), 0.5 * t * t}};
    if (b.first < 0) {
      b = weights{0, {b.w[0] + b.w[1], b.w[2], 0}};
    } else if (b.first + 2 > spline_params - 1) {
      if (b.first + 1 > spline_params - 1)
        b = weights{spline_params - 3, {0, 0, b.w[0] + b.w[1] + b.w[2]}};
      else
        b = weights{spline_params - 3, {0, b.w[0], b.w[1] + b.w[2]}};
    }
    return b;
  }

  static double value(const weights& b, const std::vector<double>& params) {
    return params[b.first] * b.w[0] + params[b.first + 1] * b.w[1] +
           params[b.first + 2] * b.w[2];
  }

private:
  clipper::Generic_ordinal ordinal_;
};

// The normal equations of a least-squares fit of N parameters, summed as ResolutionFn
// sums them for a quadratic target: gradient and curvature of sum (f(h) - target)^2 at
// the start. Only the upper triangle is summed, in fixed-size arrays, for speed.
template <int N> class normal_equations {
public:
  // Adds `weight` reflections whose basis derivatives are df[0..count), for the parameters
  // from `first` on, and whose residual at the start is `d`.
  void add(const double* df, int count, int first, double d, double weight) {
    add_gradient(df, count, first, weight * d);
    add_curvature(df, count, first, weight);
  }
  void add_gradient(const double* df, int count, int first, double weighted_d) {
    for (int j = 0; j < count; ++j)
      gradient_[first + j] += 2.0 * weighted_d * df[j];
  }
  void add_curvature(const double* df, int count, int first, double weight) {
    for (int j = 0; j < count; ++j)
      for (int k = j; k < count; ++k)
        curvature_[first + j][first + k] += 2.0 * weight * df[j] * df[k];
  }

  // The parameters one Newton step from `start`.
  std::vector<double> solve(const std::vector<double>& start) const {
    clipper::Matrix<double> curvature(N, N);
    for (int j = 0; j < N; ++j)
      for (int k = j; k < N; ++k)
        curvature(j, k) = curvature(k, j) = curvature_[j][k];
    const std::vector<double> step =
        curvature.solve(std::vector<double>(gradient_, gradient_ + N));
    std::vector<double> params = start;
    for (int i = 0; i < N; ++i)
      params[i] -= step[i];
    require_finite(params);
    return params;
  }

private:
  double gradient_[N] = {};
  double curvature_[N][N] = {};
};

// The anisotropic basis: f(h) = p0 - (p1 x^2 + p2 y^2 + p3 z^2 + 2 p4 xy + 2 p5 xz + 2 p6 yz)
// in orthogonal reciprocal coordinates; `df` receives its derivatives.
void aniso_derivatives(const clipper::HKL& hkl, const clipper::Cell& cell, double* df) {
  const clipper::Coord_reci_orth s = hkl.coord_reci_orth(cell);
  const double x = s.xs(), y = s.ys(), z = s.zs();
  df[0] = 1.0;
  df[1] = -x * x;
  df[2] = -y * y;
  df[3] = -z * z;
  df[4] = -2.0 * x * y;
  df[5] = -2.0 * x * z;
  df[6] = -2.0 * y * z;
}

double aniso_function(const clipper::HKL& hkl, const clipper::Cell& cell,
                      const std::vector<double>& p) {
  double df[aniso_params];
  aniso_derivatives(hkl, cell, df);
  double f = 0;
  for (int i = 0; i < aniso_params; ++i)
    f += p[i] * df[i];
  return f;
}

// The spline of the mean F^2 against resolution, fitted to the fit set as corrected by
// `param` (none in the first cycle).
std::vector<double> fit_mean_intensity(p1_fit_set& reflections,
                                       const resolution_spline& spline,
                                       const std::vector<double>& param, bool corrected) {
  const std::vector<double> start(spline_params, 1.0);
  normal_equations<spline_params> fit;
  reflections.for_each([&](const fsigf& datum, const clipper::HKL& hkl, double s, int n) {
    const resolution_spline::weights b = spline.at(s);
    const double start_value = resolution_spline::value(b, start);
    if (!corrected) {
      const double intensity = static_cast<double>(datum.f()) * datum.f();
      fit.add(b.w, 3, b.first, start_value - intensity, n * fit_weight(hkl));
      return;
    }
    // The fitted form follows the point group only up to the few reflections at the
    // resolution limit that some mates lack, so each mate is corrected on its own.
    // The mates share the spline's weights: their residuals add up before the sums.
    double weight = 0, weighted_intensity = 0;
    reflections.for_each_member(hkl, n, [&](const clipper::HKL& mate) {
      // as the scaled float amplitude of a data list
      const float f = static_cast<float>(
          datum.f() * std::exp(0.5 * aniso_function(mate, reflections.cell(), param)));
      weight += fit_weight(mate);
      weighted_intensity += fit_weight(mate) * (static_cast<double>(f) * f);
    });
    fit.add_gradient(b.w, 3, b.first, weight * start_value - weighted_intensity);
    fit.add_curvature(b.w, 3, b.first, weight);
  });
  return fit.solve(start);
}

// The anisotropic fit: its curvature depends on the mates' positions alone, and is summed
// once over the reflections that the log ratio can use; the mean curve of a cycle takes
// out the few where it has no positive amplitude.
class log_ratio_fit {
public:
  explicit log_ratio_fit(p1_fit_set& reflections) : reflections_(reflections) {
    reflections.for_each([&](const fsigf& datum, const clipper::HKL& hkl, double, int n) {
      if (datum.f() > smallest_log_amplitude)
        add_mates_curvature(positions_, hkl, n, 1.0);
    });
  }

  // The parameters of ln(mean^2) - ln(observed^2), from the start `param`.
  std::vector<double> fit(const resolution_spline& spline, const std::vector<double>& mean_params,
                          const std::vector<double>& param) {
    normal_equations<aniso_params> fit = positions_;
    reflections_.for_each([&](const fsigf& datum, const clipper::HKL& hkl, double s, int n) {
      if (!(datum.f() > smallest_log_amplitude))
        return;
      // the mean curve as an amplitude list holds it: a negative fit has no amplitude
      const float mean = static_cast<float>(std::sqrt(resolution_spline::value(spline.at(s), mean_params)));
      if (!std::isfinite(mean) || !(mean > smallest_log_amplitude)) {
        add_mates_curvature(fit, hkl, n, -1.0);
        return;
      }
      // F^2 of a float is exact in double, as Clipper's pow(F, 2) gives it
      const double observed = datum.f(), fitted = mean;
      const double log_ratio = std::log(observed * observed) - std::log(fitted * fitted);
      double df[aniso_params];
      reflections_.for_each_member(hkl, n, [&](const clipper::HKL& mate) {
        aniso_derivatives(mate, reflections_.cell(), df);
        double f = 0;
        for (int i = 0; i < aniso_params; ++i)
          f += param[i] * df[i];
        fit.add_gradient(df, aniso_params, 0, (f + log_ratio) * fit_weight(mate));
      });
    });
    return fit.solve(param);
  }

private:
  void add_mates_curvature(normal_equations<aniso_params>& fit, const clipper::HKL& hkl,
                           int multiplicity, double weight) {
    double df[aniso_params];
    reflections_.for_each_member(hkl, multiplicity, [&](const clipper::HKL& mate) {
      aniso_derivatives(mate, reflections_.cell(), df);
      fit.add_curvature(df, aniso_params, 0, weight * fit_weight(mate));
    });
  }

  p1_fit_set& reflections_;
  normal_equations<aniso_params> positions_;
};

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
void scale_amplitudes(const std::vector<double>& param, fsigf_list& data) {
  const clipper::BasisFn_log_aniso_gaussian basis;
  const clipper::Cell& cell = data.base_cell();
  for (clipper::HKL_info::HKL_reference_index ih = data.first(); !ih.last(); ih.next())
    if (!std::isnan(data[ih].f()))
      data[ih].scale(std::exp(0.5 * basis.f(ih.hkl(), cell, param)));
}

}  // namespace

bool contains(float& min, float& val, float& max) { return min <= val && val <= max; }

int clipper_anisotropy_correction(fsigf_list& fs_input, float invresolsq_min,
                                  float invresolsq_max) {
  p1_fit_set reflections(fs_input, invresolsq_min, invresolsq_max);
  // Clipper's spline crashes on a list without observations; refuse before the data are
  // touched.
  if (reflections.size() == 0)
    throw std::runtime_error("no reflection qualifies for the anisotropy fits");
  const resolution_spline spline(reflections);
  log_ratio_fit log_ratio(reflections);

  std::vector<double> param(aniso_params, 0.0);
  for (int cycle = 0; cycle < correction_cycles; ++cycle) {
    const std::vector<double> mean_params =
        fit_mean_intensity(reflections, spline, param, cycle > 0);
    param = log_ratio.fit(spline, mean_params, param);
    remove_trace(param);
  }
  shift_by_smallest_eigenvalue(param);
  scale_amplitudes(param, fs_input);
  return 1;
}
