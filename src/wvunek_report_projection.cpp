// The report's projection of the directional averages: rings, radial lines and axes of an
// equal-area disc, contours of the averages resampled on a grid, and Phaser solutions.
#include <cmath>    // for sin, cos, asin, ceil, floor, sqrt, fmod
#include <cstdio>   // for fputs
#include <vector>

#include "cntr.h"
#include "pslib.h"
#include "wvunek_funcs.h"
#include "wvunek_phaser.h"  // for is_finite_solution

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr int black = 0;
constexpr int red = 2;

constexpr int grid_size = 50;
constexpr int grid_nodes = grid_size * grid_size;
constexpr float grid_last = grid_size - 1;

// The round trip of a unit vector through the cell's matrices leaves an equator direction
// about 1e-15 off the plane, to either side; both Friedel mates must count.
constexpr double equator_tolerance = 1e-9;

constexpr float contour_lwidth = 0.5f;
constexpr float axis_label_size = 12;

constexpr const char* fill_overrun =
    "VUNEK contour_tracer error: ntotal2, pass 2 exceeds ntotal, pass 1";
constexpr const char* negative_fill =
    "VUNEK contour_tracer error: Negative n from curve_tracer in pass 2";

// Radius on the disc, in units of its diameter, of a direction at the polar angle given:
// the equator reaches the rim at 1/2.
double projected_radius(double polar_angle) { return std::sin(polar_angle * 0.5) / std::sqrt(2.0); }

// A direction and its opposite are one axis on this plot, and Phaser's polar angle runs to
// 180 degrees: a direction below the equator is drawn as its opposite, inside the disc.
// The bounds are those of single precision, so that 90 degrees stays on its own side.
void fold_to_upper_hemisphere(float& azimuth, float& polar) {
  constexpr float full_turn = static_cast<float>(2 * pi);
  constexpr float half_turn = static_cast<float>(pi);
  constexpr float quarter_turn = static_cast<float>(pi / 2);
  polar = std::fmod(polar, full_turn);
  if (polar < 0)
    polar += full_turn;
  if (polar > half_turn) {  // the same direction, with a polar angle of at most 180
    polar = full_turn - polar;
    azimuth += half_turn;
  }
  if (polar > quarter_turn) {  // the opposite direction
    polar = half_turn - polar;
    azimuth += half_turn;
  }
}

}  // namespace

vunek_output::ps_projection::ps_projection(FILE* psfile, double x, double y, double width)
    : psfile__(psfile),
      rgb_(nullptr),
      ps_lowercornerx_(static_cast<float>(x)),
      ps_lowercornery_(static_cast<float>(y)),
      ps_width_(static_cast<float>(width)),
      maxcolor_(0),
      path_no_(100) {
  rgb_ = set_rgb(&maxcolor_);
}

vunek_output::ps_projection::~ps_projection() { delete[] rgb_; }

float vunek_output::ps_projection::bound(float min, float val, float max) {
  if (!(val < max))  // also when val is not a number
    return max;
  return val > min ? val : min;
}

int vunek_output::ps_projection::cartesian_to_spherical(double x, double y, double z,
                                                        double* theta, double* delta,
                                                        double* r) {
  const double p = std::sqrt(x * x + y * y);
  *r = std::sqrt(x * x + y * y + z * z);
  *delta = std::asin(z / *r);
  if (p > 0)
    *theta = x > 0 ? std::asin(y / p) : pi - std::asin(y / p);
  else
    *theta = 0;
  return 1;
}

int vunek_output::ps_projection::redistribute_values(int data_size, std::vector<float>* xydata,
                                                     std::vector<float>* xyfactors, float x,
                                                     float y, float val) {
  const float last = static_cast<float>(data_size - 1);
  const int xceil = static_cast<int>(bound(0, std::ceil(x), last));
  const int xfloor = static_cast<int>(bound(0, std::floor(x), last));
  const int yceil = static_cast<int>(bound(0, std::ceil(y), last));
  const int yfloor = static_cast<int>(bound(0, std::floor(y), last));
  // The farther node gets the larger share; a node under the point gets none.
  const int nodes[4][2] = {{xceil, yceil}, {xceil, yfloor}, {xfloor, yceil}, {xfloor, yfloor}};
  for (const auto& node : nodes) {
    const float dx = x - node[0], dy = y - node[1];
    const float d = std::sqrt(dx * dx + dy * dy);
    const int k = data_size * node[0] + node[1];
    (*xydata)[k] += d * val;
    (*xyfactors)[k] += d;
  }
  return 1;
}

