// The statistics step: normalised amplitudes E and the mean E^2 in a thin disc at the
// base-pair stacking distance, for every direction of the installation's covering.
#include <algorithm>  // for max, min, swap
#include <cmath>      // for acos, ceil, cos, floor, isnan, sin, sqrt
#include <cstdio>     // for printf
#include <cstdlib>    // for getenv
#include <fstream>
#include <iostream>
#include <limits>     // for numeric_limits
#include <memory>     // for make_unique

#include "wvunek_funcs.h"
#include "wvunek_parallel.h"  // for run_chunks, chunking

namespace {

constexpr int spline_parameter_count = 12;
constexpr double spline_power = 2.0;
constexpr double radians_per_degree = 0.017453292519943295;
// The covering's directions are told apart by the Miller index nearest to this length
// along them: long enough for any cell to give distinct indices.
constexpr double asu_probe_length = 1000.0;
constexpr int progress_bar_width = 73;

// The direction's unit vector in the orthogonal reciprocal frame.
clipper::Vec3<> unit_direction(double theta, double delta) {
  return clipper::Vec3<>(std::cos(theta) * std::cos(delta), std::sin(theta) * std::cos(delta),
                         std::sin(delta));
}

clipper::HKL nearest_index(const clipper::Vec3<>& orth, const clipper::Cell& cell) {
  return clipper::Coord_reci_orth(orth).coord_reci_frac(cell).hkl();
}

bool has_present_value(const vunek_esige_data& data) {
  for (clipper::HKL_info::HKL_reference_index ih = data.first(); !ih.last(); ih.next())
    if (!data[ih].missing())
      return true;
  return false;
}

// The box of indices that the search of a direction's disc visits: its centre, the index
// nearest to the disc's, and its reach along each index axis.
struct disc_box {
  clipper::HKL centre;
  int reach[3];
};

disc_box disc_box_of(const clipper::Vec3<>& u, const clipper::Cell& cell, double centre_distance,
                     double disc_radius, double half_thickness) {
  disc_box box{nearest_index(centre_distance * u, cell), {0, 0, 0}};
  // The reach along an orthogonal axis, in index units of the matching index axis: the
  // disc's lateral radius projected on the axis, but never below its half-thickness.
  for (int axis = 0; axis < 3; ++axis) {
    double r = std::sin(std::acos(u[axis])) * disc_radius;
    if (half_thickness > r)
      r = half_thickness;
    clipper::Vec3<> along(0, 0, 0);
    along[axis] = std::fabs(r);
    const clipper::Coord_reci_frac reach = clipper::Coord_reci_orth(along).coord_reci_frac(cell);
    box.reach[axis] = static_cast<int>(std::ceil(reach[axis]));
  }
  return box;
}

// Narrows [first, last] to the steps k at which base + k * step can lie in [low, high],
// with one step to spare either side, so that rounding never drops a k that the exact
// test would accept.
void narrow_linear_range(double base, double step, double low, double high, int& first,
                         int& last) {
  if (step == 0)
    return;
  double k_low = (low - base) / step, k_high = (high - base) / step;
  if (k_low > k_high)
    std::swap(k_low, k_high);
  // A tiny step puts the bounds far beyond any int: narrow in double, and leave an empty
  // range when they miss [first, last].
  const double narrowed_first = std::max<double>(first, std::floor(k_low) - 1);
  const double narrowed_last = std::min<double>(last, std::ceil(k_high) + 1);
  if (!(narrowed_first <= narrowed_last)) {
    last = first - 1;
    return;
  }
  first = static_cast<int>(narrowed_first);
  last = static_cast<int>(narrowed_last);
}

// Reflections per chunk of the scaling of the E values, made on several threads.
constexpr long scaling_chunk_size = 16384;

// Multiplies every present E and sigma E by the square root of the fitted curve `params` of
// `basis`, as the fitted function evaluates it, on several threads: each chunk has its own
// copy of the basis, which may cache what it computes.
void scale_by_curve(vunek_esige_data& e_values, const clipper::BasisFn_spline& basis,
                    const std::vector<clipper::ftype>& params) {
  const clipper::HKL_info& hkls = e_values.base_hkl_info();
  const clipper::Cell& cell = hkls.cell();
  const chunking chunks{hkls.num_reflections(), scaling_chunk_size};
  run_chunks(chunks.chunks(), [&](int c) {
    const clipper::BasisFn_spline own_basis(basis);
    for (long i = chunks.begin(c); i < chunks.end(c); ++i) {
      clipper::datatypes::E_sigE<float>& e = e_values[static_cast<int>(i)];
      if (!e.missing())
        e.scale(std::sqrt(own_basis.f(hkls.hkl_of(static_cast<int>(i)), cell, params)));
    }
  });
}

constexpr float missing_e = std::numeric_limits<float>::quiet_NaN();
// Relative, on |s|^2: the lookup holds reflections this close outside the discs' shell.
constexpr double shell_margin = 1e-6;

}  // namespace

