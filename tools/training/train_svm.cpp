// Trains one classification model with libsvm (C-SVC, RBF kernel, probability estimates)
// and reports its cross-validated quality on the real entries.
//   wvunek_train_svm TRAINING_TSV MODEL_OUT REPORT_OUT [C GAMMA]
// TRAINING_TSV: a header line, then per data set: entry, label (1 complex, 2 nucleic acid
// only, 3 protein only), origin ("real" or "simulated"), the high-resolution limit (A),
// the inverse cube root of the cell volume, the strongest mean E^2 and, optionally, a Phaser gain (LLG). The features are
// scaled as a run scales them. Cross-validation folds are groups of entries: every data set
// of an entry, and every simulated crystal made from it, falls into the same fold, and
// simulated crystals are only ever trained on. Without C and GAMMA both are chosen on a grid
// by the balanced accuracy of that cross-validation, among the points whose model keeps its
// verdict over the whole window of its training features (see window_failures), and the
// report then gives what a kernel density classifier reaches on the same folds.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>  // for waitpid
#include <unistd.h>    // for fork, pipe

#include <svm.h>

#include "wvunek_funcs.h"  // for vunek_output::model_features

namespace {

constexpr int n_classes = 3;
constexpr int n_folds = 5;
constexpr int max_threads = 6;
constexpr std::size_t finalists = 6;
constexpr unsigned probability_seed = 20111120;  // libsvm's internal CV uses rand()

// The window check: the proteins' band ends at a strongest mean of 2.5, stacking is strong
// from 6; the window is crossed in 60 steps of the cell root and steps of 0.05 in E^2.
constexpr float top_of_protein_band = 2.5f;
constexpr float strong_stacking = 6.0f;
constexpr double allowed_fall = 0.005;
constexpr int window_cell_steps = 60;
constexpr float window_e2_step = 0.05f;
// training_ranges.dat widens each range by this share and prints it to six digits
constexpr double range_widening = 5e-6;

struct sample {
  std::string entry;
  int label;
  bool simulated;
  double resolution;  // the data set's high-resolution limit, A
  double cell_root, average;
  std::vector<svm_node> nodes;  // ends with index -1
};

struct svm_parameters {
  double c;
  double gamma;
};

// [true][predicted]: data sets, or entries weighted by their share of the data sets
typedef std::array<std::array<double, n_classes>, n_classes> confusion_matrix;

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
    double gain = 0;
    if (!(words >> s.entry >> s.label >> origin >> s.resolution >> s.cell_root >> s.average))
      throw std::runtime_error("bad line in " + path + ": " + line);
    if (s.label < 1 || s.label > n_classes) throw std::runtime_error("bad label: " + line);
    s.simulated = origin == "simulated";
    const bool has_gain = static_cast<bool>(words >> gain);
    const float gain_as_run = static_cast<float>(gain);
    const std::vector<double> features = vunek_output::model_features(
        static_cast<float>(s.cell_root), static_cast<float>(s.average),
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

// Training on a subset. No class weights: the probabilities follow the classes' shares of
// the training data sets, the prior that a run's verdict then assumes. The model's support
// vectors point into the samples' own nodes.
svm_model* train(const std::vector<const sample*>& set, const svm_parameters& p, bool probability) {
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

  svm_parameter param{};
  param.svm_type = C_SVC;
  param.kernel_type = RBF;
  param.gamma = p.gamma;
  param.C = p.c;
  param.cache_size = 100;
  param.eps = 1e-3;
  param.shrinking = 1;
  param.probability = probability ? 1 : 0;
  if (const char* error = svm_check_parameter(&problem, &param)) throw std::runtime_error(error);
  if (probability) std::srand(probability_seed);
  return svm_train(&problem, &param);
}

struct outcome {
  const sample* s;
  int predicted;
  std::array<double, n_classes> probability;  // zero when predicted from decision values
};

outcome predict(const svm_model* model, const sample& s, bool probability) {
  outcome o{&s, 0, {}};
  o.predicted = static_cast<int>(probability
                                     ? svm_predict_probability(model, s.nodes.data(),
                                                               o.probability.data())
                                     : svm_predict(model, s.nodes.data()));
  return o;
}

struct fold_split {
  std::vector<const sample*> training, validation;
};

// Fold f validates the real data sets of its entries; the others' data sets train.
fold_split split_fold(const std::vector<sample>& samples, const std::map<std::string, int>& folds,
                      int f, bool train_on_simulated = true) {
  fold_split split;
  for (const sample& s : samples) {
    auto it = folds.find(s.entry);
    if (it != folds.end() && it->second == f) {
      if (!s.simulated) split.validation.push_back(&s);
    } else if (train_on_simulated || !s.simulated) {
      split.training.push_back(&s);
    }
  }
  return split;
}

// Cross-validation on the real entries; each fold's model is freed before the next.
std::vector<outcome> cross_validate(const std::vector<sample>& samples,
                                    const std::map<std::string, int>& folds,
                                    const svm_parameters& p, bool probability) {
  std::vector<outcome> outcomes;
  for (int f = 0; f < n_folds; ++f) {
    const fold_split split = split_fold(samples, folds, f);
    svm_model* model = train(split.training, p, probability);
    for (const sample* s : split.validation) outcomes.push_back(predict(model, *s, probability));
    svm_free_and_destroy_model(&model);
  }
  return outcomes;
}

// Each data set counts once, or each entry once (its data sets share a weight of one).
std::map<std::string, double> weights_of(const std::vector<outcome>& outcomes, bool per_entry) {
  std::map<std::string, double> sets_of_entry;
  for (const outcome& o : outcomes) sets_of_entry[o.s->entry] += 1;
  if (per_entry)
    for (auto& entry : sets_of_entry) entry.second = 1.0 / entry.second;
  else
    for (auto& entry : sets_of_entry) entry.second = 1.0;
  return sets_of_entry;
}

confusion_matrix confusion_of(const std::vector<outcome>& outcomes, bool per_entry) {
  const std::map<std::string, double> weight = weights_of(outcomes, per_entry);
  confusion_matrix m{};
  for (const outcome& o : outcomes)
    if (o.predicted >= 1 && o.predicted <= n_classes)
      m[o.s->label - 1][o.predicted - 1] += weight.at(o.s->entry);
  return m;
}

double recall(const confusion_matrix& m, int t) {
  double row = m[t][0] + m[t][1] + m[t][2];
  return row > 0 ? m[t][t] / row : 0;
}

double balanced_accuracy(const confusion_matrix& m) {
  double sum = 0;
  int classes = 0;
  for (int t = 0; t < n_classes; ++t) {
    if (m[t][0] + m[t][1] + m[t][2] == 0) continue;
    sum += recall(m, t);
    ++classes;
  }
  return classes ? sum / classes : 0;
}

double accuracy(const confusion_matrix& m) {
  double right = 0, all = 0;
  for (int t = 0; t < n_classes; ++t)
    for (int p = 0; p < n_classes; ++p) {
      all += m[t][p];
      if (t == p) right += m[t][p];
    }
  return all > 0 ? right / all : 0;
}

// Expected calibration error of the printed verdict: the data sets binned by the probability
// of their predicted class, the bins' gaps between that probability and the fraction right,
// weighted by the bins' shares.
double expected_calibration_error(const std::vector<outcome>& outcomes, bool per_entry) {
  constexpr int bins = 10;
  const std::map<std::string, double> weight = weights_of(outcomes, per_entry);
  std::array<double, bins> confidence{}, right{};
  double total = 0;
  for (const outcome& o : outcomes) {
    const double w = weight.at(o.s->entry);
    const double p = *std::max_element(o.probability.begin(), o.probability.end());
    const int b = std::min(bins - 1, static_cast<int>(p * bins));
    confidence[b] += w * p;
    right[b] += w * (o.predicted == o.s->label);
    total += w;
  }
  double error = 0;
  for (int b = 0; b < bins; ++b) error += std::fabs(confidence[b] - right[b]);
  return total > 0 ? error / total : 0;
}

// The window of a model: the range of its training features as training_ranges.dat lists
// it, so that the check here is the one the shipped model is tested with.
struct feature_window {
  double cell_lo, cell_hi, e2_hi;
};

double as_listed(double v, bool up) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v + (up ? 1 : -1) * range_widening * std::fabs(v));
  return std::strtod(text, nullptr);
}

