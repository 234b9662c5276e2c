// The EPS report page as a whole: what the classification step writes into it, in which
// order, for each mode and with or without a Phaser gain, and what a failure leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>   // for remove
#include <cstdlib>  // for setenv, srand
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mtz_fixtures.h"
#include "test_report_eps.h"
#include "wvunek_funcs.h"

using namespace report_eps;

namespace {

// What the log shows between the summary markers: the verdict lines.
std::vector<std::string> verdict_of(const std::string& log) {
  const std::string::size_type begin = log.find("<!--SUMMARY_BEGIN-->");
  const std::string::size_type end = log.find("<!--SUMMARY_END-->");
  std::vector<std::string> lines;
  if (begin == std::string::npos || end == std::string::npos)
    return lines;
  const std::vector<std::string> all = lines_of(log.substr(begin, end - begin));
  // Marker, rule, heading, empty line, then the verdict, then the empty line before the end.
  for (std::size_t i = 4; i + 1 < all.size(); ++i)
    lines.push_back(all[i].substr(4));
  return lines;
}

std::vector<int> path_numbers(const std::string& document) {
  std::vector<int> numbers;
  for (const path& p : paths_of(document))
    numbers.push_back(p.number);
  return numbers;
}

std::vector<int> numbers_from(int first, int count) {
  std::vector<int> numbers;
  for (int i = 0; i < count; ++i)
    numbers.push_back(first + i);
  return numbers;
}

const std::string dna_legend_1 =
    "Colorcodes: complexes (red), proteins (green), DNA only (blue). Background color levels, "
    "from light to dark, corresponds";
const std::string dna_legend_2 =
    "to a classification probability above 80%, 90% and 95% respectively. Your dataset is "
    "marked with \"X\".";
const std::string rna_legend_1 =
    "Colorcodes: complexes (red), proteins (green), RNA only (blue). Background color levels, "
    "from light to dark, corresponds";
const std::string rna_legend_2 =
    "to a classification probability above 50% and 80% respectively. Your dataset is marked "
    "with \"X\".";
const std::string phaser_legend =
    "Top ten Phaser rotation function solutions are marked on a projection with \"X\".";

void take_reflections_of(vunek_dataset& d, const std::string& mtz) {
  vunek_dataset source(d.use_vunek());
  delete source.read_mtzfile(mtz.c_str(), "FP", "SIGFP");
  const clipper::HKL_info& from = source.get_hkls();
  d.get_hkls().init(from.spacegroup(), from.cell(), from.resolution(), true);
  vunek_fsigf_data& data = d.get_hkldata_fsigf();
  data.init(d.get_hkls(), d.get_hkls().cell());
  for (clipper::HKL_info::HKL_reference_index ih = data.first(); !ih.last(); ih.next())
    data[ih] = source.get_hkldata_fsigf()[ih.hkl()];
}

class ReportPage : public ::testing::Test {
 protected:
  ReportPage() : install("report_page") {
    install_report_files(install);
    setenv("WVUNEK", install.root.c_str(), 1);
    mtz_fixture cubic;  // edge 50 A: the inverse cube root of the volume is 0.02
    cubic.cell = clipper::Cell_descr(50, 50, 50, 90, 90, 90);
    install.write("/run/abc.mtz", "");
    write_mtz(install.root + "/run/abc.mtz", cubic, wilson_amplitudes(3));
  }

  // A dataset read from the cubic MTZ file, with the strongest mean m and a peak of the
  // directional averages at the pole.
  std::unique_ptr<vunek_dataset> dataset(int use_vunek, float m,
                                         const std::string& mtz = "/run/abc.mtz") {
    std::unique_ptr<vunek_dataset> d(new vunek_dataset(use_vunek));
    ::testing::internal::CaptureStdout();
    std::unique_ptr<Vunek_Error> read(d->read_mtzfile(
        (mtz[0] == '/' && mtz.size() > 1 ? install.root + mtz : mtz).c_str(), "FP", "SIGFP"));
    // A name that is no file keeps its name, but a verdict needs data: the cubic file's.
    if (read->Number() != 0)
      take_reflections_of(*d, install.root + "/run/abc.mtz");
    ::testing::internal::GetCapturedStdout();
    d->set_max_average(m, 0);
    d->get_icodata().push_back({M_PI / 2, 0, m, 10});
    d->get_icodata().push_back({0.3, 1.0, 1.0, 10});
    d->get_icodata().push_back({0.6, 2.0, 1.5, 10});
    return d;
  }

