// Whole reports: a straight B-DNA duplex in P 1 shows its stacking peak on the projection
// where its helix axis points, and the page renders; a run whose report cannot be made.
#include <gtest/gtest.h>

#include <sys/stat.h>  // for mkdir
#include <unistd.h>    // for link, symlink

#include <cmath>
#include <cstdlib>  // for setenv, unsetenv
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "atom_amplitudes.h"
#include "bdna_duplex.h"
#include "mtz_fixtures.h"
#include "test_report_eps.h"
#include "wvunek_funcs.h"

using namespace report_eps;

namespace {

const clipper::Cell_descr duplex_cell(100, 110, 120, 90, 100, 90);
constexpr double duplex_resolution = 2.9;  // the discs reach 1/3.06 A^-1
// Not along a cell axis, pointing into the upper hemisphere.
const clipper::Vec3<> helix_axis(0.45, -0.6, 0.66);

// A dataset holding the amplitudes of a 20-base-pair duplex in the middle of the cell, as
// the MTZ input would leave it.
void fill_with_duplex(vunek_dataset& dataset) {
  const clipper::Cell cell(duplex_cell);
  bdna::helix_placement placement;
  placement.axis = {{helix_axis[0], helix_axis[1], helix_axis[2]}};
  const clipper::Coord_orth centre = clipper::Coord_frac(0.5, 0.5, 0.5).coord_orth(cell);
  placement.centre = {{centre.x(), centre.y(), centre.z()}};
  clipper::Atom_list atoms;
  for (const bdna::duplex_atom& a : bdna::build_duplex("GCGATCGATCAGTCGATGCA", placement)) {
    clipper::Atom atom;
    atom.set_element(a.element);
    atom.set_coord_orth(clipper::Coord_orth(a.xyz[0], a.xyz[1], a.xyz[2]));
    atom.set_occupancy(1.0);
    atom.set_u_iso(clipper::Util::b2u(20.0));
    atom.set_u_aniso_orth(clipper::U_aniso_orth(clipper::U_aniso_orth::null()));
    atoms.push_back(atom);
  }
  fill_with_amplitudes_of(dataset, atoms, cell, duplex_resolution);
}

class ReportRun : public ::testing::Test {
 protected:
  ReportRun() : install("report_run") {
    install_report_files(install);
    setenv("WVUNEK", install.root.c_str(), 1);
  }

