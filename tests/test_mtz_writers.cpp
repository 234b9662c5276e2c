// Valid MTZ files from the writers crystallographers' files come from (Clipper, libccp4's C
// writer, gemmi, cctbx) and real measured files: each runs to the verdict, and its input
// summary is what gemmi reads from the same file.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <sys/stat.h>  // for mkdir, stat

#include "ccp4c_writer.h"
#include "mtz_fixtures.h"
#include "run_binary.h"
#include "training_ranges_file.h"

namespace {

// Debian's python3, which has python3-gemmi and python3-cctbx (PATH may name another).
const char* const python = "/usr/bin/python3";
// Paths in this file are built from WVUNEK_SOURCE_DIR. path_of treats a path as a file path only
// if it starts with '/', so measured files are found only when this directory is absolute.
const std::string source_dir = WVUNEK_SOURCE_DIR;
// The Python script writes the gemmi and cctbx files and prints gemmi's summary of a file.
const std::string writers_script = source_dir + "/tests/support/mtz_writers.py";
// The measured files sit beside the source tree. Without them, measured_inputs yields no cases and
// AreAtHand skips.
const std::string measured_dir = source_dir + "/../shared/data/measured";

// path is either "writer/kind", naming a generated file, or a path that starts with '/'.
struct mtz_input {
  std::string name;
  std::string path;  // the file as written
  std::string f_label = "FP";
  std::string sigf_label = "SIGFP";
  // Left empty by input_of. Only the gemmi_logical_name case sets it.
  std::string logical_name;  // when set, -mtzin names the file through this variable
};

void PrintTo(const mtz_input& input, std::ostream* os) { *os << input.name; }

mtz_input input_of(const std::string& name, const std::string& path,
                   const std::string& f_label = "FP", const std::string& sigf_label = "SIGFP") {
  mtz_input input;
  input.name = name;
  input.path = path;
  input.f_label = f_label;
  input.sigf_label = sigf_label;
  return input;
}

// A static directory is made once per test process, so generated files outlive a single case and
// written_by's stat finds them on later calls.
std::string written_dir() {
  static const std::string dir = make_temp_dir("mtz_writers");
  return dir;
}

// A failed run of the script is recorded without stopping the case, and its standard output is
// still returned. Writers ignore the output; the summary case compares it.
std::string run_python(const std::vector<std::string>& args) {
  std::vector<std::string> all{writers_script};
  all.insert(all.end(), args.begin(), args.end());
  const run_result r = run_program(python, all);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

// A file of the writer's, made once for all cases.
std::string written_by(const std::string& writer, const std::string& kind) {
  const std::string path = written_dir() + "/" + writer + "_" + kind + ".mtz";
  struct stat st;
  // A file that already exists is returned as it is, so each writer and kind is written at most
  // once per process.
  if (stat(path.c_str(), &st) == 0)
    return path;
  if (writer == "clipper") {
    mtz_fixture fixture;
    // Any Clipper kind other than rhombohedral uses the fixture's defaults.
    if (kind == "rhombohedral") {
      fixture.spacegroup = "R 3 :H";
      fixture.cell = clipper::Cell_descr(80, 80, 95, 90, 90, 120);
    }
    write_mtz(path, fixture, wilson_amplitudes(5));
  } else if (writer == "libccp4") {
    mtz_fixture fixture;
    // "monoclinic" gives P 1 21 1 with beta 101.5. Any other libccp4 kind is orthorhombic.
    fixture.spacegroup = kind == "monoclinic" ? "P 1 21 1" : "P 21 21 21";
    fixture.cell = clipper::Cell_descr(45, 55, 65, 90, kind == "monoclinic" ? 101.5 : 90, 90);
    EXPECT_TRUE(write_mtz_with_libccp4(path, fixture, wilson_amplitudes(6)));
  } else if (writer == "cctbx") {
    // cctbx writes a single file and is not given the kind.
    run_python({"cctbx", path});
  } else {
    // Every remaining writer name is handed to the script as gemmi with the kind.
    run_python({"gemmi", kind, path});
  }
  return path;
}

// Only builds names and paths. The files themselves are written when a case first calls path_of.
std::vector<mtz_input> generated_inputs() {
  std::vector<mtz_input> inputs;
  const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
      {"clipper", {"orthorhombic", "rhombohedral"}},
      {"libccp4", {"orthorhombic", "monoclinic"}},
      {"gemmi", {"plain", "centred", "rhombohedral", "nan_range", "inf_range", "split_datasets",
                 "no_crystal", "big_endian", "typed_columns"}}};
  for (const auto& [writer, writer_kinds] : kinds)
    for (const std::string& kind : writer_kinds)
      inputs.push_back(input_of(writer + "_" + kind, writer + "/" + kind));
  // cctbx's file carries FOBS and SIGFOBS rather than FP and SIGFP.
  inputs.push_back(input_of("cctbx", "cctbx/amplitudes", "FOBS", "SIGFOBS"));
  // Reuses the gemmi plain file, but the run reaches it through the HKLIN environment variable
  // rather than by its path.
  mtz_input logical = input_of("gemmi_logical_name", "gemmi/plain");
  logical.logical_name = "HKLIN";
  inputs.push_back(logical);
  return inputs;
}

// The measured files with their labels, from the directory's manifest.
std::vector<mtz_input> measured_inputs() {
  std::vector<mtz_input> inputs;
  // If the manifest cannot be opened, getline fails at once and the list is empty.
  std::ifstream manifest(measured_dir + "/manifest.tsv");
  std::string line;
  std::getline(manifest, line);  // the heading
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    std::string file, source, kind, f, sigf;
    std::getline(fields, file, '\t');
    // source and kind are read only to step past them to the label columns.
    std::getline(fields, source, '\t');
    std::getline(fields, kind, '\t');
    std::getline(fields, f, '\t');
    std::getline(fields, sigf, '\t');
    inputs.push_back(
        input_of("measured_" + file.substr(0, file.find('.')), measured_dir + "/" + file, f, sigf));
  }
  return inputs;
}

