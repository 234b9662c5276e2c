// Correction of F and sigF for the anisotropic fall-off of the diffraction.
//
// The fall-off is fitted on the P1 expansion in three cycles: a spline of the mean
// intensity against resolution, then a log-Gaussian quadratic form fitted to
// ln(mean curve^2) - ln(F^2). Both fits are linear least squares, solved by one Newton
// step from the starting parameters as Clipper's ResolutionFn solves them. The normal
// equations are summed here over the input's own reflections, so the P1 list and its three
// data lists are never built: they would take four times the memory of the data and most
// of the run time. The point group acts linearly on the quadratic terms of the fits, so a
// reflection whose equivalents all belong to the fit set adds its whole orbit at once;
// only the few whose mates' 1/d^2, which differ from its own by rounding, lie too close to
// an edge that decides membership or a histogram bin visit their mates one by one.
#include "wvunek_aniso.h"

#include <algorithm>  // for min, max
#include <array>      // for array
#include <cmath>      // for exp, log, sqrt, isnan, isfinite, fabs, nearbyint
#include <stdexcept>  // for runtime_error
#include <vector>

#include "wvunek_parallel.h"  // for run_chunks, sum_in_chunks, chunking

namespace {

typedef clipper::datatypes::F_sigF<float> fsigf;
typedef clipper::HKL_data<fsigf> fsigf_list;

const int correction_cycles = 3;
const int spline_params = 12;
const int ordinal_ranges = 1000;           // the histogram of Clipper's resolution ordinal
const int aniso_params = 7;                // p0, then the quadratic form p1..p6
const float nsig = 0.0f;                   // the sigma cut-off of the fit set
const double smallest_log_amplitude = 1e-6;  // the log-ratio target ignores smaller F
// Mates' 1/d^2 differ from one another by a few units of the last place; within these
// distances of an edge they may fall on either side of it: relative, for an edge met in
// double precision and for one met in single precision (the omitted shell), and in bins
// of the ordinal's histogram.
const double double_edge_distance = 1e-9;
const double single_edge_distance = 1e-6;
const double bin_edge_distance = 1e-6;
// Reflections of the input list per chunk of the sums made on several threads: the
// chunks' bounds, hence the order of every sum, depend on the list alone.
const long fit_chunk_size = 16384;

void require_finite(const std::vector<double>& params) {
  for (double p : params)
    if (!std::isfinite(p))
      throw std::runtime_error("the anisotropy fit gave parameters that are not finite");
}

// Clipper's fits count the origin, the one reflection of a P1 list that is its own Friedel
// mate, as half a reflection.
double fit_weight(const clipper::HKL& hkl) { return hkl == clipper::HKL(0, 0, 0) ? 0.5 : 1.0; }

// True when s lies within `distance` (relative) of `edge`; never for a NaN edge.
bool near_edge(double s, double edge, double distance) {
  return std::fabs(s - edge) <= distance * std::fabs(edge);
}

// The reflections of the P1 list equivalent to one reflection of the input's asymmetric
// unit: one of each Friedel pair, as the P1 list holds them. Either index of a pair would
// do, for its mate has the same data, resolution and quadratic monomials.
class p1_equivalents {
public:
  explicit p1_equivalents(const clipper::Spacegroup& spacegroup) {
    const clipper::Grid any_grid(24, 24, 24);  // scales translations only, unused here
    for (int k = 0; k < spacegroup.num_primops(); ++k)
      rotations_.push_back(clipper::Isymop(spacegroup.symop(k), any_grid));
  }

  const std::vector<clipper::Isymop>& rotations() const { return rotations_; }

  // The equivalents of `hkl`, valid until the next call on the same thread: the fits visit
  // mates on several threads, each with a list of its own.
  const std::vector<clipper::HKL>& of(const clipper::HKL& hkl) const {
    thread_local std::vector<clipper::HKL> images;
    images.resize(rotations_.size());
    int stabilisers = 0;  // operators that map hkl onto itself or its Friedel mate
    for (std::size_t k = 0; k < rotations_.size(); ++k) {
      images[k] = hkl.transform(rotations_[k]);
      if (same_pair(images[k], hkl))
        ++stabilisers;
    }
    // Only then do two operators give the same pair; such reflections lie on symmetry
    // axes or planes and are few.
    if (stabilisers > 1)
      remove_repeated_pairs(images);
    return images;
  }

private:
  static bool same_pair(const clipper::HKL& a, const clipper::HKL& b) {
    return a == b || a == -b;
  }

