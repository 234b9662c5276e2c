// The output stage: the SVM classification, the plain-English verdict and the probability
// bars of the text log.
#include <cerrno>    // for errno
#include <climits>   // for INT_MAX, INT_MIN
#include <cstdio>    // for printf
#include <cstdlib>   // for strtod, strtoll
#include <fstream>
#include <iomanip>   // for setprecision
#include <iostream>
#include <memory>    // for unique_ptr
#include <set>
#include <sstream>

#include <libsvm/svm.h>

#include "wvunek_funcs.h"
#include "wvunek_training_ranges.h"

const float vunek_output::vunek_model_input_data_xmax_ = 0.04f;
const float vunek_output::vunek_model_input_data_ymax_ = 10.0f;
const float vunek_output::phaser_model_input_data_xmax_ = 0.04f;
const float vunek_output::phaser_model_input_data_ymax_ = 600.0f;
const float vunek_output::phaser_model_input_data_yshift_ = 200.0f;

namespace {

// The models' labels: 1 complex, 2 nucleic acid only, 3 protein only, listed in this order,
// so that probability i belongs to label i + 1.
constexpr int model_class_count = 3;
// libsvm's model takes about twice its file's size: its vectors, coefficients and pointers
// for some forty characters per vector.
constexpr std::size_t libsvm_bytes_per_model_byte = 4;
constexpr std::size_t libsvm_spare_bytes = 64 * 1024;

constexpr const char* model_not_three_classes =
    "ERROR: The SVM model does not have three classes - check your installation!";
constexpr const char* model_labels_out_of_order =
    "ERROR: The SVM model does not list its labels as 1, 2, 3 - check your installation!";
constexpr const char* model_without_probabilities =
    "ERROR: The SVM model holds no probability information - check your installation!";

// The confidence words of the verdict, tested against the predicted class's probability.
constexpr double almost_certain_above = 0.99;
constexpr double very_likely_above = 0.9;
constexpr double likely_above = 0.8;
// Below it another class is called almost certainly absent; single precision, as the
// comparison depends on it.
constexpr float improbable_below = 0.01f;

// One text cell of a probability bar.
constexpr float bar_cell_width = 0.025f;

// A model with more classes than this is not one that this tool trains; the bound also
// keeps libsvm's int count of class pairs from overflowing.
constexpr long long max_model_classes = 1000;

bool parse_whole(const std::string& token, long long& value) {
  if (token.empty())
    return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(token.c_str(), &end, 10);
  return *end == '\0' && errno == 0;
}

bool parse_real(const std::string& token) {
  char* end = nullptr;
  std::strtod(token.c_str(), &end);
  return !token.empty() && *end == '\0';
}

bool read_whole(std::istream& in, long long min, long long max, long long& value) {
  std::string token;
  return in >> token && parse_whole(token, value) && value >= min && value <= max;
}

// Adds the values to `sum`.
bool read_wholes(std::istream& in, long long count, long long min, long long max,
                 long long& sum) {
  long long value = 0;
  for (long long i = 0; i < count; ++i) {
    if (!read_whole(in, min, max, value))
      return false;
    sum += value;
  }
  return true;
}

bool read_reals(std::istream& in, long long count) {
  std::string token;
  for (long long i = 0; i < count; ++i)
    if (!(in >> token) || !parse_real(token))
      return false;
  return true;
}

std::vector<std::string> blank_or_tab_separated(const std::string& line) {
  std::vector<std::string> words;
  std::string::size_type start = line.find_first_not_of(" \t");
  while (start != std::string::npos) {
    const std::string::size_type end = line.find_first_of(" \t", start);
    words.push_back(line.substr(start, end == std::string::npos ? end : end - start));
    start = line.find_first_not_of(" \t", end);
  }
  return words;
}

// libsvm's model reader believes the counts that a file states: a list read before
// nr_class, a missing total_sv, fewer support-vector lines than stated or a line short of
// coefficients make it read or write out of bounds. A model file is therefore checked
// against the format that svm_save_model writes before libsvm reads it.
class model_format_check {
 public:
  explicit model_format_check(std::istream& in) : in_(in) {}

  bool passes() { return header_passes() && support_vectors_pass(); }

 private:
  bool header_passes() {
    std::string key;
    while (in_ >> key) {
      // A repeated list would leak the first copy or resize a count already used.
      if (!keys_.insert(key).second)
        return false;
      if (key == "SV")
        return has_required_keys();
      if (!header_value_passes(key))
        return false;
    }
    return false;
  }