// "writer/kind" names a generated file; anything else is a path.
std::string path_of(const mtz_input& input) {
  const std::size_t slash = input.path.find('/');
  if (slash == 0)
    return input.path;
  // "gemmi/plain" is split into writer "gemmi" and kind "plain".
  return written_by(input.path.substr(0, slash), input.path.substr(slash + 1));
}

// The installation's covering and DNA model, with ranges that admit every file, so that a
// run goes to the verdict.
std::string verdict_root() {
  // Built once per process. It copies the covering and model files from the source tree and adds
  // training ranges that admit every file, so runs reach the verdict. The return value of mkdir is
  // not checked.
  static const std::string root = [] {
    const std::string dir = make_temp_dir("mtz_writers_root");
    mkdir((dir + "/data").c_str(), 0755);
    for (const char* file : {"/data/data_ico.dat", "/data/vunek_model.dat"})
      write_file(dir + file, read_file(source_dir + file));
    write_file(dir + training_ranges_path, admitting_training_ranges());
    return dir;
  }();
  return root;
}

// Returns the space-group, cell and resolution lines, each including its newline. The search runs
// up to the third '\n' after the start, or to the end of the log if fewer follow. It returns ""
// when the heading is absent, which then fails against gemmi's summary.
std::string summary_lines(const std::string& log) {
  const std::size_t from = log.find("    Space-group name:");
  if (from == std::string::npos)
    return "";
  std::size_t to = from;
  for (int line = 0; line < 3 && to != std::string::npos; ++line)
    to = log.find('\n', to + 1);
  return log.substr(from, to == std::string::npos ? std::string::npos : to - from + 1);
}

class ValidMtzFile : public ::testing::TestWithParam<mtz_input> {};

TEST_P(ValidMtzFile, RunsToTheVerdictWithGemmisSummary) {
  const mtz_input& input = GetParam();
  const std::string path = path_of(input);
  std::map<std::string, std::string> env{{"WVUNEK", verdict_root()}};
  std::string mtzin = path;
  // With a logical name, -mtzin receives the variable's name and the environment maps that name to
  // the file.
  if (!input.logical_name.empty()) {
    env[input.logical_name] = path;
    mtzin = input.logical_name;
  }
  const run_result r = run_wvunek(
      {"-mtzin", mtzin, "-f", input.f_label, "-sigf", input.sigf_label, "-mode", "vunek"}, env);
  // The run exits with status 1 even after reaching its verdict. The summary marker and the last
  // line beginning "    protein    " show that it got there.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("<!--SUMMARY_END-->"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.last_line().compare(0, 15, "    protein    "), 0) << r.out;
  // The three summary lines must equal what the script prints from gemmi's reading of the same
  // file and labels.
  EXPECT_EQ(summary_lines(r.out), run_python({"summary", path, input.f_label, input.sigf_label}));
}

INSTANTIATE_TEST_SUITE_P(Generated, ValidMtzFile, ::testing::ValuesIn(generated_inputs()),
                         [](const ::testing::TestParamInfo<mtz_input>& info) {
                           return info.param.name;
                         });
INSTANTIATE_TEST_SUITE_P(Measured, ValidMtzFile, ::testing::ValuesIn(measured_inputs()),
                         [](const ::testing::TestParamInfo<mtz_input>& info) {
                           return info.param.name;
                         });

struct column_case {
  const char* name;
  const char* f_label;
  const char* sigf_label;
  const char* reason;  // the last line of standard error, FILE standing for the file's path
};

void PrintTo(const column_case& c, std::ostream* os) { *os << c.name; }

// Replaces only the first "FILE". Text without one is returned unchanged.
std::string with_file(std::string text, const std::string& file) {
  const std::size_t at = text.find("FILE");
  return at == std::string::npos ? text : text.replace(at, 4, file);
}

// The file holds FP F, SIGFP Q, PHIC P, FC F, FreeR_flag I, I J, SIGI Q and the anomalous
// pairs F(+) SIGF(+), F(-) SIGF(-) of types G and L.
class ColumnChoice : public ::testing::TestWithParam<column_case> {};

