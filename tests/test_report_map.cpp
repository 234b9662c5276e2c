// The classification map of the report: region and curve files of the installation, the
// data point, the frame with its ticks, and the axis labels.
#include <gtest/gtest.h>

#include <cmath>    // for nanf
#include <cstdio>   // for remove
#include <cstdlib>  // for setenv
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pslib.h"
#include "test_report_eps.h"
#include "wvunek_funcs.h"

using namespace report_eps;

namespace {

// The class under test; every case builds one over an in-memory stream and compares what its
// drawing calls write.
typedef vunek_output::ps_graph ps_graph;
typedef std::vector<std::pair<double, double>> points;

const std::string paths_dir = "/data/vunek3_paths/";
// The colour selection a map writes before a curve, a mark or the frame; several tests require it
// at offset 0 of the captured text.
const std::string black = "gsave   0.0000  0.0000  0.0000 Col\n";

// The first map of the page: 0 to 0.04 across, 0 to 10 up, in a box at (150, 310) of
// 300 by 200 points, so the file pair (0.5, 0.5) lies at the page point (300, 410).
struct first_map {
  // The data window: x runs 0 to 0.04, y runs 0 to 10. Region and curve files give fractions of
  // it, while draw_marker and draw_line take data values, so the marker at (0.02, 5) also lands at
  // (300, 410).
  float xmin = 0, xmax = 0.04f, ymin = 0, ymax = 10;
  // The page box: a fraction f across maps to 150 + 300f, so 0.1 gives 180 and 0.9 gives 420; a
  // fraction g up maps to 310 + 200g.
  float x0 = 150, y0 = 310, width = 300, height = 200;
};

class ClassificationMap : public ::testing::Test {
 protected:
  ClassificationMap() : install("report_map") {
    // The map looks up the installation's files through WVUNEK. The variable is overwritten so
    // each fixture's own temporary root is used rather than one left by an earlier test.
    setenv("WVUNEK", install.root.c_str(), 1);
  }

  // What `draw` writes through a map with the window's upper end `ymax` in DNA or RNA mode.
  std::string drawn(const std::function<void(ps_graph&)>& draw, float ymax = 10,
                    int use_vunek = 1) {
    const first_map m;
    return capture([&](FILE* f) {
      // The graph lives only inside the capture, so everything it writes is flushed before the
      // stream is closed and its text is read.
      ps_graph map(f, m.xmin, m.xmax, m.ymin, ymax, m.x0, m.y0, m.width, m.height, use_vunek);
      draw(map);
    });
  }

  std::string file(const std::string& name, const std::string& contents) {
    // Intermediate directories below the root are made by installation::write; the returned
    // absolute path is what the draw calls take.
    install.write(paths_dir + name, contents);
    return install.root + paths_dir + name;
  }

  // The region files of every class, each a small square, and the curves of both modes.
  void install_every_path_file() {
    // Each region file holds the square from 0.1 to 0.9 of the window, which the classification
    // test expects at (180, 330) to (420, 490).
    for (const std::string mode : {"vunek3", "wunek3"}) {
      for (int label = 1; label <= 3; ++label)
        for (int level : {1, 2, 3, 5, 6})
          file(mode + "_path" + std::to_string(label) + "_" + std::to_string(level) + ".dat",
               "0.1 0.1 0.9 0.1 0.9 0.9 0.1 0.9\n");
      // Curve a rises along the diagonal and curve b falls along the other, so their written
      // points tell the two apart.
      file(mode + "_path_a.dat", "0 0 1 1\n");
      file(mode + "_path_b.dat", "0 1 1 0\n");
    }
  }

