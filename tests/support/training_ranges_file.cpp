/*
 * Builds the text of a training-ranges file: a comment header, then one "model feature min max"
 * line per range, along with a default set of wide ranges for the three models.
 */
#include "training_ranges_file.h"

#include <cstdio>  // for snprintf

std::string training_ranges_text(const std::vector<range_line>& lines) {
  std::string text = "# model file  feature  min  max\n";
  char numbers[64];
  for (const range_line& line : lines) {
    // %.6g writes up to six significant digits, so 1e6 comes out as "1e+06" and 0.5 as "0.5"; a
    // line reads like "vunek_model.dat resolution 0 100".
    std::snprintf(numbers, sizeof numbers, " %.6g %.6g\n", line.min, line.max);
    text += line.model_file + " " + line.feature + numbers;
  }
  return text;
}

std::vector<range_line> admitting_range_lines() {
  std::vector<range_line> lines;
  for (const char* model : {"vunek_model.dat", "wunek_model.dat", "vunekphaser_model.dat"}) {
    lines.push_back({model, "resolution", 0, 100});
    lines.push_back({model, "oneovercrtvol", 0, 1});
    // -3 is the strongest mean of a run that averaged no direction.
    lines.push_back({model, "max_average", -10, 1000});
  }
  // Only the phaser model gets a phaser_llg range.
  lines.push_back({"vunekphaser_model.dat", "phaser_llg", -1e6, 1e6});
  return lines;
}

std::string admitting_training_ranges() { return training_ranges_text(admitting_range_lines()); }