feature_window window_of(const std::vector<sample>& samples) {
  feature_window w{samples.at(0).cell_root, samples[0].cell_root, samples[0].average};
  for (const sample& s : samples) {
    w.cell_lo = std::min(w.cell_lo, s.cell_root);
    w.cell_hi = std::max(w.cell_hi, s.cell_root);
    w.e2_hi = std::max(w.e2_hi, s.average);
  }
  return {as_listed(w.cell_lo, false), as_listed(w.cell_hi, true), as_listed(w.e2_hi, true)};
}

// A model whose verdict follows the density of its training data flips back where the data
// thin out. Over the window, at every cell size, the probability of nucleic acid only must
// not fall as the strongest mean rises above the proteins' band, and strong stacking must
// never be called protein. Returns the number of grid points that break this.
int window_failures(const svm_model* model, const feature_window& w) {
  int failures = 0;
  for (int i = 0; i <= window_cell_steps; ++i) {
    const float cell =
        static_cast<float>(w.cell_lo + (w.cell_hi - w.cell_lo) * i / window_cell_steps);
    double highest = -1;
    for (float y = top_of_protein_band; y <= w.e2_hi; y += window_e2_step) {
      const std::vector<double> f = vunek_output::model_features(cell, y, nullptr);
      const svm_node nodes[] = {{0, f[0]}, {1, f[1]}, {-1, 0}};
      std::array<double, n_classes> p{};
      const int label = static_cast<int>(svm_predict_probability(model, nodes, p.data()));
      if (p[1] < highest - allowed_fall || (y >= strong_stacking && label == 3)) ++failures;
      highest = std::max(highest, p[1]);
    }
  }
  return failures;
}