  installation install;
};

TEST_F(ClassificationMap, RegionVerticesOutsideTheWindowMoveOntoItsBorder) {
  // Traced: (0.5, 0.5) stays at (300, 410); (1.5, 0.5) has its x clamped to 1, giving (450, 410);
  // (1.5, 1.5) is clamped on both axes to (450, 510); (0.5, -0.5) has its y clamped to 0, giving
  // (300, 310). Clamped vertices stay in the polygon instead of being dropped.
  const std::string region = file("region.dat", "0.5 0.5  1.5 0.5\n1.5 1.5  0.5 -0.5\n");
  int result = 0;
  const std::string text = drawn([&](ps_graph& map) {
    // The three colour components come back in the "r g b setrgbcolor" line with six decimals, as
    // light_red below.
    result = map.draw_filledpath(region.c_str(), 0.785f, 0.625f, 0.625f);
  });
  EXPECT_EQ(result, 1);
  const std::vector<path> written = paths_of(text);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].filled);
  // The first procedure of a fresh graph is numbered 0.
  EXPECT_EQ(written[0].number, 0);
  EXPECT_EQ(written[0].fill, "0.785000 0.625000 0.625000");
  EXPECT_EQ(written[0].points, (points{{300, 410}, {450, 410}, {450, 510}, {300, 310}}));
}

// Points outside the window are dropped; the curve then joins the points around the gap.
TEST_F(ClassificationMap, CurveLeavingAndReenteringTheWindowKeepsThePointsInside) {
  const std::string curve =
      file("curve.dat", "0.25 0.2\n0.5 0.4\n1.2 0.5\n0.75 0.6\n1.0 1.0\n1.0 1.1\n");
  const std::string text = drawn([&](ps_graph& map) { map.draw_path(curve.c_str(), 1.01f); });
  const std::vector<path> written = paths_of(text);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_FALSE(written[0].filled);
  // The stroke width is read from the line after "} bind def".
  EXPECT_FLOAT_EQ(written[0].lwidth, 1.01);
  // The last kept point lies on the window's corner.
  EXPECT_EQ(written[0].points, (points{{225, 350}, {300, 390}, {375, 430}, {450, 510}}));
  EXPECT_EQ(text.find(black), 0u);
}

struct file_case {
  const char* name;
  const char* contents;
  points expected;
};

class MapFileReading : public ClassificationMap,
                       public ::testing::WithParamInterface<file_case> {};

TEST_P(MapFileReading, CompletePairsUpToTheFirstTokenThatIsNoNumber) {
  const std::string curve = file("curve.dat", GetParam().contents);
  // The same text is read both as a curve and as a region, so both readers must agree on where a
  // file's pairs end.
  const std::string region = file("region.dat", GetParam().contents);
  const std::vector<path> written = paths_of(drawn([&](ps_graph& map) {
    map.draw_path(curve.c_str(), 1);
    map.draw_filledpath(region.c_str(), 0.5f, 0.5f, 0.5f);
  }));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].points, GetParam().expected);
  EXPECT_EQ(written[1].points, GetParam().expected);
  // The region, written second, takes the next procedure number after the curve's.
  EXPECT_EQ(written[1].number, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MapFileReading,
    ::testing::Values(
        file_case{"TrailingBlanksAndLineBreaks", "0.5 0.5\n0.75 0.6\n  \n\n", {{300, 410}, {375, 430}}},
        file_case{"OddCountLosesTheLastNumber", "0.5 0.5 0.75 0.6 0.25", {{300, 410}, {375, 430}}},
        file_case{"TokenThatIsNoNumber", "0.5\t0.5 0.75 0.6 x 1 1", {{300, 410}, {375, 430}}},
        file_case{"ExponentsAndSigns", "+5e-1 0.5E0 .75 6e-1", {{300, 410}, {375, 430}}},
        // An empty procedure that draws nothing, but still takes its number.
        file_case{"NoCompletePair", "0.5", {}},
        file_case{"EmptyFile", "", {}}),
    [](const ::testing::TestParamInfo<file_case>& info) { return info.param.name; });

TEST_F(ClassificationMap, MissingCurveFileLeavesOnlyTheColourSelection) {
  int result = -1;
  const std::string missing = install.root + paths_dir + "none.dat";
  // Only the colour selection is written: no procedure and no stroke. The call returns 0 for a
  // file it could not open.
  EXPECT_EQ(drawn([&](ps_graph& map) { result = map.draw_path(missing.c_str(), 1); }), black);
  EXPECT_EQ(result, 0);
}