// The present E values of the discs' reflections, by P1 index: the loop over the covering
// looks them up here rather than by a symmetry search each, for a reflection lies in some
// twenty discs. Friedel mates share a value, so only indices with l >= 0 are kept, in the
// columns (h, k) that a disc's search reaches, as one or two runs of l within the spherical
// shell that holds every disc: the shell's inner sphere may cut a column in two.
class disc_shell_lookup {
 public:
  disc_shell_lookup(const clipper::HKL_info& hkls, const vunek_esige_data& e,
                    const std::vector<delta_theta>& directions, double centre_distance,
                    double disc_radius, double half_thickness);

 private:
  struct run {
    int first_l = 0;
    int count = 0;
    long at = 0;  // where the run's values begin
  };
  struct column {
    run runs[2];
  };

 public:
  // The values along one row of indices (h, k, l): the disc searches walk rows, and a row
  // needs its two columns found once, (h, k) for l >= 0 and (-h, -k) for the Friedel mates
  // of l < 0. An empty row holds no values.
  class row {
   public:
    row() = default;
    row(const disc_shell_lookup& table, int h, int k)
        : values_(table.values_.data()),
          upper_(table.kept_column(h, k)),
          lower_(table.kept_column(-h, -k)) {}
    float e_of(int l) const {
      const long at = l < 0 ? place_in(lower_, -l) : place_in(upper_, l);
      return at < 0 ? missing_e : values_[at];
    }

   private:
    const float* values_ = nullptr;
    const column* upper_ = nullptr;
    const column* lower_ = nullptr;
  };

 private:
  // The kept column (h, k), or none.
  const column* kept_column(int h, int k) const {
    const long place = column_at(h, k);
    const int kept = place < 0 ? -1 : kept_column_[place];
    return kept < 0 ? nullptr : &columns_[kept];
  }
  // Where the value of (h, k, l) lies, for l >= 0 in the kept column (h, k), or -1.
  static long place_in(const column* c, int l) {
    if (c)
      for (const run& r : c->runs)
        if (l >= r.first_l && l < r.first_l + r.count)
          return r.at + (l - r.first_l);
    return -1;
  }
  // The place of column (h, k) in the grid of columns, or -1 beyond the shell.
  long column_at(int h, int k) const {
    if (std::abs(h) > h_max_ || std::abs(k) > k_max_)
      return -1;
    return static_cast<long>(h + h_max_) * (2 * k_max_ + 1) + (k + k_max_);
  }
  std::vector<bool> reached_columns(const std::vector<delta_theta>& directions,
                                    const clipper::Cell& cell, double centre_distance,
                                    double disc_radius, double half_thickness) const;
  // Where the value of `hkl` is kept, or -1; none for l < 0.
  long index_of(const clipper::HKL& hkl) const;
  void lay_out_column(int h, int k, const clipper::Cell& cell, double inner, double outer,
                      long& values);

  int h_max_, k_max_;
  std::vector<int> kept_column_;  // by place in the grid: the column in columns_, or -1
  std::vector<column> columns_;   // those that the discs reach and the shell crosses
  std::vector<float> values_;
};