  bool header_value_passes(const std::string& key) {
    std::string word;
    if (key == "svm_type")
      return in_ >> word && (word == "c_svc" || word == "nu_svc");
    if (key == "kernel_type")
      return in_ >> kernel_ &&
             (kernel_ == "linear" || kernel_ == "polynomial" || kernel_ == "rbf" ||
              kernel_ == "sigmoid");
    long long ignored = 0;
    if (key == "degree")
      return read_whole(in_, INT_MIN, INT_MAX, ignored);
    if (key == "gamma" || key == "coef0")
      return read_reals(in_, 1);
    if (key == "nr_class")
      return read_whole(in_, 2, max_model_classes, nr_class_);
    if (key == "total_sv")
      return read_whole(in_, 0, INT_MAX, total_sv_);
    // The lists are sized by the number of classes.
    if (nr_class_ == 0)
      return false;
    if (key == "rho" || key == "probA" || key == "probB")
      return read_reals(in_, nr_class_ * (nr_class_ - 1) / 2);
    if (key == "label")
      return read_wholes(in_, nr_class_, INT_MIN, INT_MAX, ignored);
    if (key == "nr_sv")
      return read_wholes(in_, nr_class_, 0, INT_MAX, nr_sv_sum_);
    return false;
  }

  bool has_required_keys() const {
    std::vector<const char*> required{"svm_type", "kernel_type", "nr_class", "total_sv",
                                      "rho",      "label",       "nr_sv"};
    if (kernel_ == "polynomial")
      required.insert(required.end(), {"degree", "gamma", "coef0"});
    else if (kernel_ == "rbf")
      required.push_back("gamma");
    else if (kernel_ == "sigmoid")
      required.insert(required.end(), {"gamma", "coef0"});
    for (const char* key : required)
      if (keys_.count(key) == 0)
        return false;
    // The prediction walks the support vectors class by class.
    return nr_sv_sum_ == total_sv_;
  }

  bool support_vectors_pass() {
    std::string line;
    std::getline(in_, line);  // libsvm skips the rest of the line that holds "SV"
    for (long long i = 0; i < total_sv_; ++i)
      if (!std::getline(in_, line) || !support_vector_line_passes(line))
        return false;
    std::string trailing;
    return !(in_ >> trailing);
  }

  // nr_class - 1 coefficients, then index:value pairs with ascending indices; libsvm
  // splits the line at blanks and tabs only.
  bool support_vector_line_passes(std::string line) const {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const std::vector<std::string> words = blank_or_tab_separated(line);
    const std::size_t coefficients = static_cast<std::size_t>(nr_class_ - 1);
    if (words.size() < coefficients)
      return false;
    for (std::size_t i = 0; i < coefficients; ++i)
      if (!parse_real(words[i]))
        return false;
    long long previous_index = -1;
    for (std::size_t i = coefficients; i < words.size(); ++i) {
      const std::string::size_type colon = words[i].find(':');
      long long index = 0;
      if (colon == std::string::npos || !parse_whole(words[i].substr(0, colon), index) ||
          index <= previous_index || index > INT_MAX || !parse_real(words[i].substr(colon + 1)))
        return false;
      previous_index = index;
    }
    return true;
  }

  std::istream& in_;
  std::set<std::string> keys_;
  std::string kernel_;
  long long nr_class_ = 0;
  long long total_sv_ = 0;
  long long nr_sv_sum_ = 0;
};

struct svm_model_deleter {
  void operator()(svm_model* model) const { svm_free_and_destroy_model(&model); }
};
typedef std::unique_ptr<svm_model, svm_model_deleter> svm_model_ptr;

// Why the model cannot serve the verdict and the bars, which read probability i as that
// of label i + 1; null when it can.
const char* classifier_fault(const svm_model& model) {
  if (svm_get_nr_class(&model) != model_class_count)
    return model_not_three_classes;
  int labels[model_class_count];
  svm_get_labels(&model, labels);
  for (int i = 0; i < model_class_count; ++i)
    if (labels[i] != i + 1)
      return model_labels_out_of_order;
  if (!svm_check_probability_model(&model))
    return model_without_probabilities;
  return nullptr;
}

// svm_save_model writes plain text. libsvm reads lines as C strings, so a NUL byte cuts a
// line short and leaves its rest to pass for the next line; the check, too, would read a
// NUL-ended token as a number.
bool model_text_passes(const std::string& path, std::size_t& bytes) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (!file || !(text << file.rdbuf()))
    return false;
  const std::string contents = text.str();
  bytes = contents.size();
  if (contents.find('\0') != std::string::npos)
    return false;
  std::istringstream in(contents);
  return model_format_check(in).passes();
}