  static void remove_repeated_pairs(std::vector<clipper::HKL>& images) {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < images.size(); ++k) {
      bool seen = false;
      for (std::size_t j = 0; j < kept && !seen; ++j)
        seen = same_pair(images[j], images[k]);
      if (!seen)
        images[kept++] = images[k];
    }
    images.resize(kept);
  }

  std::vector<clipper::Isymop> rotations_;
};

// One input reflection of the fit set as the fits see it.
struct fit_member {
  long index;  // in the input list
  const fsigf& datum;
  clipper::HKL hkl;
  int multiplicity;   // its mates in the set
  bool whole_orbit;   // all its equivalents belong to the set, and none lies near an edge
};

// The fit set on the P1 expansion, kept as its input reflections: the P1 reflections
// within the resolution limit whose input datum has F >= nsig * sigF (which a missing value
// or an infinite sigF fails) and whose 1/d^2, as the P1 list stores it in single
// precision, lies outside the omitted shell. Each input reflection stands for its
// mates in the set; the mates themselves are generated when needed.
class p1_fit_set {
public:
  p1_fit_set(const fsigf_list& input, float shell_min, float shell_max)
      : input_(input),
        cell_(input.base_cell()),
        limit_(input.base_hkl_info().resolution().invresolsq_limit()),
        shell_min_(shell_min),
        shell_max_(shell_max),
        equivalents_(input.base_hkl_info().spacegroup()),
        chunks_{input.base_hkl_info().num_reflections(), fit_chunk_size},
        membership_(input.base_hkl_info().num_reflections(), 0) {
    sum_in_chunks(chunks_, whole_,
                  [&](census& count, long i) { classify(static_cast<int>(i), count); });
  }

  const clipper::Cell& cell() const { return cell_; }
  const std::vector<clipper::Isymop>& rotations() const { return equivalents_.rotations(); }
  long size() const { return whole_.size; }
  const clipper::Range<clipper::ftype>& invresolsq_range() const { return whole_.range; }

  // add(sums, member) for every input reflection with mates in the set, on several
  // threads, into the sums of its chunk of the list; the chunks' sums are added to `total`
  // in chunk order, so that the result is the same whatever the threads.
  template <class Sums, class Add> void sum_into(Sums& total, Add add) const {
    sum_in_chunks(chunks_, total, [&](Sums& sums, long i) {
      visit_member(i, [&](const fit_member& m) { add(sums, m); });
    });
  }

  // visit(chunk, member) for every input reflection with mates in the set, on several
  // threads, with the chunk of the list that holds it.
  template <class Visit> void for_each_on_threads(Visit visit) const {
    run_chunks(chunks_.chunks(), [&](int c) {
      for (long i = chunks_.begin(c); i < chunks_.end(c); ++i)
        visit_member(i, [&](const fit_member& m) { visit(c, m); });
    });
  }

  int chunk_count() const { return chunks_.chunks(); }
  long input_size() const { return chunks_.count; }

  // The member's own 1/d^2; its mates' differ by rounding only.
  double invresolsq(const fit_member& m) const { return m.hkl.invresolsq(cell_); }

  // visit(mate, invresolsq) for the mates of `hkl` in the set.
  template <class Visit> void for_each_mate(const clipper::HKL& hkl, Visit visit) const {
    for (const clipper::HKL& mate : equivalents_.of(hkl)) {
      const double s = mate.invresolsq(cell_);
      if (is_member(s))
        visit(mate, s);
    }
  }

private:
  // At most 48 mates: the low bits hold their number, the high bit the whole-orbit mark.
  static const int multiplicity_bits = 0x7f;
  static const int whole_orbit_bit = 0x80;

  // What a chunk of the list adds to the set.
  struct census {
    long size = 0;
    clipper::Range<clipper::ftype> range;

    census& operator+=(const census& other) {
      size += other.size;
      if (other.range.min() <= other.range.max()) {  // an empty range has min > max
        range.include(other.range.min());
        range.include(other.range.max());
      }
      return *this;
    }
  };

  void classify(int index, census& count) {
    const fsigf& datum = input_[index];
    // Clipper's fits also pass over an infinite F, which it calls missing
    if (!(datum.f() >= nsig * datum.sigf()) || datum.missing())
      return;
    const clipper::HKL hkl = input_.base_hkl_info().hkl_of(index);
    const double s = hkl.invresolsq(cell_);
    const int bits = near_membership_edge(s) ? count_mates(hkl, count.range)
                     : is_member(s)          ? include_whole_orbit(hkl, s, count.range)
                                             : 0;
    membership_[index] = static_cast<unsigned char>(bits);
    count.size += bits & multiplicity_bits;
  }

