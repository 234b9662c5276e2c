// The report's projection of the directional averages: the disc, the grid that the
// symmetry-expanded directions are spread over, the contour levels and the Phaser marks.
#include <gtest/gtest.h>

#include <algorithm>  // for sort
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "pslib.h"
#include "test_report_eps.h"
#include "wvunek_funcs.h"

class ps_projection_test_access {
 public:
  typedef vunek_output::ps_projection projection;

  static void accumulate(projection& p, vunek_dataset* dataset, std::vector<float>* sums,
                         std::vector<float>* weights) {
    p.accumulate_directions(dataset, sums, weights);
  }
  static void redistribute(projection& p, std::vector<float>* sums, std::vector<float>* weights,
                           float x, float y, float val) {
    p.redistribute_values(50, sums, weights, x, y, val);
  }
  static int trace(projection& p, FILE* f, std::vector<double>& x, std::vector<double>& y,
                   std::vector<double>& z, float level) {
    return p.contour_tracer(f, x.data(), y.data(), z.data(), 50, level);
  }
  static void spherical(projection& p, double x, double y, double z, double* theta,
                        double* delta, double* r) {
    p.cartesian_to_spherical(x, y, z, theta, delta, r);
  }
};

namespace {

using namespace report_eps;
typedef ps_projection_test_access access;
typedef vunek_output::ps_projection projection;

const double pi = 3.14159265358979323846;

// The projection of a report without a Phaser gain: corner (300, 530), 200 wide, so the
// disc's centre is (400, 630).
constexpr double corner_x = 300, corner_y = 530, width = 200;

class DirectionProjection : public ::testing::Test {
 protected:
  explicit DirectionProjection(const char* spacegroup = "P 1",
                               const clipper::Cell_descr& cell = {50, 50, 50, 90, 90, 90})
      : dataset(1) {
    dataset.get_hkls().init(clipper::Spacegroup(clipper::Spgr_descr(spacegroup)),
                            clipper::Cell(cell), clipper::Resolution(3.0), false);
  }

  void add_direction(double delta, double theta, double average, double npoints = 10) {
    dataset.get_icodata().push_back({delta, theta, average, npoints});
  }

  std::string drawn(int levels = 10) {
    return capture([&](FILE* f) {
      projection p(f, corner_x, corner_y, width);
      EXPECT_EQ(p.draw_projection(&dataset, levels), 1);
    });
  }

  // Sums and weights of the grid nodes.
  std::pair<std::vector<float>, std::vector<float>> grid() {
    std::vector<float> sums(2500, 0.0f), weights(2500, 0.0f);
    capture([&](FILE* f) {
      projection p(f, corner_x, corner_y, width);
      access::accumulate(p, &dataset, &sums, &weights);
    });
    return {sums, weights};
  }