TEST_P(ColumnChoice, OfAWrongTypeIsAMissingColumnWithItsReason) {
  const column_case& c = GetParam();
  const std::string path = written_by("gemmi", "typed_columns");
  const run_result r = run_wvunek(
      {"-mtzin", path, "-f", c.f_label, "-sigf", c.sigf_label, "-mode", "vunek"},
      {{"WVUNEK", verdict_root()}});
  EXPECT_EQ(r.exit_status, 1);
  // A null reason marks a valid choice, which must run to the verdict.
  if (!c.reason) {
    EXPECT_EQ(r.last_line().compare(0, 15, "    protein    "), 0) << r.out << r.err;
    return;
  }
  EXPECT_EQ(r.last_line(), "ERROR: Missing column") << r.out;
  // The reason must be the whole of standard error, on one line.
  EXPECT_EQ(r.err, "wvunek: " + with_file(c.reason, path) + "\n");
}

// An F-type amplitude needs a Q-type sigma, and a G-type amplitude needs an L-type sigma; each
// refusal lists the columns of the type that was expected. Labels holding '*', '[', ']', '/', a
// blank or a comma are refused before any column lookup.
INSTANTIATE_TEST_SUITE_P(
    Labels, ColumnChoice,
    ::testing::Values(
        column_case{"AmplitudeAndSigma", "FP", "SIGFP", nullptr},
        column_case{"AnomalousPair", "F(-)", "SIGF(-)", nullptr},
        column_case{"Phase", "PHIC", "SIGFP",
                    "the column PHIC of FILE has type P, not F or G (an amplitude); "
                    "columns of type F or G: FP FC F(+) F(-)"},
        column_case{"SigmaAsF", "SIGFP", "FP",
                    "the column SIGFP of FILE has type Q, not F or G (an amplitude); "
                    "columns of type F or G: FP FC F(+) F(-)"},
        column_case{"AmplitudeAsSigma", "FP", "FC",
                    "the column FC of FILE has type F, not Q (the standard deviation of an "
                    "amplitude); columns of type Q: SIGFP SIGI"},
        column_case{"FreeRFlag", "FreeR_flag", "SIGFP",
                    "the column FreeR_flag of FILE has type I, not F or G (an amplitude); "
                    "columns of type F or G: FP FC F(+) F(-)"},
        column_case{"Intensity", "I", "SIGI",
                    "the column I of FILE has type J, not F or G (an amplitude); "
                    "columns of type F or G: FP FC F(+) F(-)"},
        column_case{"AnomalousWithPlainSigma", "F(+)", "SIGFP",
                    "the column SIGFP of FILE has type Q, not L (the standard deviation of an "
                    "anomalous amplitude); columns of type L: SIGF(+) SIGF(-)"},
        column_case{"PlainWithAnomalousSigma", "FP", "SIGF(+)",
                    "the column SIGF(+) of FILE has type L, not Q (the standard deviation of an "
                    "amplitude); columns of type Q: SIGFP SIGI"},
        column_case{"NoSuchF", "FX", "SIGFP",
                    "no column labelled FX in FILE; columns of type F or G: FP FC F(+) F(-)"},
        column_case{"NoSuchSigma", "FP", "SIGX",
                    "no column labelled SIGX in FILE; columns of type Q: SIGFP SIGI"},
        column_case{"Wildcard", "*", "SIGFP",
                    "the label \"*\" is no exact column label: it holds '*'"
                    "; columns of type F or G: FP FC F(+) F(-)"},
        column_case{"ClosingBracket", "FP", "]",
                    "the label \"]\" is no exact column label: it holds ']'"
                    "; columns of type Q: SIGFP SIGI"},
        column_case{"OpeningBracket", "[FP", "SIGFP",
                    "the label \"[FP\" is no exact column label: it holds '['"
                    "; columns of type F or G: FP FC F(+) F(-)"},
        column_case{"Blank", "F P", "SIGFP",
                    "the label \"F P\" is no exact column label: it holds a blank"
                    "; columns of type F or G: FP FC F(+) F(-)"},
        column_case{"Comma", "FP,SIGFP", "SIGFP",
                    "the label \"FP,SIGFP\" is no exact column label: it holds a comma"
                    "; columns of type F or G: FP FC F(+) F(-)"},
        column_case{"Slash", "xtal/FP", "SIGFP",
                    "the label \"xtal/FP\" is no exact column label: it holds '/'"
                    "; columns of type F or G: FP FC F(+) F(-)"}),
    [](const ::testing::TestParamInfo<column_case>& info) { return info.param.name; });

// The measured files lie beside the project, never in it: a checkout without them can still
// run the rest, and says so.
TEST(MeasuredMtzFiles, AreAtHand) {
  struct stat st;
  if (stat(measured_dir.c_str(), &st) != 0)
    GTEST_SKIP() << "no measured files at " << measured_dir;
  // With the directory present, the manifest must list at least twelve files.
  EXPECT_GE(measured_inputs().size(), 12u) << measured_dir;
}

}  // namespace
