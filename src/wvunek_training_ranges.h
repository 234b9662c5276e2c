// The ranges of the features that each model of the installation was trained on. A model
// judges data only inside them: beyond them it extrapolates, and its verdict means nothing.
#ifndef WVUNEK_TRAINING_RANGES_H
#define WVUNEK_TRAINING_RANGES_H

#include <istream>
#include <map>
#include <string>
#include <utility>  // for pair

// The names of the features in the training-range file.
namespace training_feature {
// The data's high-resolution limit d_min in A: min the best, max the poorest limit trained on.
constexpr const char* resolution = "resolution";
constexpr const char* oneovercrtvol = "oneovercrtvol";
constexpr const char* max_average = "max_average";
constexpr const char* phaser_llg = "phaser_llg";
}  // namespace training_feature

struct feature_range {
  double min;
  double max;
};

// The installation file "/data/training_ranges.dat": per line a model file, a feature and
// its min and max; '#' lines and blank lines are comments.
class training_ranges {
 public:
  // False when a line is not a model file, a feature and two numbers with min <= max, or
  // when a model and feature stand twice.
  bool read(std::istream& in);
  // Null when the file has no such line.
  const feature_range* find(const std::string& model_file, const std::string& feature) const;

 private:
  std::map<std::pair<std::string, std::string>, feature_range> ranges_;
};

// The ranges of the installation named by WVUNEK; false when the file cannot be read in full.
bool read_installed_training_ranges(training_ranges& ranges);

// The ranges are written to six significant digits: a value is compared as it reads at that
// precision, so that the data sets at the edge of a range, whose value the range is, lie inside.
double at_range_precision(double value);
// The value as the file writes it, for messages that set it beside a range.
std::string range_precision_text(double value);

#endif
