// Header records on which libccp4 crashes, leaks or hangs, and some that valid files hold:
// the run reads the valid ones and ends every other with status 1 and a fixed message, the
// reason of a refused file on one line of standard error.
#include <gtest/gtest.h>

#include "mtz_fixtures.h"
#include "run_binary.h"

namespace {

const char* const covering_missing =
    "ERROR: Unable to open data_ico.dat file - check your installation!";

std::vector<std::string> run_args(const std::string& mtz) {
  return {"-mtzin", mtz, "-f", "FP", "-sigf", "SIGFP", "-mode", "vunek"};
}

mtz_fixture small_fixture() {
  mtz_fixture fixture;
  fixture.cell = clipper::Cell_descr(24, 28, 30, 90, 90, 90);
  fixture.resolution = 4.5;
  return fixture;
}

// Without a covering file in the installation, a file read in full ends the run there.
void expect_read(const run_result& r) {
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.last_line(), covering_missing) << r.out << r.err;
}

struct header_case {
  const char* name;
  std::string (*edit)(const std::string& mtz);
  bool must_be_read;  // else it may be read or refused, never crash the run
};

std::string record(const std::string& mtz, const char* keyword, const char* replacement) {
  return with_header_record(mtz, keyword, replacement);
}

const header_case header_cases[] = {
    {"as_written", [](const std::string& m) { return m; }, true},
    {"ampersand_inside_a_value",
     [](const std::string& m) { return record(m, "TITLE", "TITLE R&D data - x-ray"); }, true},
    {"history_lines_taken_as_they_are",
     [](const std::string& m) {
       return with_header_tail(m, {"MTZHIST   3", "@not a file", "ends in a dash -", "&",
                                   "MTZENDOFHEADERS"});
     },
     true},
    {"history_count_of_no_number_is_none",
     [](const std::string& m) { return with_header_tail(m, {"MTZHIST", "MTZENDOFHEADERS"}); },
     true},
    // libccp4's parser reads the next record as part of one ending in a lone "&", "-" or
    // "\", and a first value "@name" as a file to read from; libccp4 then leaks, loops or
    // reads past its lists.
    {"lone_ampersand", [](const std::string& m) { return record(m, "TITLE", "&"); }, false},
    {"title_continued_by_backslash",
     [](const std::string& m) { return record(m, "TITLE", "TITLE two lines \\"); }, false},
    {"end_continued", [](const std::string& m) { return record(m, "END ", "END   &"); }, false},
    {"end_of_headers_continued",
     [](const std::string& m) { return with_header_tail(m, {"MTZENDOFHEADERS -"}); }, false},
    {"record_behind_end_continued",
     [](const std::string& m) { return with_header_tail(m, {"XXXX &", "MTZENDOFHEADERS"}); },
     false},
    {"first_value_at_sign", [](const std::string& m) { return record(m, "TITLE", "@TITLE"); },
     false},
    {"quoted_first_value_at_sign",
     [](const std::string& m) { return record(m, "TITLE", "'@TITLE' x"); }, false},
    {"at_sign_behind_end",
     [](const std::string& m) { return with_header_tail(m, {"@x", "MTZENDOFHEADERS"}); }, false},
    // One pass of libccp4 ends the header at a record that begins "END", another at a
    // first value END in any case.
    {"end_inside_a_value",
     [](const std::string& m) { return record(m, "TITLE", "TITLE The END"); }, true},
    {"end_value_behind_blanks", [](const std::string& m) { return record(m, "TITLE", "   END"); },
     false},
    {"end_value_in_lower_case", [](const std::string& m) { return record(m, "TITLE", "end"); },
     false},
    {"end_value_quoted", [](const std::string& m) { return record(m, "TITLE", "'END'"); }, false},
    {"end_of_a_longer_value", [](const std::string& m) { return record(m, "END ", "END("); },
     false},
    {"key_behind_blanks",
     [](const std::string& m) { return record(m, "DWAVEL        1", "  DWAVEL 1 1.0"); }, false},
    {"key_in_lower_case", [](const std::string& m) { return record(m, "TITLE", "title x"); },
     false},
    // Values as the parser splits them: "90.000*" is not 90 to libccp4.
    {"cell_value_run_on",
     [](const std::string& m) {
       return record(m, "DCELL         1", "DCELL 1 24.0 28.0 30.0 90.0 90.0 90.000*");
     },
     false},
    {"record_behind_end_begins_with_nul",
     [](const std::string& m) {
       return with_header_tail(m, {std::string(1, '\0'), "MTZENDOFHEADERS"});
     },
     false},
    // Behind END a record ends at a NUL byte: this history has no count, and its line goes
    // through the parser.
    {"history_count_cut_off_by_nul",
     [](const std::string& m) {
       return with_header_tail(
           m, {std::string("MTZHI\0ST   1", 12), "a line -", "MTZENDOFHEADERS"});
     },
     false},
    // libccp4's fields for names and labels have fixed sizes, which it copies into blindly.
    {"column_type_too_long",
     [](const std::string& m) { return record(m, "COLUMN FP", "COLUMN FP FFF 2.8 73.2 1"); },
     false},
    {"column_label_too_long",
     [](const std::string& m) {
       const std::string label(31, 'F');
       std::string edited = record(m, "COLUMN FP", ("COLUMN " + label + " F 2.8 73.2 1").c_str());
       edited = record(edited, "COLSRC FP", ("COLSRC " + label + " CREATED 1").c_str());
       return record(edited, "COLGRP FP", ("COLGRP " + label + " FP FSIG 0 1").c_str());
     },
     false},
    {"space_group_name_too_long",
     [](const std::string& m) {
       return record(m, "SYMINF", "SYMINF 4 4 P 19 'P 21 21 21 with a long name' PG222 X");
     },
     false},
    {"point_group_name_too_long",
     [](const std::string& m) {
       return record(m, "SYMINF", "SYMINF 4 4 P 19 'P 21 21 21' PG222_too_long X");
     },
     false},
    // The parser ends a key at '=' and a record at '#', as libccp4 reads them.
    {"column_key_ended_by_equals",
     [](const std::string& m) { return record(m, "COLUMN K", "COLU=N K H 0 6 0"); }, false},
    {"column_label_ended_by_comment",
     [](const std::string& m) { return record(m, "COLUMN L", "COLUMN L# H 0 6 0"); }, false},
    {"key_ended_by_comment",
     [](const std::string& m) { return record(m, "COLUMN L", "COLU#N L H 0 6 0"); }, false},
    // A quote closes a string only before a separator.
    {"quote_run_on",
     [](const std::string& m) {
       return record(m, "SYMINF", "SYMINF 4 4 P 19 'P 21 21 21'? PG222 X");
     },
     false},
    // Clipper lists every index to the limit before reading: 0.06 A for 173 reflections.
    {"resolution_limit_far_beyond_the_reflections",
     [](const std::string& m) { return record(m, "RESO", "RESO 0.0023866211995482 293.34"); },
     false},
    // A dataset's own limit widens the list as well; one below zero never ends it.
    {"dataset_limit_far_beyond_the_reflections",
     [](const std::string& m) { return record(m, "DWAVEL        1", "DRES 1 0.0016 1000"); },
     false},
    {"dataset_limit_below_zero",
     [](const std::string& m) { return record(m, "DWAVEL        1", "DRES 1 -1000"); }, false},
    {"dataset_limit_within_the_reflections",
     [](const std::string& m) { return record(m, "DWAVEL        1", "DRES 1 0.0016 0.04"); },
     true},
    // Read unset without a SORT record.
    {"no_sort_record", [](const std::string& m) { return record(m, "SORT", "TITLE x"); }, false},
    {"dataset_number_no_number",
     [](const std::string& m) { return record(m, "DATASET       1", "DATASET       1s dset"); },
     false},
    // libccp4 allocates the history's lines by the count, and a second history loses the first.
    {"history_count_negative",
     [](const std::string& m) { return with_header_tail(m, {"MTZHIST  -1", "MTZENDOFHEADERS"}); },
     false},
    {"history_beyond_the_file",
     [](const std::string& m) {
       return with_header_tail(m, {"MTZHIST 100000", "one line", "MTZENDOFHEADERS"});
     },
     false},
    {"history_count_beyond_any_int",
     [](const std::string& m) { return with_header_tail(m, {"MTZHIST 2e10", "MTZENDOFHEADERS"}); },
     false},
    {"second_history",
     [](const std::string& m) {
       return with_header_tail(m, {"MTZHIST   1", "a", "MTZHIST   1", "b", "MTZENDOFHEADERS"});
     },
     false},
    {"end_of_headers_inside_the_history",
     [](const std::string& m) {
       return with_header_tail(m, {"MTZHIST   2", "a", "MTZENDOFHEADERS"});
     },
     false},
};

