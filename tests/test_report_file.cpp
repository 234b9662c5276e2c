// The report's file: a run that stops after the report was begun leaves the earlier file
// at its name as it was, a whole report replaces it at once with the earlier file's
// permissions and owner, and no file that the run reads is ever replaced.
#include <gtest/gtest.h>

#include <fcntl.h>     // for open
#include <sys/stat.h>  // for stat, chmod, umask
#include <unistd.h>    // for pread, close, symlink, link, chown, geteuid

#include <filesystem>
#include <functional>
#include <ios>  // for oct
#include <ostream>
#include <string>
#include <vector>

#include "mtz_fixtures.h"
#include "report_runs.h"
#include "run_binary.h"

using namespace report_runs;

namespace fs = std::filesystem;

namespace {

// What a reader that opened the file before the run goes on reading.
class open_reader {
 public:
  explicit open_reader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {}
  ~open_reader() {
    if (fd_ >= 0)
      close(fd_);
  }
  open_reader(const open_reader&) = delete;
  open_reader& operator=(const open_reader&) = delete;

  std::string contents() const {
    std::string text;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = pread(fd_, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0)
      text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int fd_;
};

// Sets the process's file creation mask, which the runs inherit, for the scope.
class scoped_umask {
 public:
  explicit scoped_umask(mode_t mask) : previous_(umask(mask)) {}
  ~scoped_umask() { umask(previous_); }
  scoped_umask(const scoped_umask&) = delete;
  scoped_umask& operator=(const scoped_umask&) = delete;

 private:
  mode_t previous_;
};

// A run that stops after the report was begun, and how it breaks the installation.
struct stop_case {
  const char* name;
  std::function<void(const std::string& root)> break_installation;
  mtz_fixture crystal;
  std::string message;  // the beginning of the run's last line
};

void PrintTo(const stop_case& c, std::ostream* out) { *out << c.name; }

mtz_fixture smaller_cell_than_trained() {
  mtz_fixture crystal;
  crystal.spacegroup = "P 1";
  crystal.cell = clipper::Cell_descr(9, 10, 11, 90, 90, 90);
  crystal.resolution = 1.0;
  return crystal;
}

void replace_in_file(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = read_file(path);
  const std::string::size_type at = text.find(from);
  ASSERT_NE(at, std::string::npos) << path;
  write_file(path, text.replace(at, from.size(), to));
}

std::vector<stop_case> stop_cases() {
  const auto model = [](const std::string& root) { return root + "/data/vunek_model.dat"; };
  return {
      {"SmallerCellThanAnyTrainedOn", [](const std::string&) {}, smaller_cell_than_trained(),
       "ERROR: No verdict: 1/cuberoot(UC volume) is "},
      {"MissingModelFile", [model](const std::string& root) { fs::remove(model(root)); },
       mtz_fixture(), "ERROR: Unable to open a SVM model - check your installation!"},
      {"BadTrainingRanges",
       [](const std::string& root) {
         write_file(root + "/data/training_ranges.dat", "vunek_model.dat resolution 0.9\n");
       },
       mtz_fixture(), "ERROR: Unable to read the training ranges of the SVM model"},
      {"ModelOfWrongLabels",
       [model](const std::string& root) {
         replace_in_file(model(root), "label 1 2 3", "label 3 2 1");
       },
       mtz_fixture(), "ERROR: The SVM model does not list its labels as 1, 2, 3"},
  };
}

class ReportFileStop : public ::testing::TestWithParam<stop_case> {};

TEST_P(ReportFileStop, LeavesTheEarlierFileOrNoneAndNoTemporary) {
  const stop_case& c = GetParam();
  const std::string root = copied_installation(std::string("report_stop_") + c.name);
  c.break_installation(root);
  const std::string mtz = written_mtz(root, c.crystal);
  for (const bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "earlier file" : "new name");
    const std::string dir = make_temp_dir(std::string("report_stop_dir_") + c.name);
    const std::string report = dir + "/r.eps";
    if (earlier)
      write_file(report, earlier_text);
    const run_result r = run_with_report(root, mtz, report);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find(svm_start), std::string::npos) << r.out;
    EXPECT_EQ(r.last_line().substr(0, c.message.size()), c.message) << r.out;
    if (earlier) {
      EXPECT_TRUE(read_file(report) == earlier_text) << "the earlier file was replaced";
      EXPECT_EQ(entries_of(dir), std::vector<std::string>{"r.eps"});
    } else {
      EXPECT_EQ(entries_of(dir), std::vector<std::string>{});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, ReportFileStop, ::testing::ValuesIn(stop_cases()),
                         [](const ::testing::TestParamInfo<stop_case>& info) {
                           return std::string(info.param.name);
                         });

class ReportFile : public ::testing::Test {
 protected:
  ReportFile() : root(copied_installation("report_file")), mtz(written_mtz(root)) {}