// The model at `path`, or null with the step's message in `fault`.
svm_model_ptr load_classifier(const std::string& path, const char*& fault) {
  fault = vunek_text::no_svm_model;
  std::size_t model_bytes = 0;
  if (!model_text_passes(path, model_bytes))
    return nullptr;
  // libsvm does not check its allocations; what it allocates for a model and a prediction
  // stays below this
  require_room(model_bytes * libsvm_bytes_per_model_byte + libsvm_spare_bytes);
  svm_model_ptr model(svm_load_model(path.c_str()));
  if (!model)
    return nullptr;
  fault = classifier_fault(*model);
  if (fault)
    model.reset();
  return model;
}

// libsvm's sparse vector: the features with indices from 0, then the end mark.
std::vector<svm_node> svm_vector(const std::vector<double>& features) {
  std::vector<svm_node> nodes;
  for (std::size_t i = 0; i < features.size(); ++i)
    nodes.push_back({static_cast<int>(i), features[i]});
  nodes.push_back({-1, 0.0});
  return nodes;
}

// A value of the run with the range that the model was trained on.
struct judged_feature {
  const char* name;  // as the log calls it
  const char* key;   // in the training-range file
  double value;
  const feature_range* trained;
};

judged_feature resolution_feature(const vunek_dataset& dataset, const feature_range* trained) {
  return {"the resolution", training_feature::resolution, dataset.get_data_resolution_limit(),
          trained};
}

// The resolution and the features, in the order of the log; false unless the installation
// has the range of every one of them for the model.
bool judged_features(const vunek_dataset& dataset, const training_ranges& ranges,
                     const std::string& model_file, bool with_phaser_gain,
                     std::vector<judged_feature>& features) {
  features = {resolution_feature(dataset, ranges.find(model_file, training_feature::resolution)),
              {"the strongest average E^2", training_feature::max_average,
               dataset.get_max_average(), ranges.find(model_file, training_feature::max_average)}};
  if (with_phaser_gain)
    features.push_back({"the Phaser LLG", training_feature::phaser_llg,
                        dataset.get_phaser_max_llg(),
                        ranges.find(model_file, training_feature::phaser_llg)});
  features.push_back({"1/cuberoot(UC volume)", training_feature::oneovercrtvol,
                      dataset.get_oneovercrVol(),
                      ranges.find(model_file, training_feature::oneovercrtvol)});
  for (const judged_feature& feature : features)
    if (!feature.trained)
      return false;
  return true;
}

// Why `model_name` cannot judge the value; empty when it can. Resolution limits better than
// any trained on still show the stacking shell, so only the poorest one bounds them.
std::string refusal(const judged_feature& feature, const std::string& model_name) {
  const double value = at_range_precision(feature.value);
  const feature_range& trained = *feature.trained;
  // The comparisons also refuse a value that is not a number.
  if (std::string(feature.key) == training_feature::resolution) {
    if (value <= trained.max)
      return "";
    return "ERROR: No verdict: the data reach " + range_precision_text(value) + " A resolution, but the " +
           model_name + " needs data to " + range_precision_text(trained.max) + " A or better.";
  }
  if (value >= trained.min && value <= trained.max)
    return "";
  return "ERROR: No verdict: " + std::string(feature.name) + " is " + range_precision_text(value) +
         ", outside the range that the " + model_name + " was trained on (" +
         range_precision_text(trained.min) + " to " + range_precision_text(trained.max) + ").";
}

// The first refusal among the features; number 0 when there is none.
Vunek_Error* first_refusal(const std::vector<judged_feature>& features,
                           const std::string& model_name) {
  for (const judged_feature& feature : features) {
    const std::string refused = refusal(feature, model_name);
    if (!refused.empty())
      return new Vunek_Error(refused, 1);
  }
  return new Vunek_Error(vunek_text::normal_termination, 0);
}

void print_features(const vunek_dataset& dataset, bool with_phaser_gain) {
  std::printf("    The strongest average E^2   %10.4f\n", dataset.get_max_average());
  if (with_phaser_gain)
    std::printf("    Phaser LLG                  %10.4f\n", dataset.get_phaser_max_llg());
  std::printf("    1/cuberoot(UC volume)       %10.4f\n", dataset.get_oneovercrVol());
}

// " with 30% probability": the C library's fixed rounding, halves to the even neighbour.
std::string with_percentage(double probability) {
  std::ostringstream text;
  text << " with " << std::fixed << std::setprecision(0) << probability * 100 << "% probability";
  return text.str();
}

