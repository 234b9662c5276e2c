// Damaged MTZ files: every one must end the run with status 1 and a message, never with a
// signal or a hang.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "mtz_fixtures.h"
#include "run_binary.h"

namespace {

// Truncations step by this length from the header offset, so each cut falls on a record boundary.
constexpr std::size_t record_length = mtz_record_length;
// The corpus is split over this many parameterised tests; shard k runs variants k, k + 12, k + 24
// and so on.
constexpr int shard_count = 12;
// Passed to run_wvunek as the time limit for one run; a run that overruns it is reported through
// timed_out, which fails the test.
constexpr int seconds_per_file = 60;

// One damaged file: the name identifies it in failure messages, and the bytes are the whole file
// as written to disk.
struct variant {
  std::string name;
  std::string bytes;
};

// `original` with the 80-character header record that starts with `keyword` replaced.
void add_record_edit(std::vector<variant>& out, const std::string& original, const std::string& name,
                     const std::string& keyword, const std::string& record) {
  std::string bytes = with_header_record(original, keyword, record);
  // An edit that leaves the bytes as they were is dropped, so every variant from this helper
  // differs from its source.
  if (bytes != original)
    out.push_back({name, bytes});
}

// All random choices come from an mt19937 seeded by the caller, so a given seed always yields the
// same variants and a failing name can be reproduced.
std::vector<variant> damaged_variants(const std::string& original, unsigned seed) {
  std::vector<variant> out;
  std::mt19937 engine(seed);
  // Draws uniformly from 0 to n - 1; n must be nonzero, since n - 1 would wrap for an empty range.
  auto random_below = [&engine](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
  };
  const std::size_t header = mtz_header_offset(original);
  // For example, with the header at 1000 in a file of 1240 bytes, the cuts are at 1000, 1080 and
  // 1160.
  for (std::size_t cut = header; cut < original.size(); cut += record_length)
    out.push_back({"cut_at_record_" + std::to_string(cut), original.substr(0, cut)});
  // Fixed short prefixes, from the empty file up to one record's length.
  for (std::size_t cut : {std::size_t(0), std::size_t(3), std::size_t(8), std::size_t(80)})
    out.push_back({"cut_at_" + std::to_string(cut), original.substr(0, cut)});
  for (int i = 0; i < 60; ++i) {
    // Random truncations are named by their cut, so two draws at the same cut give two entries
    // with the same name.
    std::size_t cut = random_below(original.size());
    out.push_back({"cut_at_" + std::to_string(cut), original.substr(0, cut)});
  }
  for (int i = 0; i < 250; ++i) {
    std::string bytes = original;
    std::size_t at = random_below(bytes.size());
    // XOR with 1 << k for k from 0 to 7 flips exactly one bit of one byte.
    bytes[at] = static_cast<char>(bytes[at] ^ (1 << random_below(8)));
    out.push_back({"flip_" + std::to_string(at), bytes});
  }
  for (int i = 0; i < 150; ++i) {
    std::string bytes = original;
    // The same single-bit flips, confined to the header and the bytes after it; the file must
    // extend past the header offset.
    std::size_t at = header + random_below(bytes.size() - header);
    bytes[at] = static_cast<char>(bytes[at] ^ (1 << random_below(8)));
    out.push_back({"header_flip_" + std::to_string(at), bytes});
  }
  // The record keeps 3080 and 0 in its last two fields, so only the first count varies; the next
  // loop holds the first at 5 and varies the second, with 3079 and 3081 one either side of 3080.
  for (const char* ncol : {"0", "1", "2", "4", "6", "100", "-1", "99999999"})
    add_record_edit(out, original, std::string("ncol_") + ncol, "NCOL",
                    std::string("NCOL ") + ncol + "         3080        0");
  for (const char* nref : {"0", "1", "3079", "3081", "100000", "-5", "2147483647"})
    add_record_edit(out, original, std::string("nref_") + nref, "NCOL",
                    std::string("NCOL        5 ") + nref + "        0");
  for (const char* cell : {"0 0 0 0 0 0", "-60 70 80 90 90 90", "60 70 80 180 90 90",
                           "nan nan nan nan nan nan", "60 70", "1e30 1e30 1e30 90 90 90",
                           "60 70 80 120 120 120"})
    add_record_edit(out, original, std::string("cell_") + cell, "CELL ", std::string("CELL ") + cell);
  for (const char* syminf : {"SYMINF   4  4 P  999 'P 21 21 21' PG222 X",
                             "SYMINF  -1 -1 P   19 'X' PG222 X", "SYMINF 100 100 P 19 'P 1' PG1 X",
                             "SYMINF   3  3 P   19 'P 21 21 21' PG222 X", "SYMINF"})
    add_record_edit(out, original, std::string("syminf_") + std::to_string(out.size()), "SYMINF",
                    syminf);
  for (const char* symm : {"SYMM Q,R,S", "SYMM X,Y", "SYMM X+1/0, Y, Z", "SYMM 2X, Y, Z",
                           "SYMM -X, -Y, -Z", "SYMM X+1/3, Y, Z"})
    add_record_edit(out, original, std::string("symm_") + std::to_string(out.size()),
                    "SYMM X+1/2", symm);
  for (const char* reso : {"RESO", "RESO 0.1 0.01", "RESO nan nan", "RESO 0 1e30", "RESO -1 -1"})
    add_record_edit(out, original, std::string("reso_") + std::to_string(out.size()), "RESO", reso);
  // Records that libccp4 reads without checking what it got: no values at all, a kind told
  // by its first four characters only, a lone "&" or "-" that continues the line, a first
  // value "@..." that makes its parser read another file.
  for (const char* keyword : {"VERS", "VALM", "SYMINF", "COLSRC", "COLGRP", "NDIF", "PROJECT",
                              "CRYSTAL", "DATASET", "DCELL", "DWAVEL"})
    add_record_edit(out, original, std::string("bare_") + keyword, keyword, keyword);
  for (const char* record : {"NCOLX 99 99 0", "ENDX", "CRYSX 9 y", "COLG", "SYMIX", "VALMX",
                             "COLSX", "DCELX 5", "COLUX A B C", "&", "-", "@", "@OLSRC FP X 1",
                             "'@ORT' 0 0 0"})
    add_record_edit(out, original, std::string("key_") + std::to_string(out.size()), "SORT", record);
  for (const char* keyword : {"NDIF", "PROJECT", "DATASET", "CRYSTAL", "DCELL", "VALM", "TITLE"})
    for (const char* continuation : {" &", " -"}) {
      // The search starts at the header offset; a keyword missing from this source is skipped.
      std::size_t at = original.find(keyword, header);
      if (at == std::string::npos)
        continue;
      std::string record = original.substr(at, record_length);
      // Trailing spaces are trimmed, then the text is cut to 78 characters so the appended
      // two-character marker ends at most one record long.
      record.erase(record.find_last_not_of(' ') + 1);
      add_record_edit(out, original, std::string("continued_") + keyword, keyword,
                      record.substr(0, record_length - 2) + continuation);
    }
  // Behind END: history counts that do not fit the file, a second history, records of
  // the parser continued or reading another file.
  const std::vector<std::vector<std::string>> tails = {
      {"MTZHIST  -1", "MTZENDOFHEADERS"},
      {"MTZHIST 2000000000", "MTZENDOFHEADERS"},
      {"MTZHIST 2e10", "MTZENDOFHEADERS"},
      {"MTZHIST   3", "one line", "MTZENDOFHEADERS"},
      {"MTZHIST   1", "first", "MTZHIST   1", "second", "MTZENDOFHEADERS"},
      {"MTZHIST   1 &", "history", "MTZENDOFHEADERS"},
      {"@history", "MTZENDOFHEADERS"},
      {"MTZENDOFHEADERS \\"},
      {"MTZENDOFHEADERS                          &"},
      {"MTZHIST   1", "history"},
  };
  // Each tail is added through with_header_tail after the end of the header.
  for (std::size_t i = 0; i < tails.size(); ++i)
    out.push_back({"tail_" + std::to_string(i), with_header_tail(original, tails[i])});
  add_record_edit(out, original, "end_continued", "END ", "END &");
  add_record_edit(out, original, "no_sort", "SORT", "TITLE without sort order");
  add_record_edit(out, original, "dataset_1s", "DATASET       1", "DATASET       1s dset");
  for (int32_t location : {0, -1, 1, 2, 21, 1 << 30}) {
    std::string bytes = original;
    // Bytes 4 to 7 are overwritten with the int32 in host byte order; memcpy avoids an unaligned
    // store, and the file must be at least 8 bytes long.
    std::memcpy(&bytes[4], &location, 4);
    out.push_back({"header_location_" + std::to_string(location), bytes});
  }
  return out;
}

std::vector<variant> corpus() {
  // Built on the first call and cached; later calls return copies, and an empty build would be
  // redone on every call.
  static std::vector<variant> all;
  if (!all.empty())
    return all;
  std::string dir = make_temp_dir("corpus_source");
  const char* groups[] = {"P 21 21 21", "R 3 :H", "C 1 2 1"};
  // Three sources: a hexagonal cell with gamma 120 for R 3 :H, beta 105 for C 1 2 1, and right
  // angles for P 21 21 21.
  for (unsigned g = 0; g < 3; ++g) {
    mtz_fixture fixture;
    fixture.spacegroup = groups[g];
    fixture.cell = g == 1 ? clipper::Cell_descr(50, 50, 60, 90, 90, 120)
                          : clipper::Cell_descr(40, 45, 50, 90, g == 2 ? 105 : 90, 90);
    fixture.resolution = 4.5;
    std::string path = dir + "/source" + std::to_string(g) + ".mtz";
    write_mtz(path, fixture, wilson_amplitudes(g));
    // Seeds 100, 101 and 102, with the source index prefixed to each name, keep the three sets
    // apart.
    for (variant& v : damaged_variants(read_file(path), 100 + g)) {
      v.name = std::to_string(g) + "_" + v.name;
      all.push_back(v);
    }
  }
  return all;
}

TEST(MtzCorpus, HasAtLeastAThousandVariants) { EXPECT_GE(corpus().size(), 1000u); }

class DamagedMtz : public ::testing::TestWithParam<int> {};

TEST_P(DamagedMtz, EndsWithStatusOneAndAMessage) {
  std::vector<variant> all = corpus();
  std::string dir = make_temp_dir("corpus_" + std::to_string(GetParam()));
  // Each shard reuses one path in its own directory, overwriting the file for every variant.
  for (std::size_t i = GetParam(); i < all.size(); i += shard_count) {
    std::string path = dir + "/damaged.mtz";
    write_file(path, all[i].bytes);
    run_result r = run_wvunek({"-mtzin", path, "-f", "FP", "-sigf", "SIGFP", "-mode", "vunek"},
                              {{"WVUNEK", dir}}, "", "", seconds_per_file);
    // ASSERT stops the shard at its first failing variant, so later variants in the same shard go
    // unrun.
    ASSERT_FALSE(r.timed_out) << all[i].name;
    ASSERT_EQ(r.signal, 0) << all[i].name << "\n" << r.err;
    ASSERT_EQ(r.exit_status, 1) << all[i].name << "\n" << r.out;
    // The installation root holds no covering file, so a file read in full ends there.
    ASSERT_EQ(r.last_line().compare(0, 6, "ERROR:"), 0) << all[i].name << "\n" << r.out;
  }
}

// Range(0, shard_count) yields shards 0 to 11, which together cover every index of the corpus.
INSTANTIATE_TEST_SUITE_P(Shards, DamagedMtz, ::testing::Range(0, shard_count));

}  // namespace
