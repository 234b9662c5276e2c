// The contour tracer: hand-made meshes with known curves, properties of the curves of
// random fields, and records that break the calling contract.
#include <gtest/gtest.h>

#include <climits>  // for LONG_MAX, LONG_MIN
#include <cmath>    // for isfinite, isnan, fabs, floor, sin, cos
#include <cstdlib>  // for labs
#include <limits>   // for quiet_NaN
#include <random>
#include <string>
#include <utility>  // for move, pair
#include <vector>

#include "cntr.h"

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

struct mesh {
  long imax, jmax;
  std::vector<double> x, y, z;
};

// Point (i, j) at (i, j); values listed row by row, bottom row first.
mesh unit_mesh(long imax, long jmax, std::vector<double> z) {
  mesh m{imax, jmax, {}, {}, std::move(z)};
  for (long j = 0; j < jmax; ++j)
    for (long i = 0; i < imax; ++i) {
      m.x.push_back(i);
      m.y.push_back(j);
    }
  return m;
}

// A record for one level with its flag and saddle arrays, set up by data_init.
struct tracer {
  explicit tracer(const mesh& field, double level, bool with_saddles = true)
      : m(field), data(field.imax * (field.jmax + 1) + 1), triangle(field.imax * field.jmax) {
    site.imax = m.imax;
    site.jmax = m.jmax;
    site.x = m.x.data();
    site.y = m.y.data();
    site.z = m.z.data();
    site.data = data.data();
    site.triangle = with_saddles ? triangle.data() : nullptr;
    site.zlevel[0] = site.zlevel[1] = level;
    init_result = data_init(&site, 0, 0);
  }
  Cdata flags(long i, long j) const { return data[i + j * m.imax]; }

  const mesh& m;
  std::vector<Cdata> data;
  std::vector<short> triangle;
  Csite site{};
  int init_result;
};

struct curve_start {
  long edge0, left0;
  bool operator==(const curve_start& o) const { return edge0 == o.edge0 && left0 == o.left0; }
};

struct point {
  double x, y;
  bool operator==(const point& o) const { return x == o.x && y == o.y; }
};
using polyline = std::vector<point>;

