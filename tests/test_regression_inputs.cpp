// Inputs that once crashed the tool, made it leak or hang, kept under tests/regression:
// each must now end its step with the message for a file that cannot be used.
#include <gtest/gtest.h>

#include <algorithm>  // for sort
#include <filesystem>

#include "run_binary.h"

namespace {

struct regression_set {
  const char* directory;  // below tests/regression
  std::vector<std::string> (*args)(const std::string& path);
  const char* last_line;
};

std::vector<std::string> mtz_input_args(const std::string& path) {
  return {"-mtzin", path, "-f", "FP", "-sigf", "SIGFP", "-mode", "vunek"};
}

const regression_set regression_sets[] = {
    {"mtz", mtz_input_args, "ERROR: Cannot find input file"},
};

std::vector<std::string> files_in(const std::string& directory) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    if (entry.is_regular_file())
      files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(RegressionInputs, EachEndsItsStepWithTheMessage) {
  std::string root = make_temp_dir("regression");
  for (const regression_set& set : regression_sets) {
    std::vector<std::string> files =
        files_in(std::string(WVUNEK_SOURCE_DIR) + "/tests/regression/" + set.directory);
    EXPECT_FALSE(files.empty()) << set.directory;
    for (const std::string& file : files) {
      run_result r = run_wvunek(set.args(file), {{"WVUNEK", root}}, "", "", 60);
      EXPECT_FALSE(r.timed_out) << file;
      EXPECT_EQ(r.signal, 0) << file;
      EXPECT_EQ(r.exit_status, 1) << file;
      EXPECT_EQ(r.last_line(), set.last_line) << file << "\n" << r.out;
    }
  }
}

}  // namespace