TEST_F(ClassificationMap, MissingRegionFileWritesNothingAndTakesNoNumber) {
  const std::string missing = install.root + paths_dir + "none.dat";
  const std::string curve = file("curve.dat", "0.5 0.5");
  int result = -1;
  const std::string text = drawn([&](ps_graph& map) {
    result = map.draw_filledpath(missing.c_str(), 1, 0, 0);
    map.draw_path(curve.c_str(), 1);
  });
  EXPECT_EQ(result, 0);
  // The colour selection at offset 0 comes from the curve drawn afterwards, since the missing
  // region wrote nothing.
  EXPECT_EQ(text.find(black), 0u);
  const std::vector<path> written = paths_of(text);
  ASSERT_EQ(written.size(), 1u);
  // The missing region consumed no number, so the curve is still procedure 0.
  EXPECT_EQ(written[0].number, 0);
}

// A curve wholly above a low window draws nothing but takes its procedure number.
TEST_F(ClassificationMap, CurveAboveTheWindowIsAnEmptyProcedure) {
  const std::string curve = file("curve.dat", "0.5 0.5 0.6 0.8");
  // With the window's top at 3, the y values 0.5 and 0.8 are far above it once scaled, so every
  // point is dropped.
  const std::vector<path> written = paths_of(drawn(
      [&](ps_graph& map) {
        map.draw_path(curve.c_str(), 1);
        map.draw_path(curve.c_str(), 1);
      },
      3));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_TRUE(written[0].points.empty());
  // The second, equally empty procedure still advances the count to 1.
  EXPECT_EQ(written[1].number, 1);
}

struct marker_case {
  const char* name;
  float x, y;
  bool drawn;
  double page_x, page_y;
};

class MapMarker : public ClassificationMap, public ::testing::WithParamInterface<marker_case> {};

TEST_P(MapMarker, XOnlyInsideTheWindowBordersIncluded) {
  const marker_case& c = GetParam();
  // draw_marker returns 1 whether or not the mark falls inside the window; the size 5 and the
  // width 1.5 show up as the mark's offset and its "1.50 setlinewidth".
  const std::string text = drawn([&](ps_graph& map) { EXPECT_EQ(map.draw_marker(c.x, c.y, 5, 1.5f), 1); });
  EXPECT_EQ(text.find(black + " 1.50 setlinewidth\n"), 0u) << text;
  const auto marks = marks_of(text);
  if (c.drawn) {
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0], std::make_pair(c.page_x, c.page_y));
    // The stroke of the X starts 5 points below and left of its centre.
    EXPECT_NE(text.find("-5.000000 -5.000000 m\n"), std::string::npos);
  } else {
    EXPECT_TRUE(marks.empty()) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, MapMarker,
    ::testing::Values(marker_case{"Inside", 0.02f, 5, true, 300, 410},
                      marker_case{"UpperRightCorner", 0.04f, 10, true, 450, 510},
                      marker_case{"LowerLeftCorner", 0, 0, true, 150, 310},
                      marker_case{"RightOfTheWindow", 0.041f, 5, false, 0, 0},
                      marker_case{"AboveTheWindow", 0.02f, 10.5f, false, 0, 0},
                      // No covering direction averaged: the strongest mean is -3.
                      marker_case{"BelowTheWindow", 0.02f, -3, false, 0, 0},
                      marker_case{"NotANumber", 0.02f, std::nanf(""), false, 0, 0}),
    [](const ::testing::TestParamInfo<marker_case>& info) { return info.param.name; });

struct classification_case {
  const char* name;
  int use_vunek;
  int label;
  std::vector<std::string> fills;
};

class MapClassification : public ClassificationMap,
                          public ::testing::WithParamInterface<classification_case> {};

