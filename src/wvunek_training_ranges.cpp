/*
 * Fills a map keyed by model file and feature from a range table, failing at the table's first
 * malformed or repeated line. It also rounds values to the six significant digits the table is
 * written in, so values looked up with find compare like with like.
 */
#include "wvunek_training_ranges.h"

#include <cmath>    // for isnan
#include <cstdio>   // for snprintf
#include <cstdlib>  // for strtod
#include <fstream>
#include <sstream>

#include "wvunek_installation.h"  // for installed_path, training_ranges

namespace {

bool parse_number(const std::string& token, double& value) {
  char* end = nullptr;
  value = std::strtod(token.c_str(), &end);
  // strtod leaves end at the first unread character, so "3.0x" fails. An empty token would pass
  // the end check with value 0, and "nan" parses but is refused.
  return !token.empty() && *end == '\0' && !std::isnan(value);
}

bool is_comment_or_blank(const std::string& line) {
  const std::string::size_type start = line.find_first_not_of(" \t\r");
  return start == std::string::npos || line[start] == '#';
}

}  // namespace

bool training_ranges::read(std::istream& in) {
  std::string line;
  while (std::getline(in, line)) {
    if (is_comment_or_blank(line))
      continue;
    std::istringstream words(line);
    std::string model_file, feature, min_text, max_text, extra;
    feature_range range{0, 0};
    if (!(words >> model_file >> feature >> min_text >> max_text) || words >> extra ||
        !parse_number(min_text, range.min) || !parse_number(max_text, range.max) ||
        range.min > range.max)
      return false;
    // emplace keeps the first entry and gives false for a repeated model and feature pair.
    if (!ranges_.emplace(std::make_pair(model_file, feature), range).second)
      return false;
  }
  return true;
}

const feature_range* training_ranges::find(const std::string& model_file,
                                           const std::string& feature) const {
  const auto found = ranges_.find(std::make_pair(model_file, feature));
  return found == ranges_.end() ? nullptr : &found->second;
}

bool read_installed_training_ranges(training_ranges& ranges) {
  std::ifstream file(vunek_installation::installed_path(vunek_installation::training_ranges));
  return file && ranges.read(file) && !file.bad();
}

std::string range_precision_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

double at_range_precision(double value) {
  // This is a round trip through the text: 2.9999996 prints as "3" and reads back as exactly 3.0.
  return std::strtod(range_precision_text(value).c_str(), nullptr);
}
