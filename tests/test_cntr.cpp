// The contour tracer: hand-made meshes with known curves, properties of the curves of
// random fields, and records that break the calling contract.
#include <gtest/gtest.h>

#include <climits>  // for LONG_MAX
#include <cmath>    // for isfinite, fabs
#include <limits>   // for quiet_NaN
#include <random>
#include <string>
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

}  // namespace