int vunek_output::ps_projection::contour_tracer(FILE* psfile, double* x_data, double* y_data,
                                                double* z_data, float data_size, float level) {
  Csite site{};
  site.imax = site.jmax = static_cast<long>(data_size);
  site.x = x_data;
  site.y = y_data;
  site.z = z_data;
  std::vector<Cdata> flags(site.imax * site.jmax + site.imax + 1);
  std::vector<short> saddles(site.imax * site.jmax, 0);
  site.data = flags.data();
  site.triangle = saddles.data();
  site.reg = nullptr;
  site.zlevel[0] = site.zlevel[1] = level;
  data_init(&site, 0, 0);

  long nparts = 0, ntotal = 0;
  for (long n = curve_tracer(&site, 0); n != 0; n = curve_tracer(&site, 0)) {
    if (n > 0) {
      ++nparts;
      ntotal += n;
    } else {
      ntotal -= n;  // counted here, drawn as part of another curve
    }
  }
  if (nparts == 0)
    return 1;

  std::vector<double> xs(ntotal), ys(ntotal);
  std::vector<long> nseg0(nparts);
  site.xcp = xs.data();
  site.ycp = ys.data();
  long ntotal2 = 0;
  long filled = 0;
  // Polylines beyond those counted have no room in nseg0 and are not drawn.
  while (filled < nparts) {
    const long n = curve_tracer(&site, 1);
    if (ntotal2 + n > ntotal) {
      std::fputs(fill_overrun, stderr);
      return 0;
    }
    if (n == 0)
      break;
    if (n < 0) {
      std::fputs(negative_fill, stderr);
      return 0;
    }
    nseg0[filled++] = n;
    site.xcp += n;
    site.ycp += n;
    ntotal2 += n;
  }

  const double* x = xs.data();
  const double* y = ys.data();
  std::vector<float> pairs;
  for (long part = 0; part < filled; ++part) {
    pairs.clear();
    for (long i = 0; i < nseg0[part]; ++i, ++x, ++y) {
      pairs.push_back(static_cast<float>(*x));
      pairs.push_back(static_cast<float>(*y));
    }
    pspath(psfile, pairs.data(), static_cast<int>(nseg0[part]), contour_lwidth, path_no_);
    ++path_no_;
  }
  return 1;
}

void vunek_output::ps_projection::accumulate_directions(vunek_dataset* input_vunek_dataset,
                                                        std::vector<float>* sums,
                                                        std::vector<float>* weights) {
  const clipper::HKL_info& hkls = input_vunek_dataset->get_hkls();
  const clipper::Cell& cell = hkls.cell();
  const clipper::Spacegroup& spacegroup = hkls.spacegroup();
  for (const delta_theta& d : input_vunek_dataset->get_icodata()) {
    if (!(d.npoints > 0))
      continue;
    const clipper::Coord_reci_frac direction =
        clipper::Coord_reci_orth(clipper::Vec3<double>(std::cos(d.delta) * std::cos(d.theta),
                                                       std::cos(d.delta) * std::sin(d.theta),
                                                       std::sin(d.delta)))
            .coord_reci_frac(cell);
    for (int s = 0; s < spacegroup.num_symops(); ++s) {
      const clipper::Coord_reci_frac moved = direction.transform(spacegroup.symop(s));
      for (int friedel : {-1, 1}) {
        const clipper::Coord_reci_orth u =
            clipper::Coord_reci_frac(double(friedel) * moved).coord_reci_orth(cell);
        if (!(u[2] >= -equator_tolerance))  // the upper hemisphere, equator included
          continue;
        double theta = 0, delta = 0, r = 0;
        cartesian_to_spherical(u[0], u[1], u[2], &theta, &delta, &r);
        const float r_projection = static_cast<float>(projected_radius(pi / 2 - delta));
        const float x_projection = static_cast<float>(std::cos(theta) * r_projection);
        const float y_projection = static_cast<float>(std::sin(theta) * r_projection);
        redistribute_values(grid_size, sums, weights, grid_last * (x_projection + 0.5f),
                            grid_last * (y_projection + 0.5f),
                            static_cast<float>(d.average_intensity));
      }
    }
  }
}