  // Runs the output step with a report; the page as it stands once the output object is gone.
  std::string page(vunek_dataset& d, const std::string& name = "report.eps") {
    report = install.root + "/" + name;
    {
      vunek_output output(&d);
      ::testing::internal::CaptureStdout();
      result.reset(output.create_output(report.c_str()));
      log = ::testing::internal::GetCapturedStdout();
    }
    return read_file(report);
  }

  installation install;
  std::string report;
  std::string log;
  std::unique_ptr<Vunek_Error> result;
};

// Texts of the page by position.
std::vector<text> texts_at(const std::string& document, double x, double y) {
  std::vector<text> found;
  for (const text& t : texts_of(document))
    if (t.x == x && t.y == y)
      found.push_back(t);
  return found;
}

TEST_F(ReportPage, DnaPageInOrder) {
  auto d = dataset(1, 2.5f);
  const std::string doc = page(*d);
  ASSERT_EQ(result->Number(), 0) << result->Message();

  const std::string title = "    105    760 moveto\n(VUNEK output \\(HKLIN: abc.mtz\\))\n20.0 Print\n";
  const std::string time_start = "    200    745 moveto\n(Run time: ";
  const std::string legend_1 = "     80     65 moveto\n(" + escaped(dna_legend_1) + ")\n 9.0 Print\n";
  const std::string legend_2 = "     80     55 moveto\n(" + escaped(dna_legend_2) + ")\n 9.0 Print\n";
  const std::vector<std::string> verdict = verdict_of(log);
  ASSERT_GE(verdict.size(), 3u) << log;

  // Page start, title, run time, legend, map 1, map 2, projection, verdict, trailer.
  std::vector<std::string::size_type> at{doc.find("clip newpath\nCol01"), doc.find(title),
                                         doc.find(time_start), doc.find(legend_1),
                                         doc.find(legend_2), doc.find("/p0 {"),
                                         doc.find("/p0 {", doc.find("/p0 {") + 1),
                                         doc.find(" Circle\n"), doc.find("/p100 {"),
                                         doc.find("     70    670 moveto\n"),
                                         doc.find("%%Trailer\n")};
  for (std::size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << i;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << i;
    }
  }
  EXPECT_EQ(doc.substr(doc.size() - 6), "%%EOF\n");

  // ctime's 24 characters, its newline inside the string.
  const std::string::size_type time_at = at[2] + time_start.size();
  const std::string::size_type time_end = doc.find(")\n10.0 Print\n", time_at);
  ASSERT_NE(time_end, std::string::npos);
  const std::string run_time = doc.substr(time_at, time_end - time_at);
  ASSERT_EQ(run_time.size(), 25u) << run_time;
  EXPECT_EQ(run_time.back(), '\n');
  EXPECT_EQ(run_time[3], ' ');
  EXPECT_EQ(run_time[13], ':');

  // Five procedures in each map, numbered from 0; the contours from 100.
  std::vector<int> numbers = path_numbers(doc);
  ASSERT_GT(numbers.size(), 10u);
  EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.begin() + 10),
            (std::vector<int>{0, 1, 2, 3, 4, 0, 1, 2, 3, 4}));
  EXPECT_EQ(std::vector<int>(numbers.begin() + 10, numbers.end()),
            numbers_from(100, static_cast<int>(numbers.size()) - 10));
  EXPECT_EQ(count_of(doc, "sqrt3\n"), 2);
  EXPECT_EQ(count_of(doc, "    400    630    100 Circle\n"), 2);  // the rim and the ring of 90

  // The verdict lines of the log, one every 12 points down from 670.
  for (std::size_t i = 0; i < verdict.size(); ++i) {
    const std::vector<text> line = texts_at(doc, 70, 670 - 12.0 * i);
    ASSERT_EQ(line.size(), 1u) << i;
    EXPECT_EQ(line[0].content, escaped(verdict[i]));
    EXPECT_EQ(line[0].size, 10);
  }
  EXPECT_EQ(verdict[0], "VUNEK says:");
  EXPECT_EQ(verdict[1], "");
  EXPECT_LT(doc.rfind("/p"), at[9]);
}