  // The run with a verdict and the whole report at `psout`.
  void expect_whole_report(const std::string& psout, const std::string& report) {
    const run_result r = run_with_report(root, mtz, psout);
    EXPECT_NE(r.out.find("<!--SUMMARY_END-->"), std::string::npos) << r.out;
    EXPECT_TRUE(is_whole_report(read_file(report))) << "no whole report at " << report;
  }

  std::string root, mtz;
};

// A reader that opened the earlier file before the run is never handed half a report, and
// a new file is made as any file of the user is.
TEST_F(ReportFile, WholeReportReplacesTheEarlierFileAtOnce) {
  constexpr mode_t mask = 027;
  const scoped_umask run_mask(mask);
  for (const bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "earlier file" : "new name");
    const std::string dir = make_temp_dir("report_whole");
    const std::string report = dir + "/r.eps";
    if (earlier)
      write_file(report, earlier_text);
    const open_reader reader(report);
    expect_whole_report(report, report);
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{"r.eps"});
    if (earlier) {
      EXPECT_TRUE(reader.contents() == earlier_text) << "the reader was handed the new report";
    } else {
      struct stat made = {};
      ASSERT_EQ(stat(report.c_str(), &made), 0);
      EXPECT_EQ(made.st_mode & 0777, 0666 & ~mask);
    }
  }
}

// A report that cannot be written whole, here cut short by the file size limit as a full
// disk would cut it, takes no file's place. The limit's signal is at its default, as a user's
// shell leaves it: were the run ended by it, its core file would replace the user's file
// named core in the working directory.
TEST_F(ReportFile, ReportThatCannotBeWrittenWholeLeavesTheEarlierFile) {
  const std::string dir = make_temp_dir("report_cut_short");
  write_file(dir + "/r.eps", earlier_text);
  const std::string users_core = "the user's own file named core\n";
  write_file(dir + "/core", users_core);
  const std::string limited =
      "trap - XFSZ; ulimit -c \"$(ulimit -H -c)\"; ulimit -f 50; exec \"$0\" \"$@\"";
  const run_result r =
      run_through_shell(limited, report_args(mtz, "r.eps"), {{"WVUNEK", root}}, dir);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("<!--SUMMARY_END-->"), std::string::npos) << r.out;
  EXPECT_EQ(r.last_line(), "ERROR: Unable to write postscript output file!") << r.out;
  EXPECT_TRUE(read_file(dir + "/r.eps") == earlier_text) << "the earlier file was replaced";
  // Compared, not printed: a core file is large.
  EXPECT_TRUE(read_file(dir + "/core") == users_core) << "the user's file named core was replaced";
  EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"core", "r.eps"}));
}

// A report replacing an earlier one keeps the permissions that the user gave that file,
// which the mask would not give a new one.
TEST_F(ReportFile, ReplacingReportKeepsTheEarlierFilesPermissions) {
  const scoped_umask run_mask(022);
  for (const mode_t mode : {0600, 0640}) {
    SCOPED_TRACE(::testing::Message() << "mode " << std::oct << mode);
    const std::string dir = make_temp_dir("report_keeps_mode");
    const std::string report = dir + "/r.eps";
    write_file(report, earlier_text);
    ASSERT_EQ(chmod(report.c_str(), mode), 0);
    expect_whole_report(report, report);
    struct stat replaced = {};
    ASSERT_EQ(stat(report.c_str(), &replaced), 0);
    EXPECT_EQ(replaced.st_mode & 07777, mode) << "mode " << std::oct << (replaced.st_mode & 07777);
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{"r.eps"});
  }
}