TEST_P(MapClassification, RegionsLightToDarkThenTheTwoCurves) {
  const classification_case& c = GetParam();
  install_every_path_file();
  Vunek_Error* result = nullptr;
  // draw_svm_classification returns a heap object that the caller owns and deletes; a success is
  // number 0.
  const std::string text =
      drawn([&](ps_graph& map) { result = map.draw_svm_classification(c.label); }, 10,
            c.use_vunek);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->Number(), 0);
  EXPECT_STREQ(result->Message(), "Normal termination");
  delete result;

  const std::vector<path> written = paths_of(text);
  // DNA mode (use_vunek 1) writes three shaded regions and RNA mode two, each followed by the two
  // curves.
  ASSERT_EQ(written.size(), c.fills.size() + 2);
  for (std::size_t i = 0; i < written.size(); ++i)
    EXPECT_EQ(written[i].number, static_cast<int>(i));
  for (std::size_t i = 0; i < c.fills.size(); ++i) {
    EXPECT_TRUE(written[i].filled);
    EXPECT_EQ(written[i].fill, c.fills[i]);
    EXPECT_EQ(written[i].points, (points{{180, 330}, {420, 330}, {420, 490}, {180, 490}}));
  }
  const path& a = written[c.fills.size()];
  const path& b = written[c.fills.size() + 1];
  // Curve a is stroked at 1.0 and curve b at 1.01, which is how later tests tell which curve
  // survived.
  EXPECT_FLOAT_EQ(a.lwidth, 1.0);
  EXPECT_EQ(a.points, (points{{150, 310}, {450, 510}}));
  EXPECT_FLOAT_EQ(b.lwidth, 1.01);
  EXPECT_EQ(b.points, (points{{150, 510}, {450, 310}}));
  // The frame and its labels come last.
  EXPECT_GT(text.find("sqrt3\n"), text.rfind("/p"));
}

// The shades as written, in the order each class's regions are drawn.
const std::string light_red = "0.785000 0.625000 0.625000";
const std::string medium_red = "0.508000 0.266000 0.266000";
const std::string dark_red = "0.363000 0.082000 0.082000";
const std::string light_blue = "0.625000 0.625000 0.742000";
const std::string medium_blue = "0.266000 0.266000 0.402000";
const std::string dark_blue = "0.082000 0.082000 0.226000";
const std::string light_green = "0.625000 0.801000 0.625000";
const std::string medium_green = "0.266000 0.543000 0.266000";
const std::string dark_green = "0.082000 0.410000 0.082000";

INSTANTIATE_TEST_SUITE_P(
    Classes, MapClassification,
    ::testing::Values(
        classification_case{"DnaComplex", 1, 1, {light_red, medium_red, dark_red}},
        classification_case{"DnaOnly", 1, 2, {light_blue, medium_blue, dark_blue}},
        classification_case{"DnaProtein", 1, 3, {light_green, medium_green, dark_green}},
        classification_case{"RnaComplex", 0, 1, {light_red, medium_red}},
        classification_case{"RnaOnly", 0, 2, {light_blue, medium_blue}},
        // The protein class's second RNA region is dark green, not the medium shade.
        classification_case{"RnaProtein", 0, 3, {light_green, dark_green}}),
    [](const ::testing::TestParamInfo<classification_case>& info) { return info.param.name; });

TEST_F(ClassificationMap, EachFileIsLookedUpUnderTheRootOfTheMomentAndReadOnce) {
  install_every_path_file();
  // Without the files of the lighter shades those regions are left out.
  std::remove((install.root + paths_dir + "vunek3_path3_3.dat").c_str());
  std::remove((install.root + paths_dir + "vunek3_path_a.dat").c_str());
  Vunek_Error* result = nullptr;
  const std::string text = drawn([&](ps_graph& map) { result = map.draw_svm_classification(3); });
  EXPECT_EQ(result->Number(), 0);
  delete result;
  const std::vector<path> written = paths_of(text);
  // Two regions and one curve remain, so exactly the removed files were skipped.
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].fill, medium_green);
  EXPECT_EQ(written[1].fill, dark_green);
  EXPECT_EQ(written[2].number, 2);
  EXPECT_FLOAT_EQ(written[2].lwidth, 1.01);
}

TEST_F(ClassificationMap, UnknownLabelDrawsNothing) {
  install_every_path_file();
  for (int label : {0, 4, -1}) {
    Vunek_Error* result = nullptr;
    // An unknown label writes nothing at all, not even the colour selection, and returns error
    // number 1.
    EXPECT_EQ(drawn([&](ps_graph& map) { result = map.draw_svm_classification(label); }), "");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->Number(), 1);
    EXPECT_STREQ(result->Message(), "SVM classification error: label not recognized.");
    delete result;
  }
}