  template <class Visit> void visit_member(long i, Visit visit) const {
    if (const int bits = membership_[i]) {
      const clipper::HKL hkl = input_.base_hkl_info().hkl_of(static_cast<int>(i));
      visit(fit_member{i, input_[static_cast<int>(i)], hkl, bits & multiplicity_bits,
                       (bits & whole_orbit_bit) != 0});
    }
  }

  bool is_member(double s) const {
    if (!(s < limit_))  // the limit of a generated reflection list
      return false;
    float min = shell_min_, stored = static_cast<float>(s), max = shell_max_;
    return !contains(min, stored, max);
  }

  bool near_membership_edge(double s) const {
    return near_edge(s, limit_, double_edge_distance) ||
           near_edge(s, shell_min_, single_edge_distance) ||
           near_edge(s, shell_max_, single_edge_distance);
  }

  int count_mates(const clipper::HKL& hkl, clipper::Range<clipper::ftype>& range) const {
    int count = 0;
    for_each_mate(hkl, [&](const clipper::HKL&, double s) {
      range.include(s);
      ++count;
    });
    return count;
  }

  // The range takes the mates' own 1/d^2 only where the orbit may reach beyond it; what a
  // chunk leaves out lies inside the whole list's range all the more.
  int include_whole_orbit(const clipper::HKL& hkl, double s,
                          clipper::Range<clipper::ftype>& range) const {
    const bool inside = s > range.min() * (1 + double_edge_distance) &&
                        s < range.max() * (1 - double_edge_distance);
    if (!inside)
      for_each_mate(hkl, [&](const clipper::HKL&, double mate_s) { range.include(mate_s); });
    return static_cast<int>(equivalents_.of(hkl).size()) | whole_orbit_bit;
  }

  const fsigf_list& input_;
  const clipper::Cell cell_;
  const double limit_;
  float shell_min_, shell_max_;
  p1_equivalents equivalents_;
  chunking chunks_;  // of the input list, for the sums made on several threads
  std::vector<unsigned char> membership_;  // by index of the input list
  census whole_;
};

// Clipper's resolution ordinal with its histogram open to addition, so that the chunks of
// the fit set count apart: whole-number counts add up exactly in any order.
class counted_ordinal : public clipper::Generic_ordinal {
public:
  void add_counts(const counted_ordinal& other) {
    for (std::size_t i = 0; i < hist.size(); ++i)
      hist[i] += other.hist[i];
  }
};

// The quadratic B-spline over Clipper's resolution ordinal that BasisFn_spline fits,
// with the ordinal built from the 1/d^2 of the fit set (resolution power 1).
class resolution_spline {
public:
  // Counted by the mates' own 1/d^2 where they may fall into different bins: in a cell of
  // right angles they differ from one another in the last bit, and many reflections share
  // a 1/d^2 that may lie on a bin edge.
  explicit resolution_spline(const p1_fit_set& reflections) {
    const clipper::Range<clipper::ftype>& range = reflections.invresolsq_range();
    std::vector<counted_ordinal> counts(reflections.chunk_count());
    for (counted_ordinal& count : counts)
      count.init(range, ordinal_ranges);
    reflections.for_each_on_threads([&](int chunk, const fit_member& m) {
      counted_ordinal& count = counts[chunk];
      const double s = reflections.invresolsq(m);
      const double bin = ordinal_ranges * (s - range.min()) / range.range();
      if (m.whole_orbit && std::fabs(bin - std::nearbyint(bin)) > bin_edge_distance)
        count.accumulate(s, m.multiplicity);
      else
        reflections.for_each_mate(
            m.hkl, [&](const clipper::HKL&, double mate_s) { count.accumulate(mate_s); });
    });
    ordinal_.init(range, ordinal_ranges);
    for (const counted_ordinal& count : counts)
      ordinal_.add_counts(count);
    ordinal_.prep_ordinal();
    positions_.resize(reflections.input_size());
    reflections.for_each_on_threads([&](int, const fit_member& m) {
      positions_[m.index] = spline_params * ordinal_.ordinal(reflections.invresolsq(m));
    });
  }

  // The three basis functions that are not zero at a member's 1/d^2; the outermost ones
  // fold onto the first and last parameter.
  struct weights {
    int first;  // index of w[0]; w[1] and w[2] follow
    double w[3];
  };