void PrintTo(const point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
void PrintTo(const curve_start& s, std::ostream* os) {
  *os << "{" << s.edge0 << ", " << s.left0 << "}";
}

struct counting_result {
  std::vector<long> counts;  // every result before the final 0
  std::vector<curve_start> starts;
  long total = 0;
  bool ended = false;  // the pass returned 0 on its own
};

struct filling_result {
  std::vector<polyline> polylines;
  std::vector<curve_start> starts;
  bool negative = false;
  bool ended = false;
};

// Each call either moves the search on or takes a later start of the same point, so a
// tracer that ends at all ends within this many calls.
long call_limit(const tracer& t) { return 4 * t.m.imax * t.m.jmax + 8; }

counting_result counting_pass(tracer& t) {
  counting_result r;
  for (long call = 0; call < call_limit(t); ++call) {
    const long n = curve_tracer(&t.site, 0);
    if (n == 0) {
      r.ended = true;
      break;
    }
    r.counts.push_back(n);
    r.starts.push_back({t.site.edge0, t.site.left0});
    r.total += std::labs(n);
  }
  return r;
}

// Writes into arrays of exactly `total` points, as the projection allocates them.
filling_result filling_pass(tracer& t, long total) {
  filling_result r;
  std::vector<double> xs(total), ys(total);
  t.site.xcp = xs.data();
  t.site.ycp = ys.data();
  long written = 0;
  for (long call = 0; call < call_limit(t); ++call) {
    const long n = curve_tracer(&t.site, 1);
    if (n <= 0) {
      r.negative = n < 0;
      r.ended = n == 0;
      break;
    }
    if (written + n > total) {
      ADD_FAILURE() << "the filling pass wrote " << written + n << " of " << total << " points";
      break;
    }
    polyline line;
    for (long k = written; k < written + n; ++k) line.push_back({xs[k], ys[k]});
    r.polylines.push_back(line);
    r.starts.push_back({t.site.edge0, t.site.left0});
    written += n;
    t.site.xcp += n;
    t.site.ycp += n;
  }
  return r;
}

// ---------------------------------------------------------------------------------------
// Hand-made meshes

const std::vector<double> high_centre = {0, 0, 0, 0, 1, 0, 0, 0, 0};

class CntrLevelOutsideValues : public ::testing::TestWithParam<double> {};

TEST_P(CntrLevelOutsideValues, SetsNoStartAndBothPassesEndAtOnce) {
  mesh m = unit_mesh(4, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  tracer t(m, GetParam());
  EXPECT_EQ(t.init_result, 1);
  EXPECT_EQ(t.site.count, 0);
  for (Cdata d : t.data) EXPECT_EQ(d & any_start, 0);
  EXPECT_TRUE(t.data[0] & search_end);
  EXPECT_EQ(curve_tracer(&t.site, 0), 0);
  double out[1];
  t.site.xcp = t.site.ycp = out;
  EXPECT_EQ(curve_tracer(&t.site, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(BelowAtAndAboveEveryValue, CntrLevelOutsideValues,
                         ::testing::Values(-5.0, 0.99, 12.0, 40.0));

TEST(CntrMeshes, HighCentreGivesOneClosedCurveBelowRightAboveLeft) {
  mesh m = unit_mesh(3, 3, high_centre);
  tracer t(m, 0.5);
  counting_result c = counting_pass(t);
  EXPECT_EQ(c.counts, std::vector<long>{5});
  EXPECT_TRUE(c.ended);
  filling_result f = filling_pass(t, c.total);
  ASSERT_EQ(f.polylines.size(), 1u);
  EXPECT_EQ(f.polylines[0], (polyline{{1, 0.5}, {1.5, 1}, {1, 1.5}, {0.5, 1}, {1, 0.5}}));
  EXPECT_TRUE(f.ended);
}

TEST(CntrMeshes, SaddleGivesTwoOpenCurvesAndFixesTheZone) {
  mesh m = unit_mesh(2, 2, {1, 0, 0, 1});
  tracer t(m, 0.5);
  counting_result c = counting_pass(t);
  EXPECT_EQ(c.counts, (std::vector<long>{2, 2}));
  EXPECT_EQ(t.triangle[3], 1);
  filling_result f = filling_pass(t, c.total);
  ASSERT_EQ(f.polylines.size(), 2u);
  EXPECT_EQ(f.polylines[0], (polyline{{0.5, 0}, {1, 0.5}}));
  EXPECT_EQ(f.polylines[1], (polyline{{0, 0.5}, {0.5, 1}}));
  EXPECT_EQ(t.triangle[3], 1);
}

// A value at the level is below it: the crossing on an edge ending there lies on the point.
// A value that is not a number is below every level too and takes the crossing likewise.
class CntrValueBelowLevel : public ::testing::TestWithParam<double> {};

TEST_P(CntrValueBelowLevel, CountsAsBelowAndTakesTheCrossing) {
  std::vector<double> z = high_centre;
  z[1] = GetParam();
  mesh m = unit_mesh(3, 3, z);
  tracer t(m, 0.5);
  EXPECT_EQ(t.flags(1, 0) & level_class, 0);
  counting_result c = counting_pass(t);
  EXPECT_EQ(c.counts, std::vector<long>{5});
  filling_result f = filling_pass(t, c.total);
  ASSERT_EQ(f.polylines.size(), 1u);
  EXPECT_EQ(f.polylines[0], (polyline{{1, 0}, {1.5, 1}, {1, 1.5}, {0.5, 1}, {1, 0}}));
}

INSTANTIATE_TEST_SUITE_P(AtLevelAndNotANumber, CntrValueBelowLevel, ::testing::Values(0.5, nan));

TEST(CntrMeshes, FieldOfNotANumbersHasNoCurve) {
  mesh m = unit_mesh(3, 3, std::vector<double>(9, nan));
  tracer t(m, -1e300);
  EXPECT_EQ(t.site.count, 0);
  EXPECT_EQ(curve_tracer(&t.site, 0), 0);
}

// A finger of high values hanging from the top edge: the interior start on its tip comes
// first and reaches the outline, so it is counted in part and returned negative; the curve
// then comes back whole from its boundary end.
TEST(CntrMeshes, InteriorStartOfOpenCurveIsProvisional) {
  mesh m = unit_mesh(3, 3, {0, 0, 0, 0, 1, 0, 0, 1, 0});
  tracer t(m, 0.5);
  counting_result c = counting_pass(t);
  EXPECT_EQ(c.counts, (std::vector<long>{-3, 2}));
  EXPECT_EQ(c.starts, (std::vector<curve_start>{{4, 1}, {7, -3}}));
  EXPECT_TRUE(t.flags(1, 1) & provisional_start);
  filling_result f = filling_pass(t, c.total);
  ASSERT_EQ(f.polylines.size(), 1u);
  EXPECT_EQ(f.polylines[0], (polyline{{0.5, 2}, {0.5, 1}, {1, 0.5}, {1.5, 1}, {1.5, 2}}));
  EXPECT_EQ(f.starts, (std::vector<curve_start>{{7, -3}}));
}

// Point (2, 1) carries an interior start heading +i and a boundary start heading -j: the
// first is taken first and is provisional, the second then brings the whole curve.
TEST(CntrMeshes, StartsOfOnePointAreTakenInFixedOrder) {
  mesh m = unit_mesh(6, 2, {1, 0, 0, 0, 1, 1, 1, 0, 1, 0, 1, 1});
  tracer t(m, 0.5);
  EXPECT_EQ(t.flags(2, 1) & any_start, start_i_plus | start_j_minus);
  counting_result c = counting_pass(t);
  EXPECT_EQ(c.counts, (std::vector<long>{2, 2, -2, 1}));
  EXPECT_EQ(c.starts, (std::vector<curve_start>{{1, 6}, {4, 6}, {8, 1}, {8, -6}}));
  filling_result f = filling_pass(t, c.total);
  EXPECT_EQ(f.starts, (std::vector<curve_start>{{1, 6}, {4, 6}, {8, -6}}));
  ASSERT_EQ(f.polylines.size(), 3u);
  EXPECT_EQ(f.polylines[2], (polyline{{1.5, 1}, {2, 0.5}, {2.5, 1}}));
}

TEST(CntrMeshes, DumpShowsRecordAndFlagsTopRowFirst) {
  mesh m = unit_mesh(2, 2, {1, 0, 0, 1});
  tracer t(m, 0.5);
  ::testing::internal::CaptureStdout();
  print_Csite(&t.site);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "zlevels:      0.5      0.5\n"
            "edge 0, left 0, n 0, count 4, edge0 0, left0 0\n"
            "  level0 0, edge00 0\n"
            "0000\n"
            "0000 0000 \n"
            "0058 00bd \n"
            "0219 0118 \n"
            "\n");
}

// ---------------------------------------------------------------------------------------
// Random fields

enum class values { continuous, small_integers, with_not_a_numbers };

struct field_case {
  long imax, jmax;
  unsigned seed;
  values kind;
};

void PrintTo(const field_case& c, std::ostream* os) {
  *os << c.imax << "x" << c.jmax << " seed " << c.seed << " kind " << static_cast<int>(c.kind);
}

// A distorted grid, so that crossings of different edges do not share coordinates.
mesh random_mesh(const field_case& c) {
  std::mt19937 rng(c.seed);
  std::uniform_real_distribution<double> unit(0, 1);
  mesh m{c.imax, c.jmax, {}, {}, {}};
  for (long j = 0; j < c.jmax; ++j)
    for (long i = 0; i < c.imax; ++i) {
      m.x.push_back(i + 0.5 * (unit(rng) - 0.5));
      m.y.push_back(j + 0.5 * (unit(rng) - 0.5));
      double v = unit(rng);
      if (c.kind == values::small_integers) v = std::floor(4 * v);
      if (c.kind == values::with_not_a_numbers && unit(rng) < 0.1) v = nan;
      m.z.push_back(v);
    }
  return m;
}

std::vector<double> levels_for(values kind) {
  if (kind == values::small_integers) return {1.0, 1.5, 2.0};  // values at the level too
  return {0.2, 0.5, 0.77};
}

// An edge named as the tracer names it: its upper or right end and whether it is a j-edge.
struct mesh_edge {
  long p;
  bool j_edge;
  bool operator==(const mesh_edge& o) const { return p == o.p && j_edge == o.j_edge; }
};

struct crossing {
  mesh_edge edge;
  point place;
};

// Every edge whose ends lie on either side of the level, with the place where it is crossed.
std::vector<crossing> straddled_edges(const mesh& m, double level) {
  auto above = [&](long q) { return m.z[q] > level; };
  std::vector<crossing> r;
  auto add = [&](long a, long b, mesh_edge e) {
    if (above(a) == above(b)) return;
    double t = (level - m.z[a]) / (m.z[b] - m.z[a]);
    if (std::isnan(t)) t = above(a) ? 1.0 : 0.0;
    r.push_back({e, {m.x[a] + t * (m.x[b] - m.x[a]), m.y[a] + t * (m.y[b] - m.y[a])}});
  };
  for (long j = 0; j < m.jmax; ++j)
    for (long i = 0; i < m.imax; ++i) {
      const long p = i + j * m.imax;
      if (j >= 1) add(p - m.imax, p, {p, false});
      if (i >= 1) add(p - 1, p, {p, true});
    }
  return r;
}

bool near(const point& a, const point& b) {
  return std::fabs(a.x - b.x) < 1e-9 && std::fabs(a.y - b.y) < 1e-9;
}

std::vector<const crossing*> crossings_at(const std::vector<crossing>& edges, const point& p) {
  std::vector<const crossing*> r;
  for (const crossing& c : edges)
    if (near(c.place, p)) r.push_back(&c);
  return r;
}

bool on_outline(const mesh& m, const mesh_edge& e) {
  const long i = e.p % m.imax, j = e.p / m.imax;
  return e.j_edge ? (j == 0 || j == m.jmax - 1) : (i == 0 || i == m.imax - 1);
}

bool share_a_zone(const mesh& m, const mesh_edge& a, const mesh_edge& b) {
  auto zones = [&](const mesh_edge& e) {
    return std::vector<long>{e.p, e.p + (e.j_edge ? m.imax : 1)};
  };
  for (long za : zones(a))
    for (long zb : zones(b))
      if (za == zb) return true;
  return false;
}

// The order of one point's starts.
int start_rank(const mesh& m, long left) {
  if (left == 1) return 0;
  if (left == -1) return 1;
  return left == m.imax ? 2 : 3;
}

void expect_increasing_starts(const mesh& m, const std::vector<curve_start>& starts) {
  for (size_t k = 1; k < starts.size(); ++k) {
    const curve_start &a = starts[k - 1], &b = starts[k];
    EXPECT_TRUE(a.edge0 < b.edge0 ||
                (a.edge0 == b.edge0 && start_rank(m, a.left0) < start_rank(m, b.left0)))
        << "curve " << k;
  }
}

class CntrRandomField : public ::testing::TestWithParam<field_case> {};

TEST_P(CntrRandomField, FillingPassRetracesTheCountedCurves) {
  const mesh m = random_mesh(GetParam());
  for (double level : levels_for(GetParam().kind)) {
    SCOPED_TRACE(level);
    tracer t(m, level);
    counting_result c = counting_pass(t);
    ASSERT_TRUE(c.ended);
    const std::vector<Cdata> flags_after_counting = t.data;
    const std::vector<short> saddles_after_counting = t.triangle;
    filling_result f = filling_pass(t, c.total);
    ASSERT_TRUE(f.ended);

    std::vector<curve_start> marked;
    std::vector<long> marked_counts;
    for (size_t k = 0; k < c.counts.size(); ++k)
      if (c.counts[k] > 0) {
        marked.push_back(c.starts[k]);
        marked_counts.push_back(c.counts[k]);
      }
    EXPECT_EQ(f.starts, marked);
    ASSERT_EQ(f.polylines.size(), marked_counts.size());
    long filled = 0;
    for (size_t k = 0; k < f.polylines.size(); ++k) {
      EXPECT_GE(static_cast<long>(f.polylines[k].size()), marked_counts[k]);
      filled += f.polylines[k].size();
    }
    EXPECT_EQ(filled, c.total);
    expect_increasing_starts(m, c.starts);
    expect_increasing_starts(m, f.starts);

    EXPECT_EQ(t.data, flags_after_counting);
    EXPECT_EQ(t.triangle, saddles_after_counting);
    for (short entry : t.triangle) EXPECT_TRUE(entry == 0 || entry == 1 || entry == -1);
  }
}

TEST_P(CntrRandomField, EveryPointIsACrossingAtItsInterpolatedPlace) {
  const mesh m = random_mesh(GetParam());
  for (double level : levels_for(GetParam().kind)) {
    SCOPED_TRACE(level);
    tracer t(m, level);
    const std::vector<crossing> edges = straddled_edges(m, level);
    filling_result f = filling_pass(t, counting_pass(t).total);
    for (const polyline& line : f.polylines)
      for (const point& p : line) {
        EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
        EXPECT_FALSE(crossings_at(edges, p).empty()) << p.x << " " << p.y;
      }
  }
}

// Where no value lies at the level, every crossing has a place of its own, so each point
// names its edge: consecutive points cross edges of one zone, open curves run from outline
// to outline, and over all curves every straddled edge is crossed once.
class CntrContinuousField : public CntrRandomField {};

TEST_P(CntrContinuousField, EveryStraddledEdgeIsCrossedOnce) {
  const mesh m = random_mesh(GetParam());
  for (double level : levels_for(GetParam().kind)) {
    SCOPED_TRACE(level);
    tracer t(m, level);
    const std::vector<crossing> edges = straddled_edges(m, level);
    filling_result f = filling_pass(t, counting_pass(t).total);
    std::vector<int> times_crossed(edges.size());
    for (const polyline& line : f.polylines) {
      ASSERT_GE(line.size(), 2u);
      std::vector<mesh_edge> crossed;
      for (const point& p : line) {
        std::vector<const crossing*> at = crossings_at(edges, p);
        ASSERT_EQ(at.size(), 1u) << p.x << " " << p.y;
        crossed.push_back(at[0]->edge);
        if (crossed.size() > 1) {
          EXPECT_TRUE(share_a_zone(m, crossed[crossed.size() - 2], crossed.back()));
        }
      }
      const bool closed = crossed.front() == crossed.back();
      if (!closed) {
        EXPECT_TRUE(on_outline(m, crossed.front()));
        EXPECT_TRUE(on_outline(m, crossed.back()));
      }
      for (size_t k = 0; k + (closed ? 1 : 0) < crossed.size(); ++k)
        for (size_t e = 0; e < edges.size(); ++e)
          if (edges[e].edge == crossed[k]) ++times_crossed[e];
    }
    for (size_t e = 0; e < edges.size(); ++e)
      EXPECT_EQ(times_crossed[e], 1)
          << "edge " << edges[e].edge.p << (edges[e].edge.j_edge ? " j" : " i");
  }
}

std::vector<field_case> field_cases(std::vector<values> kinds) {
  const std::vector<std::pair<long, long>> sizes = {{2, 2}, {3, 3}, {2, 9}, {9, 2}, {5, 4},
                                                    {11, 7}, {20, 20}, {50, 50}};
  std::vector<field_case> r;
  for (values kind : kinds) {
    unsigned seed = 100 * static_cast<unsigned>(kind);
    for (const auto& size : sizes)
      for (int k = 0; k < 3; ++k) r.push_back({size.first, size.second, ++seed, kind});
  }
  return r;
}

INSTANTIATE_TEST_SUITE_P(SizesLevelsAndSeeds, CntrRandomField,
                         ::testing::ValuesIn(field_cases({values::continuous,
                                                          values::small_integers,
                                                          values::with_not_a_numbers})));
INSTANTIATE_TEST_SUITE_P(SizesLevelsAndSeeds, CntrContinuousField,
                         ::testing::ValuesIn(field_cases({values::continuous})));

// The projection's grids hold 0 on and outside the rim of their disc, below every level
// it traces, so all its contours are closed and none is counted in parts.
TEST(CntrRandomFields, FieldZeroOnItsOutlineGivesClosedCurvesOnly) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0, 1);
  mesh m = unit_mesh(50, 50, {});
  for (long j = 0; j < 50; ++j)
    for (long i = 0; i < 50; ++i) {
      const double u = i / 49.0 - 0.5, v = j / 49.0 - 0.5;
      const bool inside = u * u + v * v < 0.25;
      m.z.push_back(inside ? 1 + std::sin(9 * u) * std::cos(7 * v) + 0.2 * unit(rng) : 0);
    }
  for (double level : {0.5, 1.1, 1.6}) {
    SCOPED_TRACE(level);
    tracer t(m, level);
    counting_result c = counting_pass(t);
    ASSERT_FALSE(c.counts.empty());
    for (long n : c.counts) EXPECT_GT(n, 0);
    filling_result f = filling_pass(t, c.total);
    EXPECT_EQ(f.polylines.size(), c.counts.size());
    for (const polyline& line : f.polylines) EXPECT_EQ(line.front(), line.back());
  }
}

// ---------------------------------------------------------------------------------------
// Broken calling contracts: the tracer may give up, but stays inside its arrays.

struct size_case {
  long imax, jmax;
  int init_result;
};

void PrintTo(const size_case& c, std::ostream* os) { *os << c.imax << "x" << c.jmax; }

class CntrOddSizes : public ::testing::TestWithParam<size_case> {};

TEST_P(CntrOddSizes, GiveNoCurve) {
  // Large enough for every usable size of the table, far too small for the others.
  std::vector<double> coordinates(16, 1.0);
  std::vector<Cdata> data(16);
  std::vector<short> triangle(16);
  double out[1];
  Csite site{};
  site.imax = GetParam().imax;
  site.jmax = GetParam().jmax;
  site.x = site.y = site.z = coordinates.data();
  site.data = data.data();
  site.triangle = triangle.data();
  site.xcp = site.ycp = out;
  EXPECT_EQ(data_init(&site, 0, 0), GetParam().init_result);
  EXPECT_EQ(curve_tracer(&site, 0), 0);
  EXPECT_EQ(curve_tracer(&site, 1), 0);
  site.edge = 5;
  site.left = 1;
  EXPECT_EQ(zone_crosser(&site, 0, 0), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CntrOddSizes,
    ::testing::Values(size_case{1, 1, 1}, size_case{1, 6, 1}, size_case{6, 1, 1},
                      size_case{0, 0, 0}, size_case{0, 4, 0}, size_case{4, 0, 0},
                      size_case{-3, 2, 0}, size_case{2, -3, 0}, size_case{LONG_MAX, 2, 0},
                      size_case{2, LONG_MAX, 0}, size_case{LONG_MAX / 2, LONG_MAX / 2, 0}));

TEST(CntrBrokenRecord, MissingArraysGiveNoCurve) {
  mesh m = unit_mesh(3, 3, high_centre);
  {
    tracer t(m, 0.5);
    t.site.data = nullptr;
    EXPECT_EQ(curve_tracer(&t.site, 0), 0);
    EXPECT_EQ(data_init(&t.site, 0, 0), 0);
  }
  {
    tracer t(m, 0.5);
    t.site.z = nullptr;
    EXPECT_EQ(data_init(&t.site, 0, 0), 0);
    EXPECT_EQ(curve_tracer(&t.site, 0), 0);
  }
  {
    tracer t(m, 0.5);
    const long total = counting_pass(t).total;
    EXPECT_EQ(total, 5);
    t.site.xcp = t.site.ycp = nullptr;
    EXPECT_EQ(curve_tracer(&t.site, 1), 0);
  }
  EXPECT_EQ(data_init(nullptr, 0, 0), 0);
  EXPECT_EQ(curve_tracer(nullptr, 0), 0);
}

TEST(CntrBrokenRecord, FillingPassWithoutCountingPassWritesNothing) {
  mesh m = unit_mesh(3, 3, high_centre);
  tracer t(m, 0.5);
  double xs[1] = {-7}, ys[1] = {-7};
  t.site.xcp = xs;
  t.site.ycp = ys;
  EXPECT_EQ(curve_tracer(&t.site, 1), 0);
  EXPECT_EQ(xs[0], -7);
  EXPECT_EQ(ys[0], -7);
}

TEST(CntrBrokenRecord, PositionOutsideTheMeshIsRefused) {
  mesh m = unit_mesh(3, 3, high_centre);
  tracer t(m, 0.5);
  // Into a zone below the mesh, left of it, right of it, above it, past the arrays; steps
  // that are no direction; and an edge that the level does not cross, where the walk would
  // circle for ever.
  const std::vector<curve_start> outside = {{1, -3}, {0, 1}, {2, 1}, {5, 1}, {7, 3}, {-4, 1},
                                            {1000, -1}, {4, 2}, {4, 0}, {4, 6}, {1, 3}};
  for (const curve_start& position : outside) {
    t.site.edge = position.edge0;
    t.site.left = position.left0;
    t.site.n = 0;
    EXPECT_EQ(zone_crosser(&t.site, 0, 0), -1) << position.edge0 << " " << position.left0;
  }
}

TEST(CntrBrokenRecord, TracingStateOutOfRangeIsRefused) {
  mesh m = unit_mesh(3, 3, high_centre);
  const std::vector<void (*)(Csite&)> breakages = {
      [](Csite& s) { s.edge0 = LONG_MAX; }, [](Csite& s) { s.edge0 = -1; },
      [](Csite& s) { s.edge00 = 8; },       [](Csite& s) { s.left0 = 2; },
      [](Csite& s) { s.count = LONG_MIN; }, [](Csite& s) { s.points_left = LONG_MAX; },
      [](Csite& s) { s.points_left = -1; }};
  for (size_t k = 0; k < breakages.size(); ++k) {
    tracer t(m, 0.5);
    breakages[k](t.site);
    EXPECT_EQ(curve_tracer(&t.site, 0), 0) << k;
  }
  tracer t(m, 0.5);
  t.site.edge = LONG_MAX;
  t.site.left = 3;
  EXPECT_EQ(zone_crosser(&t.site, 0, 0), -1);
  t.site.edge = 4;
  t.site.n = LONG_MAX;
  EXPECT_EQ(zone_crosser(&t.site, 0, 0), -1);
}

// Garbage flags, saddle entries and tracing state, before the counting pass or between
// the passes: both passes must end, and the filling pass must not write more points than
// were counted.
struct garbage_case {
  unsigned seed;
  bool between_passes;
  bool with_saddles;
};

void PrintTo(const garbage_case& c, std::ostream* os) {
  *os << "seed " << c.seed << (c.between_passes ? " between passes" : " before counting")
      << (c.with_saddles ? "" : " no saddle array");
}

void scramble(tracer& t, std::mt19937& rng) {
  std::uniform_int_distribution<int> word(0, 0xffff), entry(-3, 3);
  std::bernoulli_distribution often(0.3);
  for (Cdata& d : t.data)
    if (often(rng)) d = static_cast<Cdata>(word(rng));
  for (short& e : t.triangle) e = static_cast<short>(entry(rng));
  const long points = t.m.imax * t.m.jmax;
  std::uniform_int_distribution<long> anywhere(0, points - 1);
  if (often(rng)) t.site.edge0 = anywhere(rng);
  if (often(rng)) t.site.edge00 = anywhere(rng);
  if (often(rng)) t.site.left0 = std::vector<long>{0, 1, -1, t.m.imax, -t.m.imax, 7}[rng() % 6];
  if (often(rng)) t.site.count = word(rng) - 100;
}

class CntrGarbageMarks : public ::testing::TestWithParam<garbage_case> {};

TEST_P(CntrGarbageMarks, PassesEndWithinTheirArrays) {
  const garbage_case& g = GetParam();
  std::mt19937 rng(g.seed);
  const mesh m = random_mesh({4 + static_cast<long>(g.seed % 9), 3 + static_cast<long>(g.seed % 5),
                              g.seed, values::continuous});
  for (double level : {0.3, 0.6}) {
    tracer t(m, level, g.with_saddles);
    if (!g.between_passes) scramble(t, rng);
    counting_result c = counting_pass(t);
    EXPECT_TRUE(c.ended);
    if (g.between_passes) scramble(t, rng);
    filling_result f = filling_pass(t, c.total);
    EXPECT_TRUE(f.ended || f.negative);
  }
}

std::vector<garbage_case> garbage_cases() {
  std::vector<garbage_case> r;
  for (unsigned seed = 1; seed <= 40; ++seed) r.push_back({seed, seed % 2 == 0, seed % 3 != 0});
  return r;
}

INSTANTIATE_TEST_SUITE_P(Seeds, CntrGarbageMarks, ::testing::ValuesIn(garbage_cases()));

// Without a saddle array the two crossings of a saddle zone may decide differently; the
// passes still end, and the filling pass stays within the counted points.
TEST(CntrBrokenRecord, NoSaddleArrayStaysWithinTheCount) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    const mesh m = random_mesh({30, 30, seed, values::continuous});
    for (double level : {0.25, 0.5}) {
      tracer t(m, level, false);
      counting_result c = counting_pass(t);
      EXPECT_TRUE(c.ended);
      filling_result f = filling_pass(t, c.total);
      EXPECT_TRUE(f.ended || f.negative);
    }
  }
}

}  // namespace