std::vector<std::string> verdict_lines(const std::string& mode, const std::string& nacid,
                                       int predict_label, const double* prob_estimates,
                                       float improbable_cutoff) {
  const std::string class_names[model_class_count] = {"a complex", nacid + " only",
                                                      "only protein"};
  const int predicted = predict_label - 1;
  const int other1 = predicted == 0 ? 1 : 0;
  const int other2 = predicted == 2 ? 1 : 2;
  const std::string& predicted_name = class_names[predicted];
  const std::string& other1_name = class_names[other1];
  const std::string& other2_name = class_names[other2];

  std::vector<std::string> lines{mode + " says:", ""};
  const double p = prob_estimates[predicted];
  if (p > almost_certain_above) {
    lines.push_back("Your crystal almost certainly contains " + predicted_name + ".");
    return lines;
  }
  if (p > very_likely_above) {
    lines.push_back("Your crystal is very likely to contain " + predicted_name + ".");
  } else if (p > likely_above) {
    lines.push_back("Your crystal is likely to contain " + predicted_name + ".");
  } else {
    lines.push_back("The result is not clear, but your crystal probably");
    lines.push_back("contains " + predicted_name + ".");
  }

  const double p1 = prob_estimates[other1];
  const double p2 = prob_estimates[other2];
  const bool p1_below = improbable_cutoff > p1;
  const bool p2_below = improbable_cutoff > p2;
  if (p1_below && p2_below) {
    lines.push_back("It almost certainly does not contain " + other1_name);
    lines.push_back("nor " + other2_name + ".");
  } else if (p2_below) {
    lines.push_back("It may contain " + other1_name + with_percentage(p1) + ",");
    lines.push_back("but almost certainly does not contain " + other2_name + ".");
  } else if (p1_below) {
    lines.push_back("It may contain " + other2_name + with_percentage(p2) + ",");
    lines.push_back("but almost certainly does not contain " + other1_name + ".");
  } else {
    lines.push_back("It may contain " + other1_name + with_percentage(p1) + ",");
    lines.push_back("or " + other2_name + with_percentage(p2) + ".");
  }
  return lines;
}

}  // namespace

vunek_output::vunek_output(vunek_dataset* input)
    : vunek_dataset_input_(input),
      local_error_(nullptr),
      psfile_(nullptr),
      rgb_(nullptr),
      maxcolor_(0) {}

vunek_output::~vunek_output() { release_report(); }

Vunek_Error* vunek_output::create_output(const char* psfilename) {
  const bool with_report = psfilename[0] != '\0';
  if (with_report) {
    const int legend = has_phaser_gain() ? 0 : 1;
    Vunek_Error* opened = open_new_postscript_file(psfilename, legend);
    if (opened->Number() != 0)
      return opened;
    delete opened;
  }
  // Without a report psfile_ stays null, and the classification writes the text log only.
  Vunek_Error* classified = play_with_svm_phaser_enhanced(psfile_);
  if (classified->Number() != 0)
    return classified;
  delete classified;
  if (with_report) {
    Vunek_Error* closed = close_postscript_file();
    if (closed->Number() != 0)
      return closed;
    delete closed;
  }
  return new Vunek_Error(vunek_text::normal_termination, 0);
}

bool vunek_output::has_phaser_gain() const {
  return !clipper::Util::is_nan(vunek_dataset_input_->get_phaser_max_llg());
}

const char* vunek_output::model_file() const {
  return vunek_dataset_input_->use_vunek() == 0 ? vunek_installation::rna_model
         : has_phaser_gain()                    ? vunek_installation::dna_phaser_model
                                                : vunek_installation::dna_model;
}

std::string vunek_output::model_path() const {
  return vunek_installation::installed_path(std::string(vunek_installation::data_directory) +
                                            model_file());
}

std::string vunek_output::model_name() const {
  return std::string(vunek_dataset_input_->get_program_mode()) +
         (has_phaser_gain() ? " Phaser model" : " model");
}

Vunek_Error* vunek_output::check_data_resolution() const {
  training_ranges ranges;
  const feature_range* trained = nullptr;
  if (read_installed_training_ranges(ranges))
    trained = ranges.find(model_file(), training_feature::resolution);
  // An installation without the ranges is told so where the model is loaded, as one without
  // the model is.
  if (!trained)
    return new Vunek_Error(vunek_text::normal_termination, 0);
  return first_refusal({resolution_feature(*vunek_dataset_input_, trained)}, model_name());
}

std::vector<double> vunek_output::model_features(float oneovercrVol, float max_average,
                                                 const float* phaser_gain) {
  std::vector<double> features{static_cast<double>(oneovercrVol) / vunek_model_input_data_xmax_,
                               static_cast<double>(max_average) / vunek_model_input_data_ymax_};
  if (phaser_gain)
    features.push_back((static_cast<double>(*phaser_gain) + phaser_model_input_data_yshift_) /
                       phaser_model_input_data_ymax_);
  return features;
}

