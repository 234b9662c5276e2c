// The installation: cmake --install puts wvunek and its installation root below a prefix,
// from where it runs from any directory as the build does; the commands that the documents
// give for viewing the report work on the report it writes.
#include <gtest/gtest.h>

#include <algorithm>  // for sort, find
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "run_binary.h"

namespace {

namespace fs = std::filesystem;

const std::string source_dir = WVUNEK_SOURCE_DIR;

class InstalledTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = make_temp_dir(std::string("install_") + info->name());
    const run_result installed = run_program(
        WVUNEK_CMAKE_COMMAND, {"--install", WVUNEK_BUILD_DIR, "--prefix", prefix_});
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    root_ = prefix_ + "/share/wvunek";
    workdir_ = make_temp_dir(std::string("install_run_") + info->name());
  }

  // The installed binary on the example, from a directory of its own, with the report.
  run_result run_example() const {
    return run_program(prefix_ + "/bin/wvunek",
                       {"-mtzin", source_dir + "/examples/example.mtz", "-f", "FP", "-sigf",
                        "SIGFP", "-mode", "vunek", "-psout", "report.eps"},
                       {{"WVUNEK", root_}}, "", workdir_);
  }

  std::string prefix_, root_, workdir_;
};

// The files below data/ that a run may read: all but the notes and pictures.
std::vector<std::string> run_time_files(const std::string& data) {
  std::vector<std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(data)) {
    const std::string extension = entry.path().extension();
    if (entry.is_regular_file() && extension != ".md" && extension != ".png")
      files.push_back(fs::relative(entry.path(), data));
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST_F(InstalledTool, InstallsTheBinaryAndTheRunTimeData) {
  EXPECT_TRUE(fs::is_regular_file(prefix_ + "/bin/wvunek"));
  const std::vector<std::string> shipped = run_time_files(source_dir + "/data");
  EXPECT_EQ(run_time_files(root_ + "/data"), shipped);
  for (const char* file : {"data_ico.dat", "vunek_model.dat", "vunekphaser_model.dat",
                                  "wunek_model.dat", "fiber_11bp.pdb"})
    EXPECT_NE(std::find(shipped.begin(), shipped.end(), file), shipped.end()) << file;
  for (const std::string& file : shipped)
    EXPECT_EQ(read_file(root_ + "/data/" + file), read_file(source_dir + "/data/" + file)) << file;
  EXPECT_FALSE(fs::exists(root_ + "/data/README.md"));
  EXPECT_EQ(read_file(root_ + "/fonts/Fontmap"), read_file(source_dir + "/fonts/Fontmap"));
}

TEST_F(InstalledTool, InstalledToolRunsAsTheBuiltOneFromAnyDirectory) {
  const run_result installed = run_example();
  const run_result built =
      run_program(WVUNEK_BINARY,
                  {"-mtzin", source_dir + "/examples/example.mtz", "-f", "FP", "-sigf", "SIGFP",
                   "-mode", "vunek", "-psout", workdir_ + "/built.eps"},
                  {{"WVUNEK", source_dir}});
  EXPECT_EQ(installed.exit_status, 1);
  ASSERT_NE(installed.out.find("<!--SUMMARY_END-->"), std::string::npos) << installed.out;
  // The same run but for the report's name on its input card.
  std::string expected = built.out;
  const std::string built_card = "PSOUT   " + workdir_ + "/built.eps\n";
  expected.replace(expected.find(built_card), built_card.size(), "PSOUT   report.eps\n");
  EXPECT_EQ(installed.out, expected);
  EXPECT_EQ(installed.err, built.err);
  EXPECT_NE(read_file(workdir_ + "/report.eps").find("%%EOF\n"), std::string::npos);
}

// The block of the viewing commands in docs/report.md: the fenced lines after its marker.
std::string documented_viewing_commands() {
  const std::string doc = read_file(source_dir + "/docs/report.md");
  const std::string marker = "<!-- viewing commands:";
  const std::string fence = "```sh\n";
  const std::string::size_type start = doc.find(fence, doc.find(marker));
  if (doc.find(marker) == std::string::npos || start == std::string::npos)
    return "";
  const std::string::size_type end = doc.find("```\n", start + fence.size());
  return doc.substr(start + fence.size(), end - start - fence.size());
}

TEST_F(InstalledTool, DocumentedViewingCommandsWorkOnItsReport) {
  const std::string commands = documented_viewing_commands();
  ASSERT_NE(commands, "");
  EXPECT_NE(read_file(source_dir + "/README.md").find("```sh\n" + commands + "```\n"),
            std::string::npos)
      << "README.md must give the commands of docs/report.md:\n" << commands;
  ASSERT_NE(run_example().out.find("<!--SUMMARY_END-->"), std::string::npos);

  const run_result viewed =
      run_program("/bin/bash", {"-euc", commands}, {{"WVUNEK", root_}}, "", workdir_);
  EXPECT_EQ(viewed.exit_status, 0);
  EXPECT_EQ(viewed.out + viewed.err, "");
  const std::string pdf = read_file(workdir_ + "/report.pdf");
  EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
  // The label fonts come through the installed Fontmap, not as substitutes.
  EXPECT_NE(pdf.find("+LMRoman10-Regular"), std::string::npos);
  EXPECT_NE(pdf.find("+LMMathItalic10-Regular"), std::string::npos);
  EXPECT_EQ(read_file(workdir_ + "/report.png").substr(1, 3), "PNG");
  const std::string boxed = read_file(workdir_ + "/report-boxed.eps");
  const std::string header = boxed.substr(0, boxed.find("%%EndComments"));
  EXPECT_NE(header.find("%%BoundingBox: "), std::string::npos);
  EXPECT_EQ(header.find("(atend)"), std::string::npos);
}

}  // namespace