  vunek_dataset dataset;
};

// Where the grid places the node (i, j) on the page.
std::pair<double, double> node_position(int i, int j) {
  return {width * (i / 49.0 - 0.5) + 400, width * (j / 49.0 - 0.5) + 630};
}

TEST_F(DirectionProjection, WithoutAveragedDirectionsOnlyTheDisc) {
  add_direction(0.5, 0.5, 3, 0);  // not averaged
  const std::string text = drawn();
  std::string expected = capture([](FILE* f) {
    int maxcolor = 0;
    float* rgb = set_rgb(&maxcolor);
    pslwidth(f, 0.1f);
    pscolor(f, rgb, 0);
    for (int a = 0; a <= 90; a += 10)
      pscircle(f, 400, 630, std::sin(a * pi / 360) * width / std::sqrt(2.0));
    pslwidth(f, 1);
    pscircle(f, 400, 630, 100);
    pslwidth(f, 0.1f);
    for (int a = 0; a <= 360; a += 10)
      psline(f, 400, 630, 400 + 100 * std::cos(a * pi / 180), 630 + 100 * std::sin(a * pi / 180));
    pslwidth(f, 1);
    psline(f, 510, 630, 300, 630);
    pstext(f, 505, 632, 12, "X");
    psline(f, 400, 740, 400, 530);
    pstext(f, 402, 735, 12, "Y");
    pscolor(f, rgb, 2);
    pscolor(f, rgb, 0);
    delete[] rgb;
  });
  EXPECT_EQ(text, expected);
}

TEST_F(DirectionProjection, EqualAveragesGiveNoContour) {
  add_direction(pi / 2, 0, 2.5);
  add_direction(0.4, 1.0, 2.5);
  add_direction(0.9, 2.0, 2.5);
  EXPECT_EQ(count_of(drawn(), "/p"), 0);
}

// A peak at the pole, 1 elsewhere: every level between the smallest and the largest
// average closes one contour around the pole's nodes.
struct level_case {
  const char* name;
  double ave_min, ave_max;
  int contours;
};

class ProjectionLevels : public DirectionProjection,
                         public ::testing::WithParamInterface<level_case> {};

TEST_P(ProjectionLevels, LevelsFollowTheRunningSinglePrecisionSum) {
  const level_case& c = GetParam();
  add_direction(pi / 2, 0, c.ave_max);
  add_direction(0.3, 1.0, c.ave_min);
  const std::vector<path> contours = paths_of(drawn());
  ASSERT_EQ(contours.size(), static_cast<std::size_t>(c.contours));
  for (std::size_t k = 0; k < contours.size(); ++k) {
    EXPECT_EQ(contours[k].number, 100 + static_cast<int>(k));
    EXPECT_FALSE(contours[k].filled);
    EXPECT_DOUBLE_EQ(contours[k].lwidth, 0.5);
    // Closed: the first point comes back at the end.
    ASSERT_GE(contours[k].points.size(), 5u);
    EXPECT_EQ(contours[k].points.front(), contours[k].points.back());
    // Around the pole's nodes, inside the disc.
    for (const auto& point : contours[k].points) {
      EXPECT_NEAR(point.first, 400, 8);
      EXPECT_NEAR(point.second, 630, 8);
    }
  }
  // Higher levels lie closer to the peak, so the contours shrink.
  for (std::size_t k = 1; k < contours.size(); ++k)
    EXPECT_LT(std::fabs(contours[k].points[0].first - 400) +
                  std::fabs(contours[k].points[0].second - 630),
              std::fabs(contours[k - 1].points[0].first - 400) +
                  std::fabs(contours[k - 1].points[0].second - 630));
}

INSTANTIATE_TEST_SUITE_P(
    Levels, ProjectionLevels,
    ::testing::Values(level_case{"OneToTwo", 1, 2, 9},
                      // The tenth sum falls just below 3.7 and is traced as well.
                      level_case{"HalfToThreePointSeven", 0.5, 3.7, 10}),
    [](const ::testing::TestParamInfo<level_case>& info) { return info.param.name; });

// A step that cannot move a single-precision level ends the levels.
TEST_F(DirectionProjection, LevelsEndWhenTheStepCannotMoveTheLevel) {
  add_direction(pi / 2, 0, 1000.0001);
  add_direction(0.3, 1.0, 1000);
  const std::string text = drawn(1 << 30);
  EXPECT_EQ(count_of(text, "/p"), 1);
}

TEST_F(DirectionProjection, PoleSpreadsOverTheFourCentralNodes) {
  add_direction(pi / 2, 0, 3);
  const auto g = grid();
  for (int k = 0; k < 2500; ++k) {
    const bool central = k == 50 * 24 + 24 || k == 50 * 24 + 25 || k == 50 * 25 + 24 ||
                         k == 50 * 25 + 25;
    EXPECT_EQ(g.second[k] > 0, central) << k;
    if (central) {
      EXPECT_FLOAT_EQ(g.second[k], std::sqrt(0.5f));
      EXPECT_FLOAT_EQ(g.first[k], 3 * std::sqrt(0.5f));
    }
  }
}

// Both Friedel mates of an equator direction lie on the upper hemisphere's rim, opposite
// each other. (At azimuth 0.5 the cell's round trip leaves the third coordinate exactly 0.)
TEST_F(DirectionProjection, EquatorDirectionCountsForBothFriedelMates) {
  add_direction(0, 0.5, 2);
  const auto g = grid();
  std::vector<int> expected;
  for (double mate : {-1.0, 1.0}) {
    const double x = 49 * (mate * std::cos(0.5) * 0.5 + 0.5);
    const double y = 49 * (mate * std::sin(0.5) * 0.5 + 0.5);
    for (double i : {std::floor(x), std::ceil(x)})
      for (double j : {std::floor(y), std::ceil(y)})
        expected.push_back(50 * static_cast<int>(i) + static_cast<int>(j));
  }
  std::vector<int> weighted;
  for (int k = 0; k < 2500; ++k)
    if (g.second[k] > 0)
      weighted.push_back(k);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(weighted, expected);
}

// Below the equator a direction shows only through its Friedel mate.
TEST_F(DirectionProjection, LowerHemisphereDirectionShowsThroughItsFriedelMate) {
  add_direction(-pi / 2, 0, 3);
  const auto g = grid();
  EXPECT_FLOAT_EQ(g.second[50 * 24 + 24], std::sqrt(0.5f));
}

class OrthorhombicProjection : public DirectionProjection {
 protected:
  OrthorhombicProjection() : DirectionProjection("P 21 21 21") {}
};

// mmm: a general direction has four images on the upper hemisphere, mirrored in both axes.
TEST_F(OrthorhombicProjection, SymmetryMatesMirrorTheGrid) {
  add_direction(0.6, 0.4, 2);
  const auto g = grid();
  float total = 0;
  for (int i = 0; i < 50; ++i)
    for (int j = 0; j < 50; ++j) {
      const float w = g.second[50 * i + j];
      total += w;
      EXPECT_NEAR(w, g.second[50 * (49 - i) + j], 1e-4) << i << " " << j;
      EXPECT_NEAR(w, g.second[50 * i + 49 - j], 1e-4) << i << " " << j;
    }
  EXPECT_GT(total, 0);
  // The image in the first quadrant: azimuth 0.4 at polar angle pi/2 - 0.6.
  const double r = std::sin((pi / 2 - 0.6) / 2) / std::sqrt(2.0);
  const int i = static_cast<int>(49 * (r * std::cos(0.4) + 0.5));
  const int j = static_cast<int>(49 * (r * std::sin(0.4) + 0.5));
  EXPECT_GT(g.second[50 * i + j], 0);
}

// An unequal-edge cell: the round trip through its matrices leaves equator directions a
// little above or below the plane. The grid must keep the mmm symmetry all the same, at
// the rim too.
class UnequalEdgeProjection : public DirectionProjection {
 protected:
  UnequalEdgeProjection() : DirectionProjection("P 21 21 21", {39.8, 78.4, 90.1, 90, 90, 90}) {}
};

TEST_F(UnequalEdgeProjection, EquatorDirectionsKeepTheSymmetry) {
  for (int k = 0; k < 90; ++k)
    add_direction(0, k * pi / 180, 1 + 0.01 * k);
  const auto g = grid();
  int rim_nodes = 0;
  for (int i = 0; i < 50; ++i)
    for (int j = 0; j < 50; ++j) {
      const float w = g.second[50 * i + j];
      rim_nodes += w > 0 ? 1 : 0;
      for (int mirrored : {50 * (49 - i) + j, 50 * i + 49 - j, 50 * (49 - i) + 49 - j}) {
        EXPECT_NEAR(w, g.second[mirrored], 1e-4) << i << " " << j;
        EXPECT_NEAR(g.first[50 * i + j], g.first[mirrored], 1e-4) << i << " " << j;
      }
    }
  EXPECT_GT(rim_nodes, 0);
}

struct spread_case {
  const char* name;
  float x, y;
  // Node (i, j) and the weight that it receives.
  std::vector<std::pair<std::pair<int, int>, float>> weights;
};

class ProjectionSpread : public DirectionProjection,
                         public ::testing::WithParamInterface<spread_case> {};

TEST_P(ProjectionSpread, FartherNodesGetTheLargerShare) {
  const spread_case& c = GetParam();
  std::vector<float> sums(2500, 0.0f), weights(2500, 0.0f);
  capture([&](FILE* f) {
    projection p(f, corner_x, corner_y, width);
    access::redistribute(p, &sums, &weights, c.x, c.y, 2);
  });
  std::vector<float> expected(2500, 0.0f);
  for (const auto& node : c.weights)
    expected[50 * node.first.first + node.first.second] += node.second;
  for (int k = 0; k < 2500; ++k) {
    EXPECT_FLOAT_EQ(weights[k], expected[k]) << k;
    EXPECT_FLOAT_EQ(sums[k], 2 * expected[k]) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, ProjectionSpread,
    ::testing::Values(
        spread_case{"Inside", 3.25f, 4.5f,
                    {{{4, 5}, std::sqrt(0.75f * 0.75f + 0.25f)},
                     {{4, 4}, std::sqrt(0.75f * 0.75f + 0.25f)},
                     {{3, 5}, std::sqrt(0.25f * 0.25f + 0.25f)},
                     {{3, 4}, std::sqrt(0.25f * 0.25f + 0.25f)}}},
        // A direction on a grid node gives that node no weight.
        spread_case{"OnANode", 10, 20, {}},
        spread_case{"WholeX", 10, 20.25f, {{{10, 21}, 1.5f}, {{10, 20}, 0.5f}}},
        // Beyond the grid the nodes are those of its border.
        spread_case{"BeyondTheBorder", 49.5f, -0.5f, {{{49, 0}, 4 * std::sqrt(0.5f)}}}),
    [](const ::testing::TestParamInfo<spread_case>& info) { return info.param.name; });

TEST_F(DirectionProjection, SphericalAnglesOfTheFourQuadrants) {
  capture([&](FILE* f) {
    projection p(f, corner_x, corner_y, width);
    double theta = 0, delta = 0, r = 0;
    access::spherical(p, 0, 0, 2, &theta, &delta, &r);
    EXPECT_DOUBLE_EQ(r, 2);
    EXPECT_DOUBLE_EQ(delta, pi / 2);
    EXPECT_DOUBLE_EQ(theta, 0);
    access::spherical(p, 1, 1, 0, &theta, &delta, &r);
    EXPECT_DOUBLE_EQ(theta, pi / 4);
    EXPECT_DOUBLE_EQ(delta, 0);
    access::spherical(p, -1, 1, 0, &theta, &delta, &r);
    EXPECT_DOUBLE_EQ(theta, 3 * pi / 4);
    access::spherical(p, -1, -1, 0, &theta, &delta, &r);
    EXPECT_DOUBLE_EQ(theta, 5 * pi / 4);
    access::spherical(p, 1, -1, -1, &theta, &delta, &r);
    EXPECT_DOUBLE_EQ(theta, -pi / 4);
    EXPECT_DOUBLE_EQ(delta, -std::asin(1 / std::sqrt(3.0)));
  });
}

// One level of a field with two bumps: two closed polylines, numbered on from 100, with
// nothing on standard error.
TEST_F(DirectionProjection, TracerDrawsEachPolylineOfALevel) {
  std::vector<double> x(2500), y(2500), z(2500, 0.0);
  for (int i = 0; i < 50; ++i)
    for (int j = 0; j < 50; ++j) {
      const int k = 50 * i + j;
      x[k] = node_position(i, j).first;
      y[k] = node_position(i, j).second;
    }
  z[50 * 10 + 10] = 2;
  z[50 * 30 + 20] = 2;
  z[50 * 31 + 20] = 2;
  int result = 0;
  testing::internal::CaptureStderr();
  const std::string text = capture([&](FILE* f) {
    projection p(f, corner_x, corner_y, width);
    result = access::trace(p, f, x, y, z, 1);
    access::trace(p, f, x, y, z, 3);  // above every value: nothing
    access::trace(p, f, x, y, z, 1.5f);
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(result, 1);
  const std::vector<path> paths = paths_of(text);
  ASSERT_EQ(paths.size(), 4u);
  for (std::size_t k = 0; k < paths.size(); ++k) {
    EXPECT_EQ(paths[k].number, 100 + static_cast<int>(k));
    EXPECT_EQ(paths[k].points.front(), paths[k].points.back());
  }
  // The single node's contour crosses its four edges halfway at level 1.
  const auto node = node_position(10, 10);
  const double spacing = width / 49;
  const path& single = paths[0].points.size() == 5 ? paths[0] : paths[1];
  ASSERT_EQ(single.points.size(), 5u);
  for (const auto& point : single.points)
    EXPECT_NEAR(std::fabs(point.first - node.first) + std::fabs(point.second - node.second),
                spacing / 2, 0.01);
}

// Size 5, line width 1.5, as the report marks them.
TEST_F(DirectionProjection, PhaserSolutionsAtAzimuthAndPolarAngle) {
  std::vector<float> angles{0, float(pi / 2), 1.0f,   float(pi / 2), float(pi / 6), 0.0f,
                            0.0f};  // the last triple is incomplete
  const std::string text = capture([&](FILE* f) {
    projection p(f, 200, 350, width);
    EXPECT_EQ(p.mark_phaser_solutions(&angles, 5, 1.5f), 1);
  });
  EXPECT_EQ(text.find("gsave   0.0000  0.0000  0.0000 Col\n 1.50 setlinewidth\n"), 0u);
  const auto marks = marks_of(text);
  ASSERT_EQ(marks.size(), 2u);
  // On the rim to the right; above the centre at the polar angle of 30 degrees.
  EXPECT_NEAR(marks[0].first, 400, 1e-4);
  EXPECT_NEAR(marks[0].second, 450, 1e-4);
  EXPECT_NEAR(marks[1].first, 300, 1e-4);
  EXPECT_NEAR(marks[1].second, 450 + width * std::sin(pi / 12) / std::sqrt(2.0), 1e-4);
  EXPECT_NE(text.find("-5.000000 -5.000000 m\n"), std::string::npos);

  const std::string none = capture([&](FILE* f) {
    projection p(f, 200, 350, width);
    p.mark_phaser_solutions(nullptr, 5, 1.5f);
  });
  EXPECT_TRUE(marks_of(none).empty());
}

// Where a direction, or its opposite when that lies above the equator, is drawn: from its
// unit vector, for the projection centred on (300, 450).
std::pair<double, double> axis_mark(double azimuth_degrees, double polar_degrees) {
  const double a = azimuth_degrees * pi / 180, b = polar_degrees * pi / 180;
  double v[3] = {std::sin(b) * std::cos(a), std::sin(b) * std::sin(a), std::cos(b)};
  if (v[2] < 0)
    for (double& c : v)
      c = -c;
  const double r = width * std::sin(std::acos(v[2]) / 2) / std::sqrt(2.0);
  const double azimuth = std::atan2(v[1], v[0]);
  return {300 + r * std::cos(azimuth), 450 + r * std::sin(azimuth)};
}

// Phaser's second angle runs to 180 degrees; a direction and its opposite are one axis.
TEST_F(DirectionProjection, SolutionBelowTheEquatorIsMarkedAtItsOppositeInsideTheDisc) {
  const struct {
    double azimuth, polar;
  } cases[] = {{30, 120}, {0, 90}, {-70, 180}, {45, -30}, {10, 200}, {250, 170}, {100, 60},
               {15, 400}};
  for (const auto& c : cases) {
    std::vector<float> angles{static_cast<float>(c.azimuth * pi / 180),
                              static_cast<float>(c.polar * pi / 180), 0.0f};
    const auto marks = marks_of(capture([&](FILE* f) {
      projection p(f, 200, 350, width);
      p.mark_phaser_solutions(&angles, 5, 1.5f);
    }));
    ASSERT_EQ(marks.size(), 1u);
    const auto expected = axis_mark(c.azimuth, c.polar);
    EXPECT_NEAR(marks[0].first, expected.first, 1e-3) << c.azimuth << " " << c.polar;
    EXPECT_NEAR(marks[0].second, expected.second, 1e-3) << c.azimuth << " " << c.polar;
    EXPECT_LE(std::hypot(marks[0].first - 300, marks[0].second - 450), width / 2 + 1e-3);
  }
  // (30, 120) is the axis at azimuth 210 and polar angle 60 degrees.
  const double r = width * std::sin(pi / 6) / std::sqrt(2.0);
  EXPECT_NEAR(axis_mark(30, 120).first, 300 + r * std::cos(7 * pi / 6), 1e-9);
  EXPECT_NEAR(axis_mark(30, 120).second, 450 + r * std::sin(7 * pi / 6), 1e-9);
}

// Angles that are no numbers would put "nan" into the page, which no interpreter takes.
TEST_F(DirectionProjection, SolutionWithNonFiniteAnglesIsNotMarked) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> angles{nan, 1.0f, 0.0f, 1.0f, inf, 0.0f, -inf, 1.0f, 0.0f,
                            1.0f, 1.0f, nan, 0.5f, 0.5f, 0.0f};
  const std::string text = capture([&](FILE* f) {
    projection p(f, 200, 350, width);
    p.mark_phaser_solutions(&angles, 5, 1.5f);
  });
  const auto marks = marks_of(text);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_NEAR(marks[0].first, axis_mark(0.5 * 180 / pi, 0.5 * 180 / pi).first, 1e-3);
  EXPECT_EQ(lower_case(text).find("nan"), std::string::npos);
  EXPECT_EQ(lower_case(text).find("inf"), std::string::npos);
}

}  // namespace