  installation install;
};

// Where the projection of the report draws a direction of the upper hemisphere.
std::pair<double, double> projected(const clipper::Vec3<>& v, double x0, double y0, double w) {
  const clipper::Vec3<> u = v.unit();
  const double polar = std::acos(u[2]);
  const double azimuth = std::atan2(u[1], u[0]);
  const double r = std::sin(polar / 2) / std::sqrt(2.0);
  return {x0 + w * r * std::cos(azimuth), y0 + w * r * std::sin(azimuth)};
}

TEST_F(ReportRun, DuplexPeakStandsWhereItsAxisPointsAndThePageRenders) {
  for (int use_vunek : {1, 0}) {
    vunek_dataset dataset(use_vunek);
    fill_with_duplex(dataset);
    const std::string report = install.root + "/" + dataset.get_program_mode() + ".eps";
    ::testing::internal::CaptureStdout();
    {
      vunek_scores scores(&dataset);
      std::unique_ptr<Vunek_Error> averaged(scores.calculate_all_averages());
      ASSERT_EQ(averaged->Number(), 0) << averaged->Message();
      vunek_output output(&dataset);
      std::unique_ptr<Vunek_Error> result(output.create_output(report.c_str()));
      ASSERT_EQ(result->Number(), 0) << result->Message();
    }
    const std::string log = ::testing::internal::GetCapturedStdout();
    const std::string mode = dataset.get_program_mode();
    EXPECT_NE(log.find("<!--SUMMARY_END-->"), std::string::npos);
    const std::string doc = read_file(report);
    ASSERT_NE(doc.find("%%Trailer\n"), std::string::npos);

    // The highest level's contour surrounds the axis direction.
    const std::vector<path> contours = [&] {
      std::vector<path> found;
      for (const path& p : paths_of(doc))
        if (p.number >= 100)
          found.push_back(p);
      return found;
    }();
    ASSERT_FALSE(contours.empty());
    const path& top = contours.back();
    double x = 0, y = 0;
    for (const auto& point : top.points) {
      x += point.first;
      y += point.second;
    }
    x /= top.points.size();
    y /= top.points.size();
    const auto axis = projected(helix_axis, 400, 630, 200);
    EXPECT_NEAR(x, axis.first, 12) << mode;
    EXPECT_NEAR(y, axis.second, 12) << mode;

    const run_result gs = ghostscript(
        {"-sDEVICE=png16m", "-r72", "-sOutputFile=" + install.root + "/" + mode + ".png", report});
    EXPECT_EQ(gs.exit_status, 0);
    EXPECT_EQ(gs.out + gs.err, "");
  }
}

// The file cannot be made: the classification prints nothing, the run ends with the message.
TEST_F(ReportRun, UnwritableReportStopsBeforeTheClassification) {
  write_mtz(install.root + "/x.mtz", mtz_fixture(), wilson_amplitudes(3));
  const run_result r =
      run_wvunek({"-mtzin", install.root + "/x.mtz", "-f", "FP", "-sigf", "SIGFP", "-mode",
                  "vunek", "-psout", install.root + "/no/such/dir/report.eps"},
                 {{"WVUNEK", install.root}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.last_line(), "ERROR: Unable to open postscript output file!");
  EXPECT_EQ(r.out.find("Starting Support Vector Machine"), std::string::npos);
  EXPECT_NE(r.out.find("Input data"), std::string::npos);
}

// The report may not overwrite the input data, whatever path names it: the run ends before
// the classification, and the MTZ file is untouched.
TEST_F(ReportRun, ReportNamingTheInputFileIsRefused) {
  const std::string dir = install.root + "/same";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string mtz = dir + "/x.mtz";
  write_mtz(mtz, mtz_fixture(), wilson_amplitudes(3));
  const std::string data = read_file(mtz);
  ASSERT_EQ(symlink(mtz.c_str(), (dir + "/link.eps").c_str()), 0);
  ASSERT_EQ(link(mtz.c_str(), (dir + "/hard.eps").c_str()), 0);
  const struct {
    std::string mtzin, psout;
    std::map<std::string, std::string> env;
  } cases[] = {
      {mtz, mtz, {}},
      {mtz, "./x.mtz", {}},
      {"x.mtz", dir + "/../same/x.mtz", {}},
      {mtz, dir + "/link.eps", {}},
      {mtz, dir + "/hard.eps", {}},
      {"HKLIN", mtz, {{"HKLIN", mtz}}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = c.env;
    env["WVUNEK"] = install.root;
    const run_result r = run_wvunek({"-mtzin", c.mtzin, "-f", "FP", "-sigf", "SIGFP", "-mode",
                                     "vunek", "-psout", c.psout},
                                    env, "", dir);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.last_line(),
              "ERROR: The postscript output file is the input file - it would be overwritten!")
        << c.mtzin << " " << c.psout << "\n" << r.out;
    EXPECT_NE(r.out.find("Input data"), std::string::npos) << c.mtzin;
    EXPECT_EQ(r.out.find("Starting Support Vector Machine"), std::string::npos);
    EXPECT_EQ(read_file(mtz), data) << c.mtzin << " " << c.psout;
  }
}

// libccp4 reads a name that is set in the environment as a logical name: the file that the
// variable names is the input. The output stage alone shows it too.
TEST_F(ReportRun, ReportNamingTheInputThroughALogicalNameIsRefused) {
  const std::string mtz = install.root + "/logical.mtz";
  write_mtz(mtz, mtz_fixture(), wilson_amplitudes(3));
  const std::string data = read_file(mtz);
  setenv("WVUNEK_TEST_LOGICAL_HKLIN", mtz.c_str(), 1);
  vunek_dataset dataset(1);
  ::testing::internal::CaptureStdout();
  delete dataset.read_mtzfile("WVUNEK_TEST_LOGICAL_HKLIN", "FP", "SIGFP");
  vunek_output output(&dataset);
  std::unique_ptr<Vunek_Error> result(output.create_output(mtz.c_str()));
  const std::string log = ::testing::internal::GetCapturedStdout();
  unsetenv("WVUNEK_TEST_LOGICAL_HKLIN");
  EXPECT_EQ(result->Number(), 1);
  EXPECT_STREQ(result->Message(),
               "ERROR: The postscript output file is the input file - it would be overwritten!");
  EXPECT_EQ(log.find("Starting Support Vector Machine"), std::string::npos);
  EXPECT_EQ(read_file(mtz), data);
}

// A report that cannot be written to its end is no complete run.
TEST_F(ReportRun, ReportOnAFullDiskEndsWithItsOwnMessage) {
  write_mtz(install.root + "/x.mtz", mtz_fixture(), wilson_amplitudes(3));
  const run_result r =
      run_wvunek({"-mtzin", install.root + "/x.mtz", "-f", "FP", "-sigf", "SIGFP", "-mode",
                  "vunek", "-psout", "/dev/full"},
                 {{"WVUNEK", install.root}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.last_line(), "ERROR: Unable to write postscript output file!") << r.out;
  EXPECT_NE(r.out.find("<!--SUMMARY_END-->"), std::string::npos);
}

// Phaser through the stand-in: a gain gives the projection alone with the solutions marked;
// no gain gives the page of a run without Phaser.
TEST_F(ReportRun, PhaserRunsThroughTheStandin) {
  write_mtz(install.root + "/x.mtz", mtz_fixture(), wilson_amplitudes(3));
  write_file(install.root + "/source.sum", "   Top LLG   Second LLG   Third LLG\n  112.5  80.1  77.0\n");
  // Euler angles in degrees: azimuth, polar angle, third.
  write_file(install.root + "/source.rlist",
             "SOLU SET RF\n"
             "SOLU TRIAL ENSEMBLE BDNA EULER 90 60 0 RF 112.5\n"
             "SOLU TRIAL ENSEMBLE BDNA EULER 0 90 10 RF 80.1\n"
             "SOLU TRIAL ENSEMBLE BDNA EULER 200 30 20 RF 77.0\n"
             "SOLU TRIAL ENSEMBLE BDNA EULER nan 90 0 RF 70.1\n"
             "SOLU TRIAL ENSEMBLE BDNA EULER 1e300 30 0 RF 69.0\n"
             "SOLU TRIAL ENSEMBLE BDNA EULER 30 120 0 RF 65.2\n");
  for (bool gain : {true, false}) {
    const std::string report = install.root + (gain ? "/gain.eps" : "/no_gain.eps");
    std::map<std::string, std::string> env{{"WVUNEK", install.root}, {"CBIN", PHASER_STANDIN_DIR}};
    if (gain) {
      env["PHASER_STANDIN_SUM"] = install.root + "/source.sum";
      env["PHASER_STANDIN_RLIST"] = install.root + "/source.rlist";
    }
    const run_result r = run_wvunek({"-mtzin", install.root + "/x.mtz", "-f", "FP", "-sigf",
                                     "SIGFP", "-mode", "vunek", "-psout", report, "-phaser",
                                     install.root + (gain ? "/with_gain" : "/without_gain")},
                                    env);
    EXPECT_EQ(r.exit_status, 1);
    ASSERT_NE(r.out.find("<!--SUMMARY_END-->"), std::string::npos) << r.out;
    const std::string doc = read_file(report);
    ASSERT_NE(doc.find("%%Trailer\n"), std::string::npos);
    if (gain) {
      EXPECT_EQ(count_of(doc, "sqrt3"), 0);
      EXPECT_NE(doc.find("(Top ten Phaser rotation function solutions are marked on a projection "
                         "with \"X\".)"),
                std::string::npos);
      // The solutions without finite angles are noted in the log and left off the page.
      EXPECT_NE(r.out.find("    THETA     nan PHI  90.000   (angles not finite: not marked)\n"),
                std::string::npos);
      EXPECT_EQ(lower_case(doc).find("nan"), std::string::npos);
      const auto marks = marks_of(doc);
      ASSERT_EQ(marks.size(), 4u);
      // Centre (300, 450), 200 wide.
      EXPECT_NEAR(marks[0].first, 300, 1e-3);
      EXPECT_NEAR(marks[0].second, 450 + 200 * std::sin(M_PI / 6) / std::sqrt(2.0), 1e-3);
      EXPECT_NEAR(marks[1].first, 400, 1e-3);
      EXPECT_NEAR(marks[1].second, 450, 1e-3);
      // Polar angle 120 degrees: the opposite direction, azimuth 210 and polar angle 60.
      const double r60 = 200 * std::sin(M_PI / 6) / std::sqrt(2.0);
      EXPECT_NEAR(marks[3].first, 300 + r60 * std::cos(7 * M_PI / 6), 1e-3);
      EXPECT_NEAR(marks[3].second, 450 + r60 * std::sin(7 * M_PI / 6), 1e-3);
    } else {
      EXPECT_EQ(count_of(doc, "sqrt3\n"), 2);
      EXPECT_NE(doc.find("Your dataset is marked with \"X\".)"), std::string::npos);
    }
    const run_result gs = ghostscript({"-sDEVICE=png16m", "-r72",
                                       "-sOutputFile=" + report + ".png", report});
    EXPECT_EQ(gs.exit_status, 0);
    EXPECT_EQ(gs.out + gs.err, "");
  }
}

}  // namespace