TEST_F(ClassificationMap, LineBetweenMappedPointsWithoutWindowTest) {
  // Built from the low-level calls that draw_line is expected to match byte for byte; set_rgb's
  // table is allocated with new[].
  std::string expected = capture([](FILE* f) {
    int maxcolor = 0;
    float* rgb = set_rgb(&maxcolor);
    pscolor(f, rgb, 0);
    pslwidth(f, 2);
    psline(f, 150, 310, 675, 810);
    delete[] rgb;
  });
  // Traced: x 0.07 is 1.75 windows across, giving 150 + 525 = 675; y 25 gives 310 + 500 = 810.
  // Neither end is held to the box, unlike region and curve vertices.
  EXPECT_EQ(drawn([](ps_graph& map) { map.draw_line(0, 0, 0.07f, 25, 2); }), expected);
}

// The labels of the frame: across at (X - 5, y0 - 12), up at (x0 - 13, Y - 5).
struct tick_case {
  const char* name;
  float ymax;
  float tickstep_y;
  std::vector<std::string> up_labels;
  std::vector<double> up_label_y;
};

class MapFrame : public ClassificationMap, public ::testing::WithParamInterface<tick_case> {};

TEST_P(MapFrame, TicksFollowTheRunningSinglePrecisionSum) {
  const tick_case& c = GetParam();
  const std::string text =
      drawn([&](ps_graph& map) { EXPECT_EQ(map.draw_frame(1.5f, 0.01f, c.tickstep_y), 1); },
            c.ymax);
  std::vector<std::string> across, up;
  std::vector<double> across_x, up_y;
  for (const report_eps::text& t : texts_of(text)) {
    // All frame labels are written at size 10. texts_of skips turned text, so only upright labels
    // are counted here.
    EXPECT_EQ(t.size, 10);
    // Labels across the bottom sit 12 points below the box; every other label must then be an up
    // label at x 150 - 13.
    if (t.y == 310 - 12) {
      across.push_back(t.content);
      across_x.push_back(t.x);
    } else {
      EXPECT_EQ(t.x, 150 - 13);
      up.push_back(t.content);
      up_y.push_back(t.y);
    }
  }
  // Single-character labels are written with a leading blank, as " 0" shows.
  EXPECT_EQ(across, (std::vector<std::string>{" 0", "0.01", "0.02", "0.03", "0.04"}));
  // The x tick step of 0.01 is a quarter of the window, so the ticks fall 75 points apart: 150,
  // 225, 300, 375, 450, and each label sits 5 points to the left.
  EXPECT_EQ(across_x, (std::vector<double>{145, 220, 295, 370, 445}));
  EXPECT_EQ(up, c.up_labels);
  EXPECT_EQ(up_y, c.up_label_y);
  // One tick per label: four sides and the ticks are the frame's lines.
  EXPECT_EQ(count_of(text, " L\n"), static_cast<int>(4 + across.size() + up.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, MapFrame,
    ::testing::Values(
        tick_case{"FullMap", 10, 2, {" 0", " 2", " 4", " 6", " 8", "10"},
                  {305, 345, 385, 425, 465, 505}},
        tick_case{"LowMap", 3, 0.6f, {" 0", "0.6", "1.2", "1.8", "2.4", " 3"},
                  {305, 345, 385, 425, 465, 505}},
        // The sixth sum passes 3.05: the top carries no tick.
        tick_case{"SumOvershootsTheTop", 3.05f, 0.61f, {" 0", "0.61", "1.2", "1.8", "2.4"},
                  {305, 345, 385, 425, 465}}),
    [](const ::testing::TestParamInfo<tick_case>& info) { return info.param.name; });

TEST_F(ClassificationMap, FrameSidesTicksInWholePoints) {
  const std::string text = drawn([](ps_graph& map) { map.draw_frame(1.5f, 0.01f, 2); });
  const std::string sides = capture([](FILE* f) {
    psline(f, 150, 310, 450, 310);
    psline(f, 450, 310, 450, 510);
    psline(f, 450, 510, 150, 510);
    psline(f, 150, 510, 150, 310);
  });
  // The drawing opens with the colour, the frame's line width and the four sides, traced
  // anticlockwise from the lower left corner.
  EXPECT_EQ(text.find(black + " 1.50 setlinewidth\n" + sides), 0u) << text;
  // Ticks are written as whole points and reach 3 points into the box from its side.
  EXPECT_NE(text.find("    225    310    225    313 L\n"), std::string::npos);
  EXPECT_NE(text.find("    150    350    153    350 L\n"), std::string::npos);
}

// A step that cannot move the running sum ends the ticks instead of looping.
TEST_F(ClassificationMap, StepThatCannotMoveTheSumEndsTheTicks) {
  const std::string text = capture([](FILE* f) {
    // A window of 1 to 2 across and 5 to 6 up. A step of 1e-12 is lost when added to 1 in float,
    // and steps of 0, of -0.01 and of NaN never reach the upper end.
    ps_graph map(f, 1, 2, 5, 6, 150, 310, 300, 200, 1);
    map.draw_frame(1, 1e-12f, 0);
    map.draw_frame(1, -0.01f, std::nanf(""));
  });
  // Four labels in all for the two calls: the loop ends after its first labels instead of running
  // forever.
  EXPECT_EQ(texts_of(text).size(), 4u);
}

TEST_F(ClassificationMap, AxisLabelsAreTheSameTextPlacedByTheBox) {
  const std::string across =
      "gsave/sqrt3 {\n"
      "translate\n"
      "/Cmr10 findfont\n"
      "13.824000 scalefont\n"
      "setfont\n"
      "0.0 0.0 m\n"
      "/one glyphshow\n"
      "/Cmmi10 findfont\n"
      "13.824000 scalefont\n"
      "setfont\n"
      "6.906250 0.0 m\n"
      "/slash glyphshow\n"
      "/Cmr10 findfont\n"
      "7.573760 scalefont\n"
      "setfont\n"
      "13.812499 6.255000 m\n"
      "/three glyphshow\n"
      "/Cmex10 findfont\n"
      "8.815600 scalefont\n"
      "setfont\n"
      "12.790312 10.075000  m\n"
      "/radicalbig glyphshow\n"
      "21.602812 9.497000 11.744843 0.864000  rectfill\n"
      "/Cmmi10 findfont\n"
      "13.824000 scalefont\n"
      "setfont\n"
      "23.330812 0.261000 m\n"
      "/V glyphshow\n"
      "} bind def\n";
  // Map 1's box (150, 310) 300 by 200; a box of another size moves only the positions.
  const std::string up = capture([](FILE* f) {
    int maxcolor = 0;
    float* rgb = set_rgb(&maxcolor);
    pscolor(f, rgb, 0);
    // The turned label beside the up axis; its text is written as two calls at sizes 12 and 8.
    psrottext(f, 132, 340, 12, "The strongest average E");
    psrottext(f, 126, 456, 8, "2");
    delete[] rgb;
  });
  // The across label is placed at (x0 + width/2 - 30, y0 - 28): for this box, 150 + 150 - 30 = 270
  // and 310 - 28 = 282.
  EXPECT_EQ(drawn([](ps_graph& map) { EXPECT_EQ(map.add_labels_dirty(), 1); }),
            across + "270.000000 282.000000 sqrt3\nstroke\ngrestore\n" + up);

  const std::string odd_box = capture([&](FILE* f) {
    // A box of odd size: 10.25 + 50.5 - 30 = 30.75 and 20.5 - 28 = -7.5.
    ps_graph map(f, 0, 1, 0, 1, 10.25f, 20.5f, 101, 33, 0);
    map.add_labels_dirty();
  });
  // Only the start of the output is compared here: the same procedure followed by the moved
  // position.
  EXPECT_EQ(odd_box.find(across + "30.750000 -7.500000 sqrt3\n"), 0u) << odd_box;
}

}  // namespace