TEST_F(ReportPage, RnaPageHasItsLegendAndFourProceduresPerMap) {
  auto d = dataset(0, 2.5f);
  const std::string doc = page(*d);
  ASSERT_EQ(result->Number(), 0) << result->Message();
  EXPECT_EQ(texts_at(doc, 80, 65).at(0).content, escaped(rna_legend_1));
  EXPECT_EQ(texts_at(doc, 80, 55).at(0).content, escaped(rna_legend_2));
  EXPECT_EQ(texts_at(doc, 105, 760).at(0).content, "WUNEK output \\(HKLIN: abc.mtz\\)");
  const std::vector<int> numbers = path_numbers(doc);
  ASSERT_GT(numbers.size(), 8u);
  EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.begin() + 8),
            (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3}));
  EXPECT_EQ(numbers[8], 100);
  EXPECT_EQ(texts_at(doc, 70, 670).at(0).content, "WUNEK says:");
}

TEST_F(ReportPage, PhaserGainGivesTheProjectionWithItsSolutions) {
  auto d = dataset(1, 2.5f);
  d->set_phaser_max_llg(100);
  // Azimuth, polar angle, third angle; the last triple is incomplete.
  d->get_phaser_solutions() = {0, float(M_PI / 2), 0.3f, float(M_PI / 2), 0.5f, 1, 2};
  const std::string doc = page(*d);
  ASSERT_EQ(result->Number(), 0) << result->Message();
  EXPECT_NE(log.find("Phaser LLG"), std::string::npos);

  EXPECT_TRUE(texts_at(doc, 80, 65).empty());
  ASSERT_EQ(texts_at(doc, 80, 55).size(), 1u);
  EXPECT_EQ(texts_at(doc, 80, 55)[0].content, phaser_legend);
  EXPECT_EQ(count_of(doc, "sqrt3"), 0);
  EXPECT_EQ(doc.find("/p0 {"), std::string::npos);
  EXPECT_EQ(count_of(doc, "    300    450    100 Circle\n"), 2);
  const auto marks = marks_of(doc);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_NEAR(marks[0].first, 400, 1e-3);  // on the rim, azimuth 0
  EXPECT_NEAR(marks[0].second, 450, 1e-3);
  EXPECT_NEAR(marks[1].first, 300, 1e-3);  // azimuth 90 degrees, polar angle 0.5
  EXPECT_NEAR(marks[1].second, 450 + 200 * std::sin(0.25) / std::sqrt(2.0), 1e-3);
  // The marks come after the contours and before the verdict.
  EXPECT_LT(doc.rfind("/p1"), doc.find(" o\n"));
  EXPECT_LT(doc.rfind(" o\n"), doc.find("     70    670 moveto\n"));
  EXPECT_EQ(texts_at(doc, 70, 670).at(0).content, "VUNEK says:");
}

struct title_case {
  const char* name;
  const char* mtz;
  const char* title;
};

void PrintTo(const title_case& c, std::ostream* os) { *os << c.name; }

class ReportTitle : public ReportPage, public ::testing::WithParamInterface<title_case> {};

TEST_P(ReportTitle, NamesTheMtzFileBehindItsLastSlash) {
  auto d = dataset(1, 2.5f, GetParam().mtz);
  const std::string doc = page(*d);
  ASSERT_EQ(result->Number(), 0) << result->Message();
  const std::vector<text> title = texts_at(doc, 105, 760);
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0].content, GetParam().title);
  EXPECT_EQ(title[0].size, 20);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ReportTitle,
    ::testing::Values(title_case{"FullPath", "/run/abc.mtz", "VUNEK output \\(HKLIN: abc.mtz\\)"},
                      title_case{"BareName", "abc.mtz", "VUNEK output \\(HKLIN: abc.mtz\\)"},
                      title_case{"EndsWithSlash", "run/", "VUNEK output \\(HKLIN: \\)"},
                      // Shown character for character.
                      title_case{"Parentheses", "x/a(1)\\b.mtz",
                                 "VUNEK output \\(HKLIN: a\\(1\\)\\\\b.mtz\\)"}),
    [](const ::testing::TestParamInfo<title_case>& info) { return info.param.name; });

// The second map reaches up to the strongest mean plus 1, within 3 and 10; each map marks
// the data point only inside its window.
struct window_case {
  const char* name;
  float m;
  std::vector<double> marks_y;  // map 1's, then map 2's
};

void PrintTo(const window_case& c, std::ostream* os) { *os << c.name; }

class ReportWindows : public ReportPage, public ::testing::WithParamInterface<window_case> {};