disc_shell_lookup::disc_shell_lookup(const clipper::HKL_info& hkls, const vunek_esige_data& e,
                                     const std::vector<delta_theta>& directions,
                                     double centre_distance, double disc_radius,
                                     double half_thickness) {
  const clipper::Cell& cell = hkls.cell();
  const double inner = centre_distance - half_thickness;
  const double outer = std::sqrt((centre_distance + half_thickness) *
                                     (centre_distance + half_thickness) +
                                 disc_radius * disc_radius);
  // |h| = |s . a| <= |s| |a|, one more to spare
  h_max_ = static_cast<int>(std::ceil(outer * cell.a())) + 1;
  k_max_ = static_cast<int>(std::ceil(outer * cell.b())) + 1;
  kept_column_.assign(static_cast<std::size_t>(2 * h_max_ + 1) * (2 * k_max_ + 1), -1);
  const std::vector<bool> reached =
      reached_columns(directions, cell, centre_distance, disc_radius, half_thickness);
  long values = 0;
  for (int h = -h_max_; h <= h_max_; ++h)
    for (int k = -k_max_; k <= k_max_; ++k)
      if (reached[column_at(h, k)])
        lay_out_column(h, k, cell, inner, outer, values);
  values_.assign(values, missing_e);

  // The reflections well inside the shell's spheres, with all their equivalents; the
  // runs reach a step beyond them, and a disc's rounding goes nowhere near that far.
  const double low = inner * inner * (1 - shell_margin), high = outer * outer * (1 + shell_margin);
  const clipper::Spacegroup& spacegroup = hkls.spacegroup();
  std::vector<clipper::Isymop> rotations;
  const clipper::Grid any_grid(24, 24, 24);  // scales translations only, unused here
  for (int k = 0; k < spacegroup.num_primops(); ++k)
    rotations.push_back(clipper::Isymop(spacegroup.symop(k), any_grid));
  for (int i = 0; i < hkls.num_reflections(); ++i) {
    const clipper::HKL hkl = hkls.hkl_of(i);
    const double s = hkl.invresolsq(cell);
    if (s < low || s > high || hkls.hkl_class(i).sys_abs() || e[i].missing())
      continue;
    for (const clipper::Isymop& rotation : rotations) {
      const clipper::HKL image = hkl.transform(rotation);
      for (const clipper::HKL& mate : {image, -image}) {
        const long at = index_of(mate);
        if (at >= 0)
          values_[at] = e[i].E();
      }
    }
  }
}

// The columns that the disc searches visit, as kept: a row of l < 0 is its Friedel mate's.
std::vector<bool> disc_shell_lookup::reached_columns(const std::vector<delta_theta>& directions,
                                                     const clipper::Cell& cell,
                                                     double centre_distance, double disc_radius,
                                                     double half_thickness) const {
  std::vector<bool> reached(kept_column_.size(), false);
  auto reach = [&](int h, int k) {
    const long at = column_at(h, k);
    if (at >= 0)
      reached[at] = true;
  };
  for (const delta_theta& d : directions) {
    const disc_box box = disc_box_of(unit_direction(d.theta, d.delta), cell, centre_distance,
                                     disc_radius, half_thickness);
    const clipper::HKL& c = box.centre;
    for (int i = -box.reach[0]; i <= box.reach[0]; ++i)
      for (int j = -box.reach[1]; j <= box.reach[1]; ++j) {
        if (c.l() + box.reach[2] >= 0)
          reach(c.h() + i, c.k() + j);
        if (c.l() - box.reach[2] <= 0)
          reach(-(c.h() + i), -(c.k() + j));
      }
  }
  return reached;
}

// The runs of l >= 0 whose |s| may lie in [inner, outer]: |s(l)|^2 is a quadratic in l.
void disc_shell_lookup::lay_out_column(int h, int k, const clipper::Cell& cell, double inner,
                                       double outer, long& values) {
  const clipper::Coord_reci_orth base = clipper::HKL(h, k, 0).coord_reci_orth(cell);
  const clipper::Coord_reci_orth step = clipper::HKL(0, 0, 1).coord_reci_orth(cell);
  const double a = step * step, b = 2.0 * (base * step), c = base * base;
  // The real l with a l^2 + b l + c <= r^2, as [first, last]; false when there are none.
  auto within = [&](double r, double& first, double& last) {
    const double discriminant = b * b - 4.0 * a * (c - r * r);
    if (discriminant < 0)
      return false;
    const double root = std::sqrt(discriminant);
    first = (-b - root) / (2.0 * a);
    last = (-b + root) / (2.0 * a);
    return true;
  };
  double outer_first, outer_last;
  if (!within(outer, outer_first, outer_last))
    return;
  const int first = std::max(0, static_cast<int>(std::ceil(outer_first)) - 1);
  const int last = static_cast<int>(std::floor(outer_last)) + 1;
  if (first > last)
    return;
  // The l strictly inside the inner sphere, a step kept either side.
  int hole_first = last + 1, hole_last = last;
  double inner_first, inner_last;
  if (within(inner, inner_first, inner_last)) {
    hole_first = static_cast<int>(std::floor(inner_first)) + 2;
    hole_last = static_cast<int>(std::ceil(inner_last)) - 2;
  }
  column col;
  int n = 0;
  auto add_run = [&](int from, int to) {
    if (from > to)
      return;
    col.runs[n++] = run{from, to - from + 1, values};
    values += to - from + 1;
  };
  if (hole_first > hole_last) {
    add_run(first, last);
  } else {
    add_run(first, std::min(last, hole_first - 1));
    add_run(std::max(first, hole_last + 1), last);
  }
  if (n > 0) {
    kept_column_[column_at(h, k)] = static_cast<int>(columns_.size());
    columns_.push_back(col);
  }
}