int vunek_output::ps_projection::draw_projection(vunek_dataset* input_vunek_dataset,
                                                 int n_contour_levels) {
  const double w = ps_width_;
  const double x_zero = ps_lowercornerx_ + w / 2;
  const double y_zero = ps_lowercornery_ + w / 2;
  const double half = w / 2;

  pslwidth(psfile__, 0.1f);
  pscolor(psfile__, rgb_, black);
  // Every 10 degrees of polar angle; the ring of 90 is the rim.
  for (double a = 0; a <= 90; a += 10)
    pscircle(psfile__, x_zero, y_zero, w * projected_radius(a * pi / 180));
  pslwidth(psfile__, 1);
  pscircle(psfile__, x_zero, y_zero, w * 0.5);
  pslwidth(psfile__, 0.1f);
  for (double a = 0; a <= 360; a += 10)
    psline(psfile__, x_zero, y_zero, x_zero + std::cos(a * pi / 180) * half,
           y_zero + std::sin(a * pi / 180) * half);
  pslwidth(psfile__, 1);
  psline(psfile__, x_zero + half + 10, y_zero, x_zero - half, y_zero);
  pstext(psfile__, x_zero + half + 5, y_zero + 2, axis_label_size, "X");
  psline(psfile__, x_zero, y_zero + half + 10, x_zero, y_zero - half);
  pstext(psfile__, x_zero + 2, y_zero + half + 5, axis_label_size, "Y");

  const std::vector<delta_theta>& directions = input_vunek_dataset->get_icodata();
  float ave_min = 9999, ave_max = 0;
  for (const delta_theta& d : directions) {
    if (!(d.npoints > 0))
      continue;
    const float average = static_cast<float>(d.average_intensity);
    if (average > ave_max)
      ave_max = average;
    if (average < ave_min)
      ave_min = average;
  }

  pscolor(psfile__, rgb_, red);
  std::vector<float> sums(grid_nodes, 0.0f), weights(grid_nodes, 0.0f);
  accumulate_directions(input_vunek_dataset, &sums, &weights);

  pscolor(psfile__, rgb_, black);
  // Nodes outside the disc, and inside it without a direction, hold 0: below every level,
  // so every contour closes inside the grid.
  std::vector<double> x(grid_nodes), y(grid_nodes), z(grid_nodes);
  for (int i = 0; i < grid_size; ++i)
    for (int j = 0; j < grid_size; ++j) {
      const int k = grid_size * i + j;
      const double u = i / double(grid_last) - 0.5, v = j / double(grid_last) - 0.5;
      x[k] = w * u + x_zero;
      y[k] = w * v + y_zero;
      z[k] = weights[k] > 0 && u * u + v * v < 0.25 ? sums[k] / weights[k] : 0;
    }

  const float step = (ave_max - ave_min) / n_contour_levels;
  // The levels follow a running single-precision sum; a step too small to move it ends them.
  for (float level = ave_min + step; ave_max > level;) {
    contour_tracer(psfile__, x.data(), y.data(), z.data(), grid_size, level);
    const float next = level + step;
    if (!(next > level))
      break;
    level = next;
  }
  return 1;
}

int vunek_output::ps_projection::mark_phaser_solutions(std::vector<float>* euler_angles,
                                                       float size, float lwidth) {
  const float w = ps_width_;
  const float x_zero = ps_lowercornerx_ + w / 2;
  const float y_zero = ps_lowercornery_ + w / 2;
  pscolor(psfile__, rgb_, black);
  pslwidth(psfile__, lwidth);
  if (!euler_angles)
    return 1;
  // The first angle is the azimuth, the second the polar angle; an incomplete last
  // triple is dropped, and so is one that is no orientation at all.
  for (std::size_t s = 0; s + 3 <= euler_angles->size(); s += 3) {
    if (!vunek_phaser::is_finite_solution(&(*euler_angles)[s]))
      continue;
    float a = (*euler_angles)[s];
    float b = (*euler_angles)[s + 1];
    fold_to_upper_hemisphere(a, b);
    const float r_projection = static_cast<float>(projected_radius(b));
    const float x_projection = std::cos(a) * r_projection;
    const float y_projection = std::sin(a) * r_projection;
    psx(psfile__, w * x_projection + x_zero, w * y_projection + y_zero, size, lwidth);
  }
  return 1;
}
