// A file whose values cannot all be read, or that changes while the run reads it, gives no
// verdict: the run refuses it as a file that cannot be read. The disturbance comes from a
// library preloaded into the run, at libccp4's reading of values.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mtz_fixtures.h"
#include "run_binary.h"

namespace {

const std::string source_dir = WVUNEK_SOURCE_DIR;

struct disturbance {
  const char* name;
  // The variables of the preloaded library, given the file read and a copy of it to rewrite
  // the file with.
  std::map<std::string, std::string> (*variables)(const std::string& file,
                                                  const std::string& rewrite_with);
  // What the copy holds, given the file's bytes and another file of the same size.
  std::string (*copy)(const std::string& bytes, const std::string& same_size);
  // The reason given; null where libccp4 may also go on signalling until it is stopped, so
  // that the reason is one of the refused file's.
  const char* reason;
};

std::string nothing(const std::string&, const std::string&) { return ""; }
std::string cut_short(const std::string& bytes, const std::string&) {
  return bytes.substr(0, bytes.size() / 2);
}
std::string other_file(const std::string&, const std::string& same_size) { return same_size; }

std::map<std::string, std::string> end_halfway(const std::string&, const std::string&) {
  return {{"WVUNEK_TEST_END_READ", "400"}};
}
std::map<std::string, std::string> rewrite(const std::string& file, const std::string& with) {
  return {{"WVUNEK_TEST_REWRITE", file}, {"WVUNEK_TEST_REWRITE_WITH", with}};
}

const disturbance disturbances[] = {
    {"reading_ends_halfway", end_halfway, nothing, nullptr},
    {"cut_short", rewrite, cut_short, nullptr},
    {"rewritten_with_another_file", rewrite, other_file, ": the file changed while it was read"},
};

// More reflections than one reading process takes on its own.
mtz_fixture large_fixture() {
  mtz_fixture large;
  large.cell = {120, 120, 120, 90, 90, 90};
  large.resolution = 1.5;
  return large;
}

void expect_refused(const mtz_fixture& fixture, const disturbance& d) {
  SCOPED_TRACE(d.name);
  const std::string dir = make_temp_dir(std::string("disturbed_") + d.name);
  const std::string mtz = dir + "/in.mtz", other = dir + "/other.mtz", copy = dir + "/copy.mtz";
  write_mtz(mtz, fixture, wilson_amplitudes(1));
  write_mtz(other, fixture, wilson_amplitudes(2));
  ASSERT_EQ(read_file(mtz).size(), read_file(other).size());
  write_file(copy, d.copy(read_file(mtz), read_file(other)));
  std::map<std::string, std::string> env = d.variables(mtz, copy);
  env["WVUNEK"] = source_dir;
  env["LD_PRELOAD"] = DISTURB_FIRST_READ;
  env["ASAN_OPTIONS"] = asan_options_for_preload();
  const run_result r =
      run_wvunek({"-mtzin", mtz, "-f", "FP", "-sigf", "SIGFP", "-mode", "vunek"}, env);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.last_line(), "ERROR: Cannot find input file") << r.out;
  if (d.reason) {
    EXPECT_EQ(r.err, "wvunek: " + mtz + d.reason + "\n");
  }
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(r.err.rfind("wvunek: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(mtz), std::string::npos) << r.err;
}

// A small file is read by the process that reads its header.
TEST(MtzReadDisturbed, SmallFileGivesNoVerdict) {
  for (const disturbance& d : disturbances)
    expect_refused(mtz_fixture(), d);
}

// A large one is read by a second process, which opens the file again.
TEST(MtzReadDisturbed, LargeFileGivesNoVerdict) {
  for (const disturbance& d : disturbances)
    expect_refused(large_fixture(), d);
}

}  // namespace