  weights at(const fit_member& m) const {
    const double u = positions_[m.index];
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
  counted_ordinal ordinal_;
  // By input index, the members' place on the spline's axis: the same in every cycle, and
  // the ordinal is the dearest part of the fits' sums.
  std::vector<double> positions_;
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
  // Adds sums made elsewhere, whole.
  void add_sums(const double (&curvature)[N][N], const double (&gradient)[N]) {
    for (int j = 0; j < N; ++j) {
      gradient_[j] += gradient[j];
      for (int k = j; k < N; ++k)
        curvature_[j][k] += curvature[j][k];
    }
  }
  normal_equations& operator+=(const normal_equations& other) {
    add_sums(other.curvature_, other.gradient_);
    return *this;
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

// The constant and the quadratic monomials of a reflection's indices, (1, h^2, k^2, l^2,
// hk, hl, kl): exact integers, on which the point group acts linearly.
typedef std::array<double, aniso_params> monomials;

monomials index_monomials(const clipper::HKL& hkl) {
  const double h = hkl.h(), k = hkl.k(), l = hkl.l();
  return {1.0, h * h, k * k, l * l, h * k, h * l, k * l};
}

// Sums over the reflections that bring their whole orbit: weight u u^T and weight target u
// of their index monomials u, the weight counting the orbit's members.
struct orbit_sums {
  double products[aniso_params][aniso_params] = {};  // upper triangle
  double targets[aniso_params] = {};

  void add_products(const monomials& u, double weight) {
    for (int j = 0; j < aniso_params; ++j)
      for (int k = j; k < aniso_params; ++k)
        products[j][k] += weight * u[j] * u[k];
  }
  void add_target(const monomials& u, double weighted_target) {
    for (int j = 0; j < aniso_params; ++j)
      targets[j] += weighted_target * u[j];
  }
  orbit_sums& operator+=(const orbit_sums& other) {
    for (int j = 0; j < aniso_params; ++j) {
      targets[j] += other.targets[j];
      for (int k = j; k < aniso_params; ++k)
        products[j][k] += other.products[j][k];
    }
    return *this;
  }
};

// The log-ratio fit's sums: those of the reflections visited mate by mate, and those of
// the whole orbits.
struct log_ratio_sums {
  normal_equations<aniso_params> mates;
  orbit_sums whole_orbits;

  log_ratio_sums& operator+=(const log_ratio_sums& other) {
    mates += other.mates;
    whole_orbits += other.whole_orbits;
    return *this;
  }
};

// The anisotropic basis at a mate R h as a linear map of the index monomials of h:
// df(R h) = D_R u(h). Summed over the operators, the maps turn sums over the input's
// reflections into sums over their orbits.
class orbit_action {
public:
  orbit_action(const std::vector<clipper::Isymop>& rotations, const clipper::Cell& cell)
      : maps_(rotations.size()) {
    for (std::size_t r = 0; r < rotations.size(); ++r)
      maps_[r] = basis_map(rotations[r], cell);
  }

  // The coefficients on u(h) of the anisotropic function averaged over the orbit of h.
  monomials mean_form(const std::vector<double>& p) const {
    monomials form{};
    for (const map& d : maps_)
      for (int j = 0; j < aniso_params; ++j)
        for (int i = 0; i < aniso_params; ++i)
          form[i] += p[j] * d[j][i];
    for (double& c : form)
      c /= static_cast<double>(maps_.size());
    return form;
  }

  // Adds the orbits' part of the log-ratio fit's normal equations at the start `p`:
  // curvature 2 sum_R D_R U D_R^T and gradient curvature p + 2 sum_R D_R t, with U and t
  // the sums over the input's reflections, each orbit counted once over the operators.
  void add_orbits(const orbit_sums& sums, const std::vector<double>& p,
                  normal_equations<aniso_params>& fit) const {
    double products[aniso_params][aniso_params];
    for (int j = 0; j < aniso_params; ++j)
      for (int k = j; k < aniso_params; ++k)
        products[j][k] = products[k][j] = sums.products[j][k];
    const double per_operator = 2.0 / static_cast<double>(maps_.size());
    double curvature[aniso_params][aniso_params] = {}, gradient[aniso_params] = {};
    for (const map& d : maps_) {
      double du[aniso_params][aniso_params] = {};  // D_R U
      for (int j = 0; j < aniso_params; ++j)
        for (int i = 0; i < aniso_params; ++i)
          for (int k = 0; k < aniso_params; ++k)
            du[j][k] += d[j][i] * products[i][k];
      for (int j = 0; j < aniso_params; ++j) {
        for (int k = j; k < aniso_params; ++k)
          for (int i = 0; i < aniso_params; ++i)
            curvature[j][k] += per_operator * du[j][i] * d[k][i];
        for (int i = 0; i < aniso_params; ++i)
          gradient[j] += per_operator * d[j][i] * sums.targets[i];
      }
    }
    for (int j = 0; j < aniso_params; ++j)
      for (int k = 0; k < aniso_params; ++k)
        gradient[j] += curvature[std::min(j, k)][std::max(j, k)] * p[k];
    fit.add_sums(curvature, gradient);
  }

private:
  typedef std::array<std::array<double, aniso_params>, aniso_params> map;

  // Column i of t holds the orthogonal coordinates of the image of the i-th unit index,
  // so the image of h has coordinates t h; each derivative, a product of two of them, is
  // a quadratic form in h.
  static map basis_map(const clipper::Isymop& rotation, const clipper::Cell& cell) {
    double t[3][3];
    for (int i = 0; i < 3; ++i) {
      clipper::HKL unit(0, 0, 0);
      unit[i] = 1;
      const clipper::Coord_reci_orth c = unit.transform(rotation).coord_reci_orth(cell);
      for (int a = 0; a < 3; ++a)
        t[a][i] = c[a];
    }
    // the derivative j is factor * (coordinate a) * (coordinate b)
    const int coordinate_a[aniso_params] = {0, 0, 1, 2, 0, 0, 1};
    const int coordinate_b[aniso_params] = {0, 0, 1, 2, 1, 2, 2};
    const double factor[aniso_params] = {0, -1, -1, -1, -2, -2, -2};
    // the monomial of index pair (i, k), i <= k
    const int monomial[3][3] = {{1, 4, 5}, {4, 2, 6}, {5, 6, 3}};
    map d{};
    d[0][0] = 1.0;
    for (int j = 1; j < aniso_params; ++j) {
      const int a = coordinate_a[j], b = coordinate_b[j];
      for (int i = 0; i < 3; ++i)
        for (int k = i; k < 3; ++k) {
          const double cross = i == k ? t[a][i] * t[b][i] : t[a][i] * t[b][k] + t[a][k] * t[b][i];
          d[j][monomial[i][k]] = factor[j] * cross;
        }
    }
    return d;
  }

  std::vector<map> maps_;
};

double dot(const monomials& a, const monomials& b) {
  double sum = 0;
  for (int i = 0; i < aniso_params; ++i)
    sum += a[i] * b[i];
  return sum;
}

// The spline of the mean F^2 against resolution, fitted to the fit set as corrected by
// `param` (none in the first cycle).
std::vector<double> fit_mean_intensity(const p1_fit_set& reflections, const orbit_action& orbits,
                                       const resolution_spline& spline,
                                       const std::vector<double>& param, bool corrected) {
  const std::vector<double> start(spline_params, 1.0);
  const monomials mean_form = orbits.mean_form(param);
  normal_equations<spline_params> total;
  reflections.sum_into(total, [&](normal_equations<spline_params>& fit, const fit_member& m) {
    const resolution_spline::weights b = spline.at(m);
    const double start_value = resolution_spline::value(b, start);
    if (!corrected) {
      const double intensity = static_cast<double>(m.datum.f()) * m.datum.f();
      fit.add(b.w, 3, b.first, start_value - intensity, m.multiplicity * fit_weight(m.hkl));
      return;
    }
    // The mates share the spline's weights: their residuals add up before the sums. The
    // fitted form follows the point group but for the few reflections whose mates are
    // corrected one by one, so an orbit takes its mean correction: their spread is of the
    // order of rounding.
    double weight = 0, weighted_intensity = 0;
    auto add_corrected = [&](double aniso, double mates) {
      // as the scaled float amplitude of a data list
      const float f = static_cast<float>(m.datum.f() * std::exp(0.5 * aniso));
      weight += mates;
      weighted_intensity += mates * (static_cast<double>(f) * f);
    };
    if (m.whole_orbit)
      add_corrected(dot(mean_form, index_monomials(m.hkl)), m.multiplicity * fit_weight(m.hkl));
    else
      reflections.for_each_mate(m.hkl, [&](const clipper::HKL& mate, double) {
        add_corrected(aniso_function(mate, reflections.cell(), param), fit_weight(mate));
      });
    fit.add_gradient(b.w, 3, b.first, weight * start_value - weighted_intensity);
    fit.add_curvature(b.w, 3, b.first, weight);
  });
  return total.solve(start);
}

// The anisotropic fit: its curvature depends on the mates' positions alone, and is summed
// once over the reflections that the log ratio can use; the mean curve of a cycle takes
// out the few where it has no positive amplitude.
class log_ratio_fit {
public:
  log_ratio_fit(const p1_fit_set& reflections, const orbit_action& orbits)
      : reflections_(reflections), orbits_(orbits) {
    reflections.sum_into(positions_, [&](log_ratio_sums& sums, const fit_member& m) {
      if (m.datum.f() > smallest_log_amplitude)
        add_curvature(sums, m, 1.0);
    });
  }

  // The parameters of ln(mean^2) - ln(observed^2), from the start `param`.
  std::vector<double> fit(const resolution_spline& spline, const std::vector<double>& mean_params,
                          const std::vector<double>& param) const {
    log_ratio_sums total = positions_;
    reflections_.sum_into(total, [&](log_ratio_sums& sums, const fit_member& m) {
      if (!(m.datum.f() > smallest_log_amplitude))
        return;
      // the mean curve as an amplitude list holds it: a negative fit has no amplitude
      const float mean = static_cast<float>(
          std::sqrt(resolution_spline::value(spline.at(m), mean_params)));
      if (!std::isfinite(mean) || !(mean > smallest_log_amplitude)) {
        add_curvature(sums, m, -1.0);
        return;
      }
      // F^2 of a float is exact in double, as Clipper's pow(F, 2) gives it
      const double observed = m.datum.f(), fitted = mean;
      const double log_ratio = std::log(observed * observed) - std::log(fitted * fitted);
      if (m.whole_orbit) {
        sums.whole_orbits.add_target(index_monomials(m.hkl),
                                     m.multiplicity * fit_weight(m.hkl) * log_ratio);
        return;
      }
      double df[aniso_params];
      reflections_.for_each_mate(m.hkl, [&](const clipper::HKL& mate, double) {
        aniso_derivatives(mate, reflections_.cell(), df);
        double f = 0;
        for (int i = 0; i < aniso_params; ++i)
          f += param[i] * df[i];
        sums.mates.add_gradient(df, aniso_params, 0, (f + log_ratio) * fit_weight(mate));
      });
    });
    orbits_.add_orbits(total.whole_orbits, param, total.mates);
    return total.mates.solve(param);
  }

private:
  void add_curvature(log_ratio_sums& sums, const fit_member& m, double weight) const {
    if (m.whole_orbit) {
      sums.whole_orbits.add_products(index_monomials(m.hkl),
                                     weight * m.multiplicity * fit_weight(m.hkl));
      return;
    }
    double df[aniso_params];
    reflections_.for_each_mate(m.hkl, [&](const clipper::HKL& mate, double) {
      aniso_derivatives(mate, reflections_.cell(), df);
      sums.mates.add_curvature(df, aniso_params, 0, weight * fit_weight(mate));
    });
  }

  const p1_fit_set& reflections_;
  const orbit_action& orbits_;
  log_ratio_sums positions_;  // the curvature of every reflection the log ratio can use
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
  const clipper::Cell& cell = data.base_cell();
  const clipper::HKL_info& hkls = data.base_hkl_info();
  const chunking chunks{hkls.num_reflections(), fit_chunk_size};
  run_chunks(chunks.chunks(), [&](int c) {
    const clipper::BasisFn_log_aniso_gaussian basis;  // one per thread: it caches its result
    for (long i = chunks.begin(c); i < chunks.end(c); ++i) {
      const int index = static_cast<int>(i);
      if (!std::isnan(data[index].f()))
        data[index].scale(std::exp(0.5 * basis.f(hkls.hkl_of(index), cell, param)));
    }
  });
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
  const orbit_action orbits(reflections.rotations(), reflections.cell());
  const log_ratio_fit log_ratio(reflections, orbits);

  std::vector<double> param(aniso_params, 0.0);
  for (int cycle = 0; cycle < correction_cycles; ++cycle) {
    const std::vector<double> mean_params =
        fit_mean_intensity(reflections, orbits, spline, param, cycle > 0);
    param = log_ratio.fit(spline, mean_params, param);
    remove_trace(param);
  }
  shift_by_smallest_eigenvalue(param);
  scale_amplitudes(param, fs_input);
  return 1;
}