struct candidate {
  svm_parameters p;
  double by_decision_values;
  int window_failures;
  double by_probability;  // balanced accuracy; only for a model that keeps the window
  double calibration_error;
};

// The model of all data at p against the window and, when it keeps it, the cross-validation
// by probabilities, as a run predicts.
void evaluate(const std::vector<sample>& samples, const std::map<std::string, int>& folds,
              const feature_window& window, candidate& c) {
  std::vector<const sample*> all;
  for (const sample& s : samples) all.push_back(&s);
  svm_model* model = train(all, c.p, true);
  c.window_failures = window_failures(model, window);
  svm_free_and_destroy_model(&model);
  if (c.window_failures > 0) return;
  const std::vector<outcome> outcomes = cross_validate(samples, folds, c.p, true);
  c.by_probability = balanced_accuracy(confusion_of(outcomes, false));
  c.calibration_error = expected_calibration_error(outcomes, false);
}

// libsvm draws the folds of its probability fits from the one rand() state, so candidates
// are evaluated side by side in child processes, each with its own, and report through pipes.
void evaluate_in_processes(const std::vector<sample>& samples,
                           const std::map<std::string, int>& folds, const feature_window& window,
                           std::vector<candidate>::iterator first,
                           std::vector<candidate>::iterator last) {
  std::vector<std::pair<pid_t, int> > children;
  for (auto c = first; c != last; ++c) {
    int fd[2];
    if (pipe(fd) != 0) throw std::runtime_error("cannot make a pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("cannot start a process");
    if (pid == 0) {  // leaves by _exit, so the parent's buffered report is not written twice
      close(fd[0]);
      bool written = false;
      try {
        evaluate(samples, folds, window, *c);
        written = write(fd[1], &*c, sizeof *c) == static_cast<ssize_t>(sizeof *c);
      } catch (...) {
      }
      _exit(written ? 0 : 1);
    }
    close(fd[1]);
    children.push_back({pid, fd[0]});
  }
  auto c = first;
  for (const auto& child : children) {
    const bool read_all = read(child.second, &*c, sizeof *c) == static_cast<ssize_t>(sizeof *c);
    close(child.second);
    int status = 0;
    waitpid(child.first, &status, 0);
    if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("a candidate's evaluation failed");
    ++c;
  }
}

void report_candidate(std::ostream& report, const candidate& c) {
  char line[192];
  if (c.window_failures > 0)
    std::snprintf(line, sizeof line,
                  "  C %g gamma %g: %.3f by decision values, breaks the window at %d points\n",
                  c.p.c, c.p.gamma, c.by_decision_values, c.window_failures);
  else
    std::snprintf(line, sizeof line,
                  "  C %g gamma %g: %.3f by decision values, keeps the window, %.3f by "
                  "probabilities (ECE %.3f)\n",
                  c.p.c, c.p.gamma, c.by_decision_values, c.by_probability, c.calibration_error);
  report << line;
}

// The grid is searched with plain decision values on all cores. The points are then taken
// in the order of that score, a batch at a time, until some keep the window; of those the
// best by the probabilities (which a run uses) is chosen. Gamma stays at most 32: narrower
// kernels follow single data sets and ripple the probabilities between them; the wide ones
// below 1 keep the verdict where the data thin out.
svm_parameters search_grid(const std::vector<sample>& samples,
                           const std::map<std::string, int>& folds, std::ostream& report) {
  std::vector<candidate> grid;
  for (int log2c = -1; log2c <= 11; log2c += 2)
    for (int log2g = -7; log2g <= 5; log2g += 2)
      grid.push_back({{std::ldexp(1.0, log2c), std::ldexp(1.0, log2g)}, 0, 0, -1, 0});
  std::vector<std::thread> workers;
  const int n_workers = std::min<int>(max_threads, static_cast<int>(grid.size()));
  for (int w = 0; w < n_workers; ++w)
    workers.emplace_back([&, w] {
      for (std::size_t i = w; i < grid.size(); i += n_workers)
        grid[i].by_decision_values = balanced_accuracy(
            confusion_of(cross_validate(samples, folds, grid[i].p, false), false));
    });
  for (std::thread& t : workers) t.join();
  std::stable_sort(grid.begin(), grid.end(), [](const candidate& a, const candidate& b) {
    return a.by_decision_values > b.by_decision_values;
  });

  report << "grid: log2 C -1..11, log2 gamma -7..5 (steps of 2), balanced accuracy of the "
            "cross-validation; in that order, "
         << n_workers << " at a time, until " << finalists
         << " keep the window, and of those the best by probabilities:\n";
  const feature_window window = window_of(samples);
  std::size_t keeping = 0, evaluated = 0;
  while (keeping < finalists && evaluated < grid.size()) {
    const std::size_t batch = std::min<std::size_t>(n_workers, grid.size() - evaluated);
    evaluate_in_processes(samples, folds, window, grid.begin() + evaluated,
                          grid.begin() + evaluated + batch);
    for (std::size_t i = evaluated; i < evaluated + batch; ++i) {
      report_candidate(report, grid[i]);
      keeping += grid[i].window_failures == 0;
    }
    evaluated += batch;
  }
  // With none that keeps the window, the fewest breaks win.
  const auto best = std::min_element(
      grid.begin(), grid.begin() + evaluated, [](const candidate& a, const candidate& b) {
        if (a.window_failures != b.window_failures) return a.window_failures < b.window_failures;
        return a.by_probability > b.by_probability;
      });
  return best->p;
}

const char* const class_names[n_classes] = {"complex", "nucleic acid", "protein"};

void write_confusion(std::ostream& report, const confusion_matrix& m, const char* format) {
  report << "  confusion (rows true, columns predicted: complex, nucleic acid, protein)\n";
  for (int t = 0; t < n_classes; ++t) {
    char line[96];
    std::snprintf(line, sizeof line, format, class_names[t], m[t][0], m[t][1], m[t][2]);
    report << line;
  }
}

void write_scores(std::ostream& report, const char* what, const confusion_matrix& m) {
  char line[192];
  std::snprintf(line, sizeof line,
                "%s: accuracy %.1f %%, balanced accuracy %.1f %%, recall complex %.1f %%, "
                "nucleic acid %.1f %%, protein %.1f %%\n",
                what, 100 * accuracy(m), 100 * balanced_accuracy(m), 100 * recall(m, 0),
                100 * recall(m, 1), 100 * recall(m, 2));
  report << line;
}

// Data sets whose own resolution limit is better than the added cuts form one group; the
// others are grouped by limit, to 0.1 A.
std::string resolution_group(double resolution) {
  constexpr double first_cut = 2.45;
  if (resolution < first_cut) return "own limit < 2.45";
  char name[32];
  std::snprintf(name, sizeof name, "%.1f", std::round(resolution * 10) / 10);
  return name;
}

void write_quality(std::ostream& report, const std::vector<outcome>& outcomes) {
  report << "grouped " << n_folds << "-fold cross-validation on the real entries\n";
  const confusion_matrix per_set = confusion_of(outcomes, false);
  write_scores(report, "per data set", per_set);
  write_confusion(report, per_set, "  %-13s %6.0f %6.0f %6.0f\n");
  const confusion_matrix per_entry = confusion_of(outcomes, true);
  write_scores(report, "per entry (each entry's data sets share one vote)", per_entry);
  write_confusion(report, per_entry, "  %-13s %6.1f %6.1f %6.1f\n");

  char line[192];
  std::snprintf(line, sizeof line,
                "expected calibration error (10 bins): %.3f per data set, %.3f per entry\n",
                expected_calibration_error(outcomes, false),
                expected_calibration_error(outcomes, true));
  report << line;
  for (int c = 0; c < n_classes; ++c) {
    double mean_p = 0, share = 0;
    for (const outcome& o : outcomes) {
      mean_p += o.probability[c] / outcomes.size();
      share += (o.s->label == c + 1) / double(outcomes.size());
    }
    std::snprintf(line, sizeof line, "  %-13s mean probability %.3f, share of data sets %.3f\n",
                  class_names[c], mean_p, share);
    report << line;
  }

  std::map<std::string, std::vector<outcome> > by_resolution;
  for (const outcome& o : outcomes) by_resolution[resolution_group(o.s->resolution)].push_back(o);
  report << "per resolution limit (data sets: accuracy, balanced accuracy)\n";
  for (const auto& group : by_resolution) {
    const confusion_matrix m = confusion_of(group.second, false);
    std::snprintf(line, sizeof line, "  %-17s %5zu: %5.1f %% %5.1f %%\n", group.first.c_str(),
                  group.second.size(), 100 * accuracy(m), 100 * balanced_accuracy(m));
    report << line;
  }
}

// What the two features can carry at all, whatever the model: a classifier that needs no
// training choices (Gaussian kernel estimates of each class's density over the scaled
// features) on the same folds, with no window to keep. Its class scores are density times
// prior, the prior tilted from the classes' shares of the training data (tilt 0, the most
// accurate) to equal priors (tilt 1, the best balanced accuracy).
struct bandwidth {
  double cell, average;  // in scaled feature units
};
constexpr bandwidth ceiling_bandwidths[] = {
    {0.02, 0.01}, {0.02, 0.02}, {0.02, 0.04}, {0.05, 0.01}, {0.05, 0.02}, {0.05, 0.04},
    {0.1, 0.01},  {0.1, 0.02},  {0.1, 0.04},  {0.2, 0.01},  {0.2, 0.02},  {0.2, 0.04}};
constexpr double ceiling_tilts[] = {0, 0.25, 0.5, 0.75, 1};
constexpr bool ceiling_simulated[] = {false, true};  // trained on the simulated crystals too
constexpr double kernel_cutoff = 40;  // squared scaled distance beyond which exp(-q/2) is nil

struct density_vote {
  const sample* s;
  std::array<double, n_classes> density;     // unnormalised kernel sums per class
  std::array<double, n_classes> class_size;  // training data sets per class
};

std::vector<density_vote> density_votes(const std::vector<sample>& samples,
                                        const std::map<std::string, int>& folds,
                                        const bandwidth& h, bool with_simulated) {
  std::vector<density_vote> votes;
  for (int f = 0; f < n_folds; ++f) {
    const fold_split split = split_fold(samples, folds, f, with_simulated);
    std::array<double, n_classes> size{};
    for (const sample* t : split.training) size[t->label - 1] += 1;
    for (const sample* v : split.validation) {
      density_vote vote{v, {}, size};
      for (const sample* t : split.training) {
        const double dx = (v->nodes[0].value - t->nodes[0].value) / h.cell;
        const double dy = (v->nodes[1].value - t->nodes[1].value) / h.average;
        const double q = dx * dx + dy * dy;
        if (q < kernel_cutoff) vote.density[t->label - 1] += std::exp(-0.5 * q);
      }
      votes.push_back(vote);
    }
  }
  return votes;
}

confusion_matrix confusion_at_tilt(const std::vector<density_vote>& votes, double tilt) {
  std::vector<outcome> outcomes;
  for (const density_vote& v : votes) {
    std::array<double, n_classes> score{};
    for (int c = 0; c < n_classes; ++c)
      if (v.class_size[c] > 0) score[c] = v.density[c] / std::pow(v.class_size[c], tilt);
    const int best = static_cast<int>(std::max_element(score.begin(), score.end()) - score.begin());
    outcomes.push_back({v.s, best + 1, {}});
  }
  return confusion_of(outcomes, false);
}

void write_ceiling(std::ostream& report, const std::vector<sample>& samples,
                   const std::map<std::string, int>& folds) {
  struct setting {
    double accuracy = -1, balanced = -1;
    std::string how;
  };
  setting most_accurate, most_balanced, most_balanced_at_shares;
  for (bool with_simulated : ceiling_simulated)
    for (const bandwidth& h : ceiling_bandwidths) {
      const std::vector<density_vote> votes = density_votes(samples, folds, h, with_simulated);
      for (double tilt : ceiling_tilts) {
        const confusion_matrix m = confusion_at_tilt(votes, tilt);
        char how[128];
        std::snprintf(how, sizeof how, "bandwidths %g / %g, tilt %g, %s", h.cell, h.average, tilt,
                      with_simulated ? "real and simulated" : "real only");
        const setting here{accuracy(m), balanced_accuracy(m), how};
        if (here.accuracy > most_accurate.accuracy) most_accurate = here;
        if (here.balanced > most_balanced.balanced) most_balanced = here;
        if (tilt == 0 && here.balanced > most_balanced_at_shares.balanced)
          most_balanced_at_shares = here;
      }
    }
  report << "kernel density classifier on the same folds, no window kept (per data set; "
         << std::size(ceiling_bandwidths) * std::size(ceiling_tilts) * std::size(ceiling_simulated)
         << " settings)\n";
  for (const auto& line : {std::make_pair("best accuracy", &most_accurate),
                           std::make_pair("best balanced accuracy", &most_balanced),
                           std::make_pair("best balanced accuracy at the training shares",
                                          &most_balanced_at_shares)}) {
    char text[256];
    std::snprintf(text, sizeof text, "  %s: accuracy %.1f %%, balanced accuracy %.1f %% (%s)\n",
                  line.first, 100 * line.second->accuracy, 100 * line.second->balanced,
                  line.second->how.c_str());
    report << text;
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
    const bool search = argc == 4;
    svm_parameters best = search ? search_grid(samples, folds, report)
                                 : svm_parameters{std::atof(argv[4]), std::atof(argv[5])};
    report << "C " << best.c << " gamma " << best.gamma << "\n";

    write_quality(report, cross_validate(samples, folds, best, true));
    // The Phaser model's table repeats the DNA model's data sets at every gain: the same ceiling.
    if (search) write_ceiling(report, samples, folds);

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
