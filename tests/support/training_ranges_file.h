// Training-range files for test installations.
#ifndef WVUNEK_TEST_TRAINING_RANGES_FILE_H
#define WVUNEK_TEST_TRAINING_RANGES_FILE_H

#include <string>
#include <vector>

struct range_line {
  std::string model_file;
  std::string feature;
  double min;
  double max;
};

// The file's text, one line per range, numbers as the training writes them.
std::string training_ranges_text(const std::vector<range_line>& lines);

// Ranges of all three models far wider than any data of the tests, for the installations of
// tests that are not about the ranges: every run reaches its verdict.
std::vector<range_line> admitting_range_lines();
std::string admitting_training_ranges();

// Where the file lies below an installation root.
constexpr const char* training_ranges_path = "/data/training_ranges.dat";

#endif