class MtzHeaderEdit : public ::testing::TestWithParam<header_case> {};

TEST_P(MtzHeaderEdit, IsReadOrRefusedWithAReason) {
  static std::string original;
  std::string dir = make_temp_dir("mtz_header_edit");
  if (original.empty()) {
    write_mtz(dir + "/original.mtz", small_fixture(), wilson_amplitudes(3));
    original = read_file(dir + "/original.mtz");
  }
  const std::string edited = GetParam().edit(original);
  ASSERT_TRUE(GetParam().must_be_read || edited != original);
  write_file(dir + "/edited.mtz", edited);
  run_result r = run_wvunek(run_args(dir + "/edited.mtz"), {{"WVUNEK", dir}});
  if (GetParam().must_be_read)
    return expect_read(r);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.last_line().compare(0, 7, "ERROR: "), 0) << r.out;
  if (r.last_line() == "ERROR: Cannot find input file") {
    const std::string reason = r.err.substr(r.err.rfind("wvunek: "));
    EXPECT_EQ(reason.find('\n'), reason.size() - 1) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MtzHeaderEdit, ::testing::ValuesIn(header_cases),
                         [](const ::testing::TestParamInfo<header_case>& info) {
                           return std::string(info.param.name);
                         });

TEST(MtzInput, LabelsOfFullLengthAreRead) {
  std::string dir = make_temp_dir("mtz_full_labels");
  mtz_fixture fixture = small_fixture();
  fixture.f_label = std::string(30, 'F');
  fixture.sigf_label = std::string(30, 'S');
  write_mtz(dir + "/labels.mtz", fixture, wilson_amplitudes(5));
  expect_read(run_wvunek({"-mtzin", dir + "/labels.mtz", "-f", fixture.f_label, "-sigf",
                          fixture.sigf_label, "-mode", "vunek"},
                         {{"WVUNEK", dir}}));
}

// A file with history lines is read in full: the run gets past the input step.
TEST(MtzInput, FileWithHistoryIsRead) {
  std::string dir = make_temp_dir("mtz_history");
  mtz_fixture fixture = small_fixture();
  fixture.history = {"From the tests", "@a line of history -"};
  write_mtz(dir + "/history.mtz", fixture, wilson_amplitudes(4));
  expect_read(run_wvunek(run_args(dir + "/history.mtz"), {{"WVUNEK", dir}}));
}

}  // namespace
