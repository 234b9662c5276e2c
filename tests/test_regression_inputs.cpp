// Inputs that once crashed the tool, made it leak or hang, kept under tests/regression:
// each must now end the run with status 1 and a fixed message. An MTZ file may be read as
// far as the libraries read it, or refused as one that cannot be read.
#include <gtest/gtest.h>

#include <algorithm>  // for sort
#include <cstring>    // for strlen
#include <filesystem>

#include <sys/stat.h>  // for mkdir

#include "mtz_fixtures.h"
#include "run_binary.h"

namespace {

struct regression_set {
  const char* directory;  // below tests/regression
  // Puts the input in place under the installation root and gives the arguments.
  std::vector<std::string> (*prepare)(const std::string& input, const std::string& root);
  const char* last_line;  // or its beginning, for the MTZ files
};

std::vector<std::string> text_run_args(const std::string& mtz) {
  return {"-mtzin", mtz, "-f", "FP", "-sigf", "SIGFP", "-mode", "vunek"};
}

std::vector<std::string> mtz_input_args(const std::string& input, const std::string&) {
  return text_run_args(input);
}

// A valid data set, so that the run reaches the classification with the input as its model.
std::vector<std::string> svm_model_args(const std::string& input, const std::string& root) {
  const std::string data = root + "/data";
  mkdir(data.c_str(), 0755);
  write_file(data + "/data_ico.dat",
             read_file(std::string(WVUNEK_SOURCE_DIR) + "/data/data_ico.dat"));
  write_file(data + "/vunek_model.dat", read_file(input));
  const std::string mtz = root + "/x.mtz";
  write_mtz(mtz, mtz_fixture(), wilson_amplitudes(3));
  return text_run_args(mtz);
}

const regression_set regression_sets[] = {
    {"mtz", mtz_input_args, "ERROR: "},
    {"svm_model", svm_model_args,
     "ERROR: Unable to open a SVM model - check your installation! "},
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
      run_result r = run_wvunek(set.prepare(file, root), {{"WVUNEK", root}}, "", "", 60);
      EXPECT_FALSE(r.timed_out) << file;
      EXPECT_EQ(r.signal, 0) << file;
      EXPECT_EQ(r.exit_status, 1) << file;
      EXPECT_EQ(r.last_line().compare(0, std::strlen(set.last_line), set.last_line), 0)
          << file << "\n" << r.out;
    }
  }
}

}  // namespace