std::vector<double> vunek_output::scaled_features() const {
  const vunek_dataset& dataset = *vunek_dataset_input_;
  const float gain = dataset.get_phaser_max_llg();
  return model_features(dataset.get_oneovercrVol(), dataset.get_max_average(),
                        has_phaser_gain() ? &gain : nullptr);
}

Vunek_Error* vunek_output::play_with_svm_phaser_enhanced(FILE* psfile) {
  const char* mode = vunek_dataset_input_->get_program_mode();
  std::printf("%s  %s Starting Support Vector Machine\n\n", vunek_section_rule, mode);

  const char* fault = nullptr;
  svm_model_ptr model = load_classifier(model_path(), fault);
  if (!model) {
    local_error_ = new Vunek_Error(fault, 1);
    return local_error_;
  }
  training_ranges ranges;
  std::vector<judged_feature> judged;
  if (!read_installed_training_ranges(ranges) ||
      !judged_features(*vunek_dataset_input_, ranges, model_file(), has_phaser_gain(), judged)) {
    local_error_ = new Vunek_Error(vunek_text::no_training_ranges, 1);
    return local_error_;
  }
  print_features(*vunek_dataset_input_, has_phaser_gain());
  // Beyond the trained ranges the model would extrapolate: no verdict rather than a wrong one.
  Vunek_Error* refused = first_refusal(judged, model_name());
  if (refused->Number() != 0)
    return refused;
  delete refused;

  const std::vector<svm_node> features = svm_vector(scaled_features());
  std::vector<double> probabilities(svm_get_nr_class(model.get()), 0.0);
  const int label = static_cast<int>(
      svm_predict_probability(model.get(), features.data(), probabilities.data()));
  vunek_dataset_input_->set_svm_prob_estimates(probabilities.data());
  if (label < 1 || label > model_class_count)
    return new Vunek_Error(vunek_text::label_not_recognized, 1);

  if (psfile) {
    Vunek_Error* plotted = draw_report_plots(label);
    if (plotted->Number() != 0) {
      local_error_ = plotted;
      return plotted;
    }
    delete plotted;
  }

  std::printf("\n<!--SUMMARY_BEGIN-->");
  std::printf("%s  %s Output\n\n", vunek_section_rule, mode);
  std::unique_ptr<std::vector<std::string>> verdict(
      prepare_plain_english_output(label, probabilities.data(), improbable_below));
  for (const std::string& line : *verdict) {
    std::cout << "    " << line << std::endl;
    plain_english_output_one_string_ += line + "\n";
  }
  if (psfile)
    write_verdict_on_page(*verdict);
  std::printf("\n<!--SUMMARY_END-->\n\n");

  std::printf("  Predicted probabilities, that your crystal contains: \n\n");
  std::printf("    complex  ");
  draw_horizontal_bar(static_cast<float>(probabilities[0]));
  std::printf("    %s only ", vunek_dataset_input_->get_nacid_name());
  draw_horizontal_bar(static_cast<float>(probabilities[1]));
  std::printf("    protein  ");
  draw_horizontal_bar(static_cast<float>(probabilities[2]));
  std::printf("\n\n\n");
  return new Vunek_Error(vunek_text::normal_termination, 0);
}

float vunek_output::bound(float min, float val, float max) const {
  if (!(val < max))  // also when val is not a number
    return max;
  return val > min ? val : min;
}

std::vector<std::string>* vunek_output::prepare_plain_english_output(
    int predict_label, const double* prob_estimates, const float improbable_cutoff) {
  return new std::vector<std::string>(verdict_lines(vunek_dataset_input_->get_program_mode(),
                                                    vunek_dataset_input_->get_nacid_name(),
                                                    predict_label, prob_estimates,
                                                    improbable_cutoff));
}

// Returns the number of filled cells.
int vunek_output::draw_horizontal_bar(float pbty) {
  int filled = 0;
  std::cout << "  |";
  // The thresholds are a running single-precision sum: its drift from k/40 decides the
  // cells of probabilities at such a multiple (0.5 fills 19 cells, 0.75 fills 30).
  for (float threshold = bar_cell_width; threshold <= 1; threshold += bar_cell_width) {
    const bool full = threshold < pbty;
    filled += full ? 1 : 0;
    std::cout << (full ? '=' : ' ');
  }
  std::printf("|   %5.0f%%\n", static_cast<double>(pbty) * 100);
  return filled;
}