// ... and its owner, where the run may write another user's file.
TEST_F(ReportFile, ReplacingReportKeepsTheEarlierFilesOwner) {
  if (geteuid() != 0)
    GTEST_SKIP() << "only root may give the earlier file to another user";
  constexpr uid_t other_user = 65534;
  constexpr gid_t other_group = 65534;
  const std::string dir = make_temp_dir("report_keeps_owner");
  const std::string report = dir + "/r.eps";
  write_file(report, earlier_text);
  ASSERT_EQ(chown(report.c_str(), other_user, other_group), 0);
  expect_whole_report(report, report);
  struct stat replaced = {};
  ASSERT_EQ(stat(report.c_str(), &replaced), 0);
  EXPECT_EQ(replaced.st_uid, other_user);
  EXPECT_EQ(replaced.st_gid, other_group);
  EXPECT_EQ(entries_of(dir), std::vector<std::string>{"r.eps"});
}

// The report replaces the file that the link names; the link stays, and the temporary
// lies beside the file, not beside the link.
TEST_F(ReportFile, ThroughASymbolicLinkTheLinksTargetIsReplaced) {
  const struct {
    const char* name;
    std::vector<std::string> links;  // each names the next, the last the target
    bool earlier;
  } cases[] = {
      {"RelativeLink", {"../target/r.eps"}, true},
      {"LinkToALink", {"second.eps", "../target/r.eps"}, true},
      {"LinkToANameStillFree", {"../target/r.eps"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = make_temp_dir(std::string("report_link_") + c.name);
    const std::string links = base + "/links", targets = base + "/target";
    fs::create_directory(links);
    fs::create_directory(targets);
    const std::string target = targets + "/r.eps";
    if (c.earlier)
      write_file(target, earlier_text);
    const std::vector<std::string> link_names{"link.eps", "second.eps"};
    for (std::size_t i = 0; i < c.links.size(); ++i)
      ASSERT_EQ(symlink(c.links[i].c_str(), (links + "/" + link_names[i]).c_str()), 0);
    const open_reader reader(target);
    expect_whole_report(links + "/link.eps", target);
    for (std::size_t i = 0; i < c.links.size(); ++i)
      EXPECT_EQ(fs::read_symlink(links + "/" + link_names[i]).string(), c.links[i]);
    EXPECT_EQ(entries_of(links),
              std::vector<std::string>(link_names.begin(), link_names.begin() + c.links.size()));
    EXPECT_EQ(entries_of(targets), std::vector<std::string>{"r.eps"});
    if (c.earlier) {
      EXPECT_TRUE(reader.contents() == earlier_text) << "the reader was handed the new report";
    }
  }
}

// The report may not replace a file of the installation, which later runs read, whatever
// path names it: the run ends before the classification and the file is untouched.
TEST_F(ReportFile, ReportNamingAnInstallationFileIsRefused) {
  const std::string dir = make_temp_dir("report_installation_file");
  const std::string data = root + "/data";
  const std::string project_fonts = std::string(WVUNEK_SOURCE_DIR) + "/fonts";
  fs::copy(project_fonts, root + "/fonts", fs::copy_options::recursive);
  ASSERT_EQ(symlink((data + "/training_ranges.dat").c_str(), (dir + "/link.eps").c_str()), 0);
  ASSERT_EQ(
      link((data + "/vunek3_paths/vunek3_path1_3.dat").c_str(), (dir + "/hard.eps").c_str()), 0);
  const struct {
    std::string psout, file, workdir;
  } cases[] = {
      {data + "/vunek_model.dat", "vunek_model.dat", ""},
      {data + "/../data/./wunek_model.dat", "wunek_model.dat", ""},
      {"data/data_ico.dat", "data_ico.dat", root},
      {"./fiber_11bp.pdb", "fiber_11bp.pdb", data},
      {dir + "/link.eps", "training_ranges.dat", ""},
      {dir + "/hard.eps", "vunek3_paths/vunek3_path1_3.dat", ""},
      {data + "/vunek3_paths//wunek3_path_b.dat", "vunek3_paths/wunek3_path_b.dat", ""},
      // files that no run reads, but that the installation holds
      {data + "/README.md", "README.md", ""},
      {root + "/fonts/Fontmap", "../fonts/Fontmap", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.psout);
    const run_result r = run_with_report(root, mtz, c.psout, c.workdir);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.last_line(),
              "ERROR: The postscript output file is the input file - it would be overwritten!")
        << r.out;
    EXPECT_EQ(r.out.find(svm_start), std::string::npos);
    EXPECT_TRUE(read_file(data + "/" + c.file) == read_file(source_data + "/" + c.file))
        << c.file << " was touched";
  }
}

}  // namespace