long disc_shell_lookup::index_of(const clipper::HKL& hkl) const {
  return hkl.l() < 0 ? -1 : place_in(kept_column(hkl.h(), hkl.k()), hkl.l());
}

vunek_scores::vunek_scores(vunek_dataset* dataset) : input_vunek_dataset(dataset) {
  hkls_p1 = new clipper::HKL_info();
  hkldata_esige_p1 = new vunek_esige_data();
  hkldata_esige_originalspg = new vunek_esige_data();
  _shell_resolution = 3.4f;
  _hwhm_R = 0.09f;
  _hwhm_zs = 0.02f;
  local_error_ = nullptr;
}

vunek_scores::~vunek_scores() {
  delete hkldata_esige_originalspg;
  delete hkldata_esige_p1;
  delete hkls_p1;
}

bool vunek_scores::contains(float& min, float& val, float& max) const {
  return min <= val && val <= max;
}

Vunek_Error* vunek_scores::calculate_Evalues() {
  float shell_min = input_vunek_dataset->get_shell_omit_invresolsq_min();
  float shell_max = input_vunek_dataset->get_shell_omit_invresolsq_max();
  const clipper::HKL_info& hkls = input_vunek_dataset->get_hkls();
  const vunek_fsigf_data& fsigf = input_vunek_dataset->get_hkldata_fsigf();
  const clipper::datatypes::Compute_EsigE_from_FsigF<float> e_from_f;
  bool fitted = false;
  const bool computed = library_call_succeeds([&] {
    vunek_esige_data& e_values = *hkldata_esige_originalspg;
    e_values.init(hkls, hkls.cell());
    e_values.compute(fsigf, e_from_f);
    // The fit sees every reflection but those of the stacking shell. E depends on the
    // reflection's own F and sigF alone, so the shell is left out of the full list for the
    // fit and computed again after it, rather than the fit getting a list of its own.
    std::vector<int> shell;
    for (clipper::HKL_info::HKL_reference_index ih = e_values.first(); !ih.last(); ih.next()) {
      float invresolsq = static_cast<float>(ih.invresolsq());
      if (contains(shell_min, invresolsq, shell_max)) {
        shell.push_back(ih.index());
        e_values[ih].set_null();
      }
    }

    // Clipper's spline basis crashes on a list without any value.
    if (has_present_value(e_values)) {
      const clipper::BasisFn_spline bspline_basis_function(e_values, spline_parameter_count,
                                                           spline_power);
      const clipper::TargetFn_scaleEsq<clipper::datatypes::E_sigE<float> > target_function(
          e_values);
      const std::vector<clipper::ftype> params_init(spline_parameter_count, 1.0);
      const clipper::ResolutionFn escale(hkls, bspline_basis_function, target_function,
                                         params_init, 0.0, false);
      for (int index : shell) {
        const clipper::HKL_info::HKL_reference_index ih(hkls, index);
        e_values[ih] = e_from_f(ih, fsigf[ih]);
      }
      // The shell's reflections are scaled by the curve fitted on the others.
      scale_by_curve(e_values, bspline_basis_function, escale.params());
      // Too few reflections for the twelve parameters leave a curve of not-a-numbers,
      // which would make every E missing and every disc empty without a word.
      fitted = has_present_value(e_values);
    }
  });
  local_error_ = computed && fitted ? new Vunek_Error(vunek_text::normal_termination, 0)
                                    : new Vunek_Error(vunek_text::evalues_failed, 1);
  return local_error_;
}

Vunek_Error* vunek_scores::expand_to_P1() {
  const clipper::HKL_info& hkls = input_vunek_dataset->get_hkls();
  hkls_p1->init(clipper::Spacegroup(clipper::Spgr_descr(1)), hkls.cell(), hkls.resolution(),
                false);
  hkldata_esige_p1->init(hkls, hkls.cell());
  for (clipper::HKL_info::HKL_reference_index ih = hkldata_esige_p1->first(); !ih.last();
       ih.next())
    (*hkldata_esige_p1)[ih] = (*hkldata_esige_originalspg)[ih];  // same list: no symmetry search
  local_error_ = new Vunek_Error(vunek_text::normal_termination, 0);
  return local_error_;
}