TEST_P(ReportWindows, DataPointOnBothMaps) {
  auto d = dataset(1, GetParam().m);
  const std::string doc = page(*d);
  ASSERT_EQ(result->Number(), 0) << result->Message();
  const auto marks = marks_of(doc);
  ASSERT_EQ(marks.size(), GetParam().marks_y.size());
  for (std::size_t i = 0; i < marks.size(); ++i) {
    EXPECT_NEAR(marks[i].first, 300, 1e-3);
    EXPECT_NEAR(marks[i].second, GetParam().marks_y[i], 1e-3);
  }
}

INSTANTIATE_TEST_SUITE_P(
    StrongestMeans, ReportWindows,
    ::testing::Values(window_case{"OneAndAHalfGivesThree", 1.5f, {340, 185}},
                      window_case{"TwoGivesThree", 2, {350, 210}},
                      window_case{"FiveGivesSix", 5, {410, 235}},
                      window_case{"NineGivesTen", 9, {490, 245}},
                      window_case{"NineAndAHalfGivesTen", 9.5f, {500, 252.5}},
                      window_case{"AboveBothWindows", 10.5f, {}},
                      // No covering direction averaged.
                      window_case{"MinusThreeBelowBothWindows", -3, {}}),
    [](const ::testing::TestParamInfo<window_case>& info) { return info.param.name; });

TEST_F(ReportPage, UnwritableReportEndsTheStepBeforeTheClassification) {
  auto d = dataset(1, 2.5f);
  page(*d, "no/such/dir/report.eps");
  EXPECT_EQ(result->Number(), 1);
  EXPECT_STREQ(result->Message(), "ERROR: Unable to open postscript output file!");
  EXPECT_EQ(log, "");
}

// A failure after the opening leaves the page start, title, run time and legend, without
// page end and trailer; the file is closed with the output object.
TEST_F(ReportPage, FailureAfterTheOpeningLeavesNoReport) {
  std::remove((install.root + "/data/vunek_model.dat").c_str());
  auto d = dataset(1, 2.5f);
  const std::string doc = page(*d);
  EXPECT_EQ(result->Number(), 1);
  EXPECT_EQ(doc, "");
  for (const auto& entry : std::filesystem::directory_iterator(install.root))
    EXPECT_NE(entry.path().filename().string().rfind("report.eps", 0), 0u) << entry.path();
}

// ---- the page through a real interpreter -----------------------------------------------

TEST(ReportFonts, FontmapSuppliesTheAxisLabelFonts) {
  const run_result r = ghostscript(
      {"-dNODISPLAY", "-c",
       "/Cmr10 findfont dup /FontName get == /CharStrings get dup /one known == /three known == "
       "/Cmmi10 findfont dup /FontName get == /CharStrings get dup /slash known == /V known =="});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "/Cmr10\ntrue\ntrue\n/Cmmi10\ntrue\ntrue\n") << r.err;
}

struct render_case {
  const char* name;
  int use_vunek;
  bool phaser_gain;
};

void PrintTo(const render_case& c, std::ostream* os) { *os << c.name; }

class ReportRendering : public ReportPage, public ::testing::WithParamInterface<render_case> {};

TEST_P(ReportRendering, RendersWithoutErrorOrSubstitutedFont) {
  auto d = dataset(GetParam().use_vunek, 4.2f);
  if (GetParam().phaser_gain) {
    d->set_phaser_max_llg(80);
    d->get_phaser_solutions() = {0.3f, 0.4f, 0, 2.0f, 1.2f, 0, 4.0f, 0.9f, 0};
  }
  const std::string doc = page(*d);
  ASSERT_EQ(result->Number(), 0) << result->Message();
  const std::string png = install.root + "/report.png";
  const run_result r = ghostscript({"-sDEVICE=png16m", "-r72", "-sOutputFile=" + png, report});
  EXPECT_EQ(r.exit_status, 0);
  const std::string said = lower_case(r.out + r.err);
  for (const char* word : {"error", "warning", "substitut", "can't", "cannot"})
    EXPECT_EQ(said.find(word), std::string::npos) << word << ": " << r.out << r.err;
  EXPECT_EQ(read_file(png).substr(1, 3), "PNG");
}

INSTANTIATE_TEST_SUITE_P(Reports, ReportRendering,
                         ::testing::Values(render_case{"Dna", 1, false},
                                           render_case{"DnaWithPhaserGain", 1, true},
                                           render_case{"Rna", 0, false}),
                         [](const ::testing::TestParamInfo<render_case>& info) {
                           return info.param.name;
                         });

}  // namespace
