// Trains one classification model with libsvm (C-SVC, RBF kernel, probability estimates)
// and reports its cross-validated quality on the real entries.
//   wvunek_train_svm TRAINING_TSV MODEL_OUT REPORT_OUT [C GAMMA]
// TRAINING_TSV: a header line, then per data set: entry, label (1 complex, 2 nucleic acid
// only, 3 protein only), origin ("real" or "simulated"), the inverse cube root of the cell
// volume, the strongest mean E^2 and, optionally, a Phaser gain (LLG). The features are
// scaled as a run scales them. Cross-validation folds are groups of entries: every data set
// of an entry, and every simulated crystal made from it, falls into the same fold, and
// simulated crystals are only ever trained on. Without C and GAMMA both are chosen on a grid
// by the balanced accuracy of that cross-validation.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <svm.h>

#include "wvunek_funcs.h"  // for vunek_output::model_features

namespace {

constexpr int n_classes = 3;
constexpr int n_folds = 5;
constexpr int max_threads = 6;
constexpr std::size_t finalists = 6;
constexpr unsigned probability_seed = 20111120;  // libsvm's internal CV uses rand()

struct sample {
  std::string entry;
  int label;
  bool simulated;
  std::vector<svm_node> nodes;  // ends with index -1
};

struct svm_parameters {
  double c;
  double gamma;
};

typedef std::array<std::array<int, n_classes>, n_classes> confusion_matrix;  // [true][predicted]

void quiet(const char*) {}

std::vector<sample> read_samples(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string line;
  std::getline(in, line);  // header
  std::vector<sample> samples;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream words(line);
    sample s;
    std::string origin;
    double cell_root = 0, average = 0, gain = 0;
    if (!(words >> s.entry >> s.label >> origin >> cell_root >> average))
      throw std::runtime_error("bad line in " + path + ": " + line);
    if (s.label < 1 || s.label > n_classes) throw std::runtime_error("bad label: " + line);
    s.simulated = origin == "simulated";
    const bool has_gain = static_cast<bool>(words >> gain);
    const float gain_as_run = static_cast<float>(gain);
    const std::vector<double> features = vunek_output::model_features(
        static_cast<float>(cell_root), static_cast<float>(average),
        has_gain ? &gain_as_run : nullptr);
    for (std::size_t i = 0; i < features.size(); ++i)
      s.nodes.push_back({static_cast<int>(i), features[i]});
    s.nodes.push_back({-1, 0});
    samples.push_back(s);
  }
  // libsvm lists the labels in the order it first meets them: 1, 2, 3 is what a run expects.
  std::stable_sort(samples.begin(), samples.end(),
                   [](const sample& a, const sample& b) { return a.label < b.label; });
  return samples;
}

// Entries go round-robin into folds within each class, in name order.
std::map<std::string, int> assign_folds(const std::vector<sample>& samples) {
  std::map<std::string, int> label_of_entry;
  for (const sample& s : samples)
    if (!s.simulated) label_of_entry[s.entry] = s.label;
  std::map<std::string, int> fold;
  std::array<int, n_classes> next{};
  for (const auto& entry : label_of_entry) fold[entry.first] = next[entry.second - 1]++ % n_folds;
  return fold;
}

// Training on a subset, with class weights against the imbalance. The model's support
// vectors point into the samples' own nodes.
svm_model* train(const std::vector<const sample*>& set, const svm_parameters& p, bool probability) {
  std::array<int, n_classes> counts{};
  for (const sample* s : set) ++counts[s->label - 1];
  std::vector<double> y;
  std::vector<svm_node*> x;
  for (const sample* s : set) {
    y.push_back(s->label);
    x.push_back(const_cast<svm_node*>(s->nodes.data()));
  }
  svm_problem problem;
  problem.l = static_cast<int>(set.size());
  problem.y = y.data();
  problem.x = x.data();

  std::array<int, n_classes> weight_labels;
  std::array<double, n_classes> weights;
  for (int c = 0; c < n_classes; ++c) {
    weight_labels[c] = c + 1;
    weights[c] = counts[c] ? double(set.size()) / (n_classes * counts[c]) : 1.0;
  }
  svm_parameter param{};
  param.svm_type = C_SVC;
  param.kernel_type = RBF;
  param.gamma = p.gamma;
  param.C = p.c;
  param.cache_size = 100;
  param.eps = 1e-3;
  param.shrinking = 1;
  param.probability = probability ? 1 : 0;
  param.nr_weight = n_classes;
  param.weight_label = weight_labels.data();
  param.weight = weights.data();
  if (const char* error = svm_check_parameter(&problem, &param)) throw std::runtime_error(error);
  if (probability) std::srand(probability_seed);
  return svm_train(&problem, &param);
}

int predict(const svm_model* model, const sample& s, bool probability) {
  if (!probability) return static_cast<int>(svm_predict(model, s.nodes.data()));
  std::array<double, n_classes> prob{};
  return static_cast<int>(svm_predict_probability(model, s.nodes.data(), prob.data()));
}