Vunek_Error* vunek_scores::read_icosahedral_covering_data() {
  const char* root = std::getenv("WVUNEK");
  if (!root)
    return new Vunek_Error(vunek_text::no_covering_file, 1);
  std::ifstream covering(std::string(root) + vunek_installation::covering);
  if (!covering)
    return new Vunek_Error(vunek_text::no_covering_file, 1);
  const bool read = library_call_succeeds([&] {
    std::string header;
    std::getline(covering, header);
    const clipper::HKL_info& hkls = input_vunek_dataset->get_hkls();
    std::vector<delta_theta>& directions = input_vunek_dataset->get_icodata();
    directions.clear();
    // Pairs may be split over lines; the first pair that cannot be read whole ends the list.
    double theta_deg = 0, delta_deg = 0;
    while (covering >> theta_deg >> delta_deg) {
      const double theta = theta_deg * radians_per_degree;
      const double delta = delta_deg * radians_per_degree;
      const clipper::HKL probe =
          nearest_index(asu_probe_length * unit_direction(theta, delta), hkls.cell());
      if (hkls.spacegroup().recip_asu(probe))
        directions.push_back(delta_theta{delta, theta, -3, -3});
    }
  });
  return read ? new Vunek_Error(vunek_text::normal_termination, 0)
              : new Vunek_Error(vunek_text::no_covering_file, 1);
}

float vunek_scores::disc_reflection_e(const clipper::HKL& hkl) const {
  // One symmetry search finds the stored equivalent: its class tells the absence, which all
  // equivalents share, and its E needs no phase or Friedel change.
  const clipper::HKL_info& hkls = input_vunek_dataset->get_hkls();
  int sym = 0;
  bool friedel = false;
  const int stored = hkls.index_of(hkls.find_sym(hkl, sym, friedel));
  if (stored < 0 || hkls.hkl_class(stored).sys_abs())
    return missing_e;
  const clipper::datatypes::E_sigE<float>& e = (*hkldata_esige_p1)[stored];
  return e.missing() ? missing_e : e.E();
}

int vunek_scores::calculate_single_average(double theta_given, double delta_given,
                                           double* average_intensity, double* points_used) {
  const clipper::HKL_info& hkls = input_vunek_dataset->get_hkls();
  const clipper::Cell& cell = hkls.cell();
  const double centre_distance = 1.0 / static_cast<double>(_shell_resolution);
  const double disc_radius = _hwhm_R;
  const double half_thickness = _hwhm_zs;
  const clipper::Vec3<> u = unit_direction(theta_given, delta_given);
  const disc_box box = disc_box_of(u, cell, centre_distance, disc_radius, half_thickness);
  const clipper::HKL& hkl_zero = box.centre;
  const int h_range = box.reach[0], k_range = box.reach[1], l_range = box.reach[2];

  // Most of the box lies beyond the disc's faces; along l the distance from the mid-plane
  // changes by a fixed step, so only the l that can reach the disc are tried.
  const double l_step_along = clipper::HKL(0, 0, 1).coord_reci_orth(cell) * u;
  const clipper::Mat33<>& to_orth = cell.matrix_frac();
  int used_index = 0;
  double sum = 0.0;
  for (int i = -h_range; i <= h_range; ++i)
    for (int j = -k_range; j <= k_range; ++j) {
      const clipper::HKL row_start(hkl_zero.h() + i, hkl_zero.k() + j, hkl_zero.l());
      int k_first = -l_range, k_last = l_range;
      narrow_linear_range(row_start.coord_reci_orth(cell) * u, l_step_along,
                          centre_distance - half_thickness, centre_distance + half_thickness,
                          k_first, k_last);
      if (k_first > k_last)
        continue;
      // The h and k terms of the row's orthogonal coordinates, added first as the index's
      // own transform adds them, so that each s is that transform's to the last bit.
      const double h = row_start.h(), k_index = row_start.k();
      const clipper::Vec3<> row_part(h * to_orth(0, 0) + k_index * to_orth(1, 0),
                                     h * to_orth(0, 1) + k_index * to_orth(1, 1),
                                     h * to_orth(0, 2) + k_index * to_orth(1, 2));
      const disc_shell_lookup::row table_row =
          disc_lookup_ ? disc_shell_lookup::row(*disc_lookup_, row_start.h(), row_start.k())
                       : disc_shell_lookup::row();
      for (int k = k_first; k <= k_last; ++k) {
        const int l = row_start.l() + k;
        const double l_index = l;
        const clipper::Coord_reci_orth s(row_part[0] + l_index * to_orth(2, 0),
                                         row_part[1] + l_index * to_orth(2, 1),
                                         row_part[2] + l_index * to_orth(2, 2));
        const double along = s * u;
        const double d_longit = along - centre_distance;
        if (!(std::fabs(d_longit) <= half_thickness))
          continue;
        const clipper::Vec3<> off_axis = s - along * u;
        const double d_lateral = std::sqrt(off_axis * off_axis);
        if (!(d_lateral <= disc_radius))
          continue;
        const float e = disc_lookup_
                            ? table_row.e_of(l)
                            : disc_reflection_e(clipper::HKL(row_start.h(), row_start.k(), l));
        if (std::isnan(e))
          continue;
        ++used_index;
        const double e_value = e;
        sum += e_value * e_value;
      }
    }
  *points_used = used_index;
  *average_intensity = used_index > 0 ? sum / used_index : 0.0;
  return 1;
}

