// The statistics step: normalised amplitudes E and the mean E^2 in a thin disc at the
// base-pair stacking distance, for every direction of the installation's covering.
#include <algorithm>  // for max, min, swap
#include <cmath>      // for acos, ceil, cos, floor, sin, sqrt
#include <cstdio>     // for printf
#include <cstdlib>    // for getenv
#include <fstream>
#include <iostream>

#include "wvunek_funcs.h"
#include "wvunek_parallel.h"  // for run_chunks

namespace {

constexpr int spline_parameter_count = 12;
constexpr double spline_power = 2.0;
constexpr double radians_per_degree = 0.017453292519943295;
// The covering's directions are told apart by the Miller index nearest to this length
// along them: long enough for any cell to give distinct indices.
constexpr double asu_probe_length = 1000.0;
constexpr int progress_bar_width = 73;
constexpr const char* covering_file_path = "/data/data_ico.dat";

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

}  // namespace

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
  try {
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
      for (clipper::HKL_info::HKL_reference_index ih = e_values.first(); !ih.last(); ih.next()) {
        clipper::datatypes::E_sigE<float>& e = e_values[ih];
        if (!e.missing())
          e.scale(std::sqrt(escale.f(ih)));
      }
      // Too few reflections for the twelve parameters leave a curve of not-a-numbers,
      // which would make every E missing and every disc empty without a word.
      fitted = has_present_value(e_values);
    }
  } catch (...) {
    fitted = false;
  }
  local_error_ = fitted ? new Vunek_Error(vunek_text::normal_termination, 0)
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
  try {
    const char* root = std::getenv("WVUNEK");
    if (!root)
      return new Vunek_Error(vunek_text::no_covering_file, 1);
    std::ifstream covering(std::string(root) + covering_file_path);
    if (!covering)
      return new Vunek_Error(vunek_text::no_covering_file, 1);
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
  } catch (...) {
    return new Vunek_Error(vunek_text::no_covering_file, 1);
  }
  return new Vunek_Error(vunek_text::normal_termination, 0);
}

int vunek_scores::calculate_single_average(double theta_given, double delta_given,
                                           double* average_intensity, double* points_used) {
  const clipper::HKL_info& hkls = input_vunek_dataset->get_hkls();
  const clipper::Cell& cell = hkls.cell();
  const double centre_distance = 1.0 / static_cast<double>(_shell_resolution);
  const double disc_radius = _hwhm_R;
  const double half_thickness = _hwhm_zs;
  const clipper::Vec3<> u = unit_direction(theta_given, delta_given);
  const clipper::HKL hkl_zero = nearest_index(centre_distance * u, cell);

  // The reach of the disc along an orthogonal axis, in index units of the matching index
  // axis: its lateral radius projected on the axis, but never below its half-thickness.
  auto index_range = [&](int axis) {
    double r = std::sin(std::acos(u[axis])) * disc_radius;
    if (half_thickness > r)
      r = half_thickness;
    clipper::Vec3<> along(0, 0, 0);
    along[axis] = std::fabs(r);
    const clipper::Coord_reci_frac reach = clipper::Coord_reci_orth(along).coord_reci_frac(cell);
    return static_cast<int>(std::ceil(reach[axis]));
  };
  const int l_range = index_range(2);
  const int k_range = index_range(1);
  const int h_range = index_range(0);

  // Most of the box lies beyond the disc's faces; along l the distance from the mid-plane
  // changes by a fixed step, so only the l that can reach the disc are tried.
  const double l_step_along = clipper::HKL(0, 0, 1).coord_reci_orth(cell) * u;
  int used_index = 0;
  double sum = 0.0;
  for (int i = -h_range; i <= h_range; ++i)
    for (int j = -k_range; j <= k_range; ++j) {
      const clipper::HKL row_start(hkl_zero.h() + i, hkl_zero.k() + j, hkl_zero.l());
      int k_first = -l_range, k_last = l_range;
      narrow_linear_range(row_start.coord_reci_orth(cell) * u, l_step_along,
                          centre_distance - half_thickness, centre_distance + half_thickness,
                          k_first, k_last);
      for (int k = k_first; k <= k_last; ++k) {
        const clipper::HKL hkl(row_start.h(), row_start.k(), row_start.l() + k);
        const clipper::Coord_reci_orth s = hkl.coord_reci_orth(cell);
        const double along = s * u;
        const double d_longit = along - centre_distance;
        if (!(std::fabs(d_longit) <= half_thickness))
          continue;
        const clipper::Vec3<> off_axis = s - along * u;
        const double d_lateral = std::sqrt(off_axis * off_axis);
        if (!(d_lateral <= disc_radius))
          continue;
        // One symmetry search finds the stored equivalent: its class tells the absence,
        // which all equivalents share, and its E needs no phase or Friedel change.
        int sym = 0;
        bool friedel = false;
        const int stored = hkls.index_of(hkls.find_sym(hkl, sym, friedel));
        if (stored < 0 || hkls.hkl_class(stored).sys_abs())
          continue;
        const clipper::datatypes::E_sigE<float>& e = (*hkldata_esige_p1)[stored];
        if (e.missing())
          continue;
        ++used_index;
        const double e_value = e.E();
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