// Cross-validation on the real entries; each fold's model is freed before the next.
confusion_matrix cross_validate(const std::vector<sample>& samples,
                                const std::map<std::string, int>& folds, const svm_parameters& p,
                                bool probability) {
  confusion_matrix confusion{};
  for (int f = 0; f < n_folds; ++f) {
    std::vector<const sample*> training, validation;
    for (const sample& s : samples) {
      auto it = folds.find(s.entry);
      bool in_fold = it != folds.end() && it->second == f;
      if (!in_fold)
        training.push_back(&s);
      else if (!s.simulated)
        validation.push_back(&s);
    }
    svm_model* model = train(training, p, probability);
    for (const sample* s : validation) {
      int predicted = predict(model, *s, probability);
      if (predicted >= 1 && predicted <= n_classes) ++confusion[s->label - 1][predicted - 1];
    }
    svm_free_and_destroy_model(&model);
  }
  return confusion;
}

double balanced_accuracy(const confusion_matrix& m) {
  double sum = 0;
  int classes = 0;
  for (int t = 0; t < n_classes; ++t) {
    int row = m[t][0] + m[t][1] + m[t][2];
    if (row == 0) continue;
    sum += double(m[t][t]) / row;
    ++classes;
  }
  return classes ? sum / classes : 0;
}

double accuracy(const confusion_matrix& m) {
  int right = 0, all = 0;
  for (int t = 0; t < n_classes; ++t)
    for (int p = 0; p < n_classes; ++p) {
      all += m[t][p];
      if (t == p) right += m[t][p];
    }
  return all ? double(right) / all : 0;
}

// The grid is searched with plain decision values on all cores; the best few points are
// then compared as a run predicts, by the probabilities, one after the other because
// libsvm draws its probability folds from the one rand() state.
svm_parameters search_grid(const std::vector<sample>& samples,
                           const std::map<std::string, int>& folds, std::ostream& report) {
  std::vector<svm_parameters> grid;
  for (int log2c = -1; log2c <= 11; log2c += 2)
    for (int log2g = -1; log2g <= 7; log2g += 2)
      grid.push_back({std::ldexp(1.0, log2c), std::ldexp(1.0, log2g)});
  std::vector<double> score(grid.size());
  std::vector<std::thread> workers;
  const int n_workers = std::min<int>(max_threads, static_cast<int>(grid.size()));
  for (int w = 0; w < n_workers; ++w)
    workers.emplace_back([&, w] {
      for (std::size_t i = w; i < grid.size(); i += n_workers)
        score[i] = balanced_accuracy(cross_validate(samples, folds, grid[i], false));
    });
  for (std::thread& t : workers) t.join();

  std::vector<std::size_t> order(grid.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
  report << "grid: log2 C -1..11, log2 gamma -1..7 (steps of 2), balanced accuracy of the "
            "cross-validation; the best " << finalists << " compared by probabilities:\n";
  svm_parameters best = grid[order[0]];
  double best_score = -1;
  for (std::size_t k = 0; k < std::min(order.size(), finalists); ++k) {
    const svm_parameters& p = grid[order[k]];
    double by_probability = balanced_accuracy(cross_validate(samples, folds, p, true));
    char line[128];
    std::snprintf(line, sizeof line, "  C %g gamma %g: %.3f by decision values, %.3f by probabilities\n",
                  p.c, p.gamma, score[order[k]], by_probability);
    report << line;
    if (by_probability > best_score) {
      best_score = by_probability;
      best = p;
    }
  }
  return best;
}

void write_confusion(std::ostream& report, const confusion_matrix& m) {
  static const char* names[n_classes] = {"complex", "nucleic acid", "protein"};
  report << "confusion (rows true, columns predicted: complex, nucleic acid, protein)\n";
  for (int t = 0; t < n_classes; ++t) {
    char line[96];
    std::snprintf(line, sizeof line, "  %-13s %6d %6d %6d\n", names[t], m[t][0], m[t][1], m[t][2]);
    report << line;
  }
}

void write_counts(std::ostream& report, const std::vector<sample>& samples) {
  std::array<std::map<std::string, int>, 2> entries[n_classes];
  std::array<int, 2> sets[n_classes] = {};
  for (const sample& s : samples) {
    ++entries[s.label - 1][s.simulated][s.entry];
    ++sets[s.label - 1][s.simulated];
  }
  for (int c = 0; c < n_classes; ++c)
    report << "label " << c + 1 << ": real entries " << entries[c][0].size() << " (data sets "
           << sets[c][0] << "), simulated crystals from " << entries[c][1].size()
           << " entries (data sets " << sets[c][1] << ")\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s TRAINING_TSV MODEL_OUT REPORT_OUT [C GAMMA]\n", argv[0]);
    return 2;
  }
  try {
    svm_set_print_string_function(quiet);
    std::vector<sample> samples = read_samples(argv[1]);
    std::map<std::string, int> folds = assign_folds(samples);
    std::ofstream report(argv[3]);
    write_counts(report, samples);
    svm_parameters best = argc == 6 ? svm_parameters{std::atof(argv[4]), std::atof(argv[5])}
                                    : search_grid(samples, folds, report);
    report << "C " << best.c << " gamma " << best.gamma << "\n";

    confusion_matrix confusion = cross_validate(samples, folds, best, true);
    char line[128];
    std::snprintf(line, sizeof line,
                  "grouped %d-fold cross-validation on real entries: accuracy %.1f %%, "
                  "balanced accuracy %.1f %%\n",
                  n_folds, 100 * accuracy(confusion), 100 * balanced_accuracy(confusion));
    report << line;
    write_confusion(report, confusion);

    std::vector<const sample*> all;
    for (const sample& s : samples) all.push_back(&s);
    svm_model* model = train(all, best, true);
    if (svm_save_model(argv[2], model) != 0) throw std::runtime_error("cannot write the model");
    svm_free_and_destroy_model(&model);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