Vunek_Error* vunek_scores::calculate_all_averages() {
  // The sub-step results are this step's to release once read; `local_error_` must not
  // be left pointing at a released one.
  auto release = [this](Vunek_Error* result) {
    if (local_error_ == result)
      local_error_ = nullptr;
    delete result;
  };
  Vunek_Error* result = calculate_Evalues();
  if (result->Number() != 0)
    return result;
  release(result);
  result = expand_to_P1();
  if (result->Number() != 0)
    return result;
  release(result);
  result = read_icosahedral_covering_data();
  if (result->Number() != 0)
    return result;
  release(result);
  // With no direction there is no strongest mean to classify by.
  if (input_vunek_dataset->get_icodata().empty())
    return new Vunek_Error(vunek_text::covering_without_directions, 1);

  average_all_directions();
  return new Vunek_Error(vunek_text::normal_termination, 0);
}

void vunek_scores::average_all_directions() {
  std::vector<delta_theta>& directions = input_vunek_dataset->get_icodata();
  const int n = static_cast<int>(directions.size());
  const char* mode = input_vunek_dataset->get_program_mode();
  std::printf("%s  %s Input cards\n\n", vunek_section_rule, mode);
  std::printf("    %s will calculate %5i average intensities.\n", mode, n);

  float max_average_tmp = -3.0f;
  float max_average_L = 0.0f;
  disc_lookup_ = std::make_unique<const disc_shell_lookup>(
      input_vunek_dataset->get_hkls(), *hkldata_esige_p1, directions,
      1.0 / static_cast<double>(_shell_resolution), _hwhm_R, _hwhm_zs);
  progress_bar bar(progress_bar_width);
  // Each direction's disc is averaged alone, on any thread; the bar and the strongest mean
  // follow the directions in their order.
  run_chunks(
      n,
      [&](int iq) {
        delta_theta& direction = directions[iq];
        calculate_single_average(direction.theta, direction.delta, &direction.average_intensity,
                                 &direction.npoints);
      },
      [&](int iq) {
        const delta_theta& direction = directions[iq];
        bar.progress_bar_increase(static_cast<double>(iq) / n);
        // Strictly greater: of equal means the first direction keeps its count.
        if (direction.average_intensity > max_average_tmp) {
          max_average_tmp = static_cast<float>(direction.average_intensity);
          max_average_L = static_cast<float>(direction.npoints);
        }
      });
  disc_lookup_.reset();
  input_vunek_dataset->set_max_average(max_average_tmp, max_average_L);
}

vunek_scores::progress_bar::progress_bar(int width)
    : total_width(width), chunk_size(1.0 / (width - 2)), chunk_no(0) {
  std::cout << "\n\n 0%" << std::flush;
  for (int i = 0; i < total_width - 3; ++i)
    std::cout << ' ' << std::flush;
  std::cout << "100%" << std::endl;
  std::cout << " |" << std::flush;
}

vunek_scores::progress_bar::~progress_bar() { std::cout << "| DONE\n\n\n" << std::flush; }

int vunek_scores::progress_bar::progress_bar_increase(double total_progress) {
  if (total_progress > chunk_no * chunk_size) {
    std::cout << '=' << std::flush;
    ++chunk_no;
  }
  return chunk_no;
}
