// The installation's shipped data files: the three SVM models, the region and curve files of
// the classification maps, the B-DNA search model and the example data set.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>  // for setenv, unsetenv, getenv
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <svm.h>

#include "wvunek_funcs.h"

namespace {

const std::string data_dir = std::string(WVUNEK_SOURCE_DIR) + "/data/";

struct svm_model_deleter {
  void operator()(svm_model* m) const { svm_free_and_destroy_model(&m); }
};
typedef std::unique_ptr<svm_model, svm_model_deleter> model_ptr;

model_ptr load_model(const std::string& name) {
  return model_ptr(svm_load_model((data_dir + name).c_str()));
}

// The run's feature vector: cell root / 0.04, strongest mean / 10, (gain + 200) / 600.
std::vector<svm_node> features(float oneovercrVol, float max_average, const float* gain) {
  std::vector<svm_node> v = {{0, oneovercrVol / double(0.04f)}, {1, max_average / 10.0}};
  if (gain) v.push_back({2, (*gain + 200.0) / 600.0});
  v.push_back({-1, 0});
  return v;
}

int predict(const svm_model* model, const std::vector<svm_node>& v,
            std::array<double, 3>* probabilities = nullptr) {
  std::array<double, 3> p{};
  int label = static_cast<int>(svm_predict_probability(model, v.data(), p.data()));
  if (probabilities) *probabilities = p;
  return label;
}

struct model_case {
  const char* file;
  int n_features;
};

class ShippedModel : public ::testing::TestWithParam<model_case> {};

TEST_P(ShippedModel, HasThreeClassesInLabelOrderWithProbabilities) {
  model_ptr model = load_model(GetParam().file);
  ASSERT_TRUE(model) << GetParam().file;
  ASSERT_EQ(svm_get_nr_class(model.get()), 3);
  std::array<int, 3> labels{};
  svm_get_labels(model.get(), labels.data());
  EXPECT_EQ(labels, (std::array<int, 3>{1, 2, 3}));
  EXPECT_EQ(svm_check_probability_model(model.get()), 1);
  EXPECT_EQ(svm_get_svm_type(model.get()), C_SVC);
}

// The support vectors name exactly the feature indices that a run fills.
TEST_P(ShippedModel, UsesTheRunsFeatureIndices) {
  std::ifstream in(data_dir + GetParam().file);
  ASSERT_TRUE(in);
  std::string line;
  while (std::getline(in, line) && line != "SV") {
  }
  ASSERT_EQ(line, "SV");
  std::set<int> indices;
  int vectors = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    for (int coefficient = 0; coefficient < 2; ++coefficient) words >> word;  // k-1 = 2 of them
    while (words >> word) indices.insert(std::stoi(word.substr(0, word.find(':'))));
    ++vectors;
  }
  EXPECT_GT(vectors, 0);
  std::set<int> expected;
  for (int i = 0; i < GetParam().n_features; ++i) expected.insert(i);
  EXPECT_EQ(indices, expected);
}

INSTANTIATE_TEST_SUITE_P(Installation, ShippedModel,
                         ::testing::Values(model_case{"vunek_model.dat", 2},
                                           model_case{"vunekphaser_model.dat", 3},
                                           model_case{"wunek_model.dat", 2}));

// Points in the unscaled features (cell root, strongest mean E^2) of each class's typical
// crystals, well inside the classes' training data.
struct known_point {
  const char* model;
  float oneovercrVol, max_average;
  int label;
};

const known_point known_points[] = {
    {"vunek_model.dat", 0.015f, 1.2f, 3},  // protein: large cell, no stacking peak
    {"vunek_model.dat", 0.020f, 1.3f, 3},
    {"vunek_model.dat", 0.010f, 2.5f, 1},  // complex: large cell, a clear peak
    {"vunek_model.dat", 0.012f, 3.5f, 1},
    {"vunek_model.dat", 0.025f, 5.0f, 2},  // oligonucleotide: small cell, strong peak
    {"vunek_model.dat", 0.030f, 6.0f, 2},
    {"wunek_model.dat", 0.015f, 1.2f, 3},
    {"wunek_model.dat", 0.020f, 1.3f, 3},
    {"wunek_model.dat", 0.012f, 3.5f, 2},
    {"wunek_model.dat", 0.025f, 5.0f, 2},
};

TEST(ShippedModels, PredictKnownPointsRight) {
  for (const known_point& k : known_points) {
    model_ptr model = load_model(k.model);
    ASSERT_TRUE(model) << k.model;
    EXPECT_EQ(predict(model.get(), features(k.oneovercrVol, k.max_average, nullptr)), k.label)
        << k.model << " at " << k.oneovercrVol << ", " << k.max_average;
  }
}

// Trained on every DNA-mode data set at gains from -200 to 400, the Phaser model predicts
// what the DNA model predicts, whatever the gain.
TEST(ShippedModels, PhaserModelAgreesWithTheDnaModelAtEveryGain) {
  model_ptr dna = load_model("vunek_model.dat"), phaser = load_model("vunekphaser_model.dat");
  ASSERT_TRUE(dna && phaser);
  for (const known_point& k : known_points) {
    if (std::string(k.model) != "vunek_model.dat") continue;
    for (float gain : {-200.0f, -50.0f, 100.0f, 250.0f, 400.0f})
      EXPECT_EQ(predict(phaser.get(), features(k.oneovercrVol, k.max_average, &gain)), k.label)
          << k.oneovercrVol << ", " << k.max_average << " at gain " << gain;
  }
}

// The training ranges as the installation file lists them: model file -> feature -> min, max.
typedef std::map<std::string, std::map<std::string, std::pair<double, double> > > range_table;

range_table read_training_ranges(bool& clean) {
  std::ifstream in(data_dir + "training_ranges.dat");
  range_table ranges;
  clean = static_cast<bool>(in);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string model, feature, rest;
    double lo = 0, hi = 0;
    if (!(words >> model >> feature >> lo >> hi) || (words >> rest) || lo > hi ||
        ranges[model].count(feature))
      clean = false;
    ranges[model][feature] = {lo, hi};
  }
  return ranges;
}

TEST(TrainingRanges, ListEveryFeatureOfEveryModelOnce) {
  bool clean = false;
  range_table ranges = read_training_ranges(clean);
  EXPECT_TRUE(clean);
  const std::set<std::string> plain = {"max_average", "oneovercrtvol", "resolution"};
  std::set<std::string> with_gain = plain;
  with_gain.insert("phaser_llg");
  const std::map<std::string, std::set<std::string> > expected = {
      {"vunek_model.dat", plain}, {"wunek_model.dat", plain}, {"vunekphaser_model.dat", with_gain}};
  ASSERT_EQ(ranges.size(), expected.size());
  for (const auto& model : expected) {
    std::set<std::string> features;
    for (const auto& f : ranges[model.first]) features.insert(f.first);
    EXPECT_EQ(features, model.second) << model.first;
  }
  // The Phaser model is trained on the DNA model's data sets at every gain.
  for (const char* feature : {"max_average", "oneovercrtvol", "resolution"})
    EXPECT_EQ(ranges["vunekphaser_model.dat"][feature], ranges["vunek_model.dat"][feature])
        << feature;
}

// Over the accepted window of a model: at every cell size up to `largest_cell_root`, the
// probability of nucleic acid only never falls (beyond `tolerance`) as the strongest mean
// E^2 rises from the top of the proteins' band to `highest_e2` (the window's top when 0),
// and from `strong_stacking` on the verdict is never protein. A model that flips back to
// protein where the training data thin out fails this.
struct monotony_case {
  const char* model;
  float top_of_protein_band;
  float strong_stacking;
  float largest_cell_root;  // 0: the window's largest
  float highest_e2;         // 0: the window's top
  double tolerance;         // 1: only the protein verdict is checked
};

void check_monotony(const monotony_case& m) {
  bool clean = false;
  range_table ranges = read_training_ranges(clean);
  constexpr int cell_steps = 60;
  constexpr float e2_step = 0.05f;
  model_ptr model = load_model(m.model);
  ASSERT_TRUE(model) << m.model;
  const auto cells = ranges[m.model]["oneovercrtvol"];
  const auto e2 = ranges[m.model]["max_average"];
  ASSERT_LT(cells.first, cells.second) << m.model;
  ASSERT_GT(e2.second, m.strong_stacking) << m.model;
  const double largest = m.largest_cell_root > 0 ? m.largest_cell_root : cells.second;
  const double highest = m.highest_e2 > 0 ? m.highest_e2 : e2.second;
  int failures = 0;
  for (int i = 0; i <= cell_steps; ++i) {
    const float cell = float(cells.first + (largest - cells.first) * i / cell_steps);
    double highest_so_far = -1;
    for (float y = m.top_of_protein_band; y <= highest; y += e2_step) {
      std::array<double, 3> p{};
      const int label = predict(model.get(), features(cell, y, nullptr), &p);
      const bool falls = p[1] < highest_so_far - m.tolerance;
      const bool protein = y >= m.strong_stacking && label == 3;
      if ((falls || protein) && ++failures <= 5)
        ADD_FAILURE() << m.model << " at 1/cuberoot(V) " << cell << ", E^2 " << y
                      << ": P(nucleic acid) " << p[1] << " after " << highest_so_far
                      << ", label " << label;
      highest_so_far = std::max(highest_so_far, p[1]);
    }
  }
  EXPECT_EQ(failures, 0) << m.model;
}

// What the DNA model keeps: strong stacking is never protein in the cells of every
// nucleic-acid training crystal (the smaller cells beyond 0.046 hold one peptide only).
TEST(ShippedModels, StrongStackingIsNeverProteinInDnaMode) {
  check_monotony({"vunek_model.dat", 2.5f, 6.0f, 0.046f, 0.0f, 1.0});
}

// The whole claim over each model's window: nucleic-acid crystals of every cell size with
// strong stacking, and wide kernels, keep the verdict up to the window's top.
TEST(ShippedModels, NucleicAcidGrowsWithStackingAcrossTheTrainingWindow) {
  check_monotony({"vunek_model.dat", 2.5f, 6.0f, 0.0f, 0.0f, 0.005});
  check_monotony({"wunek_model.dat", 2.5f, 6.0f, 0.0f, 0.0f, 0.005});
}

// A file of whitespace-separated numbers, read as the map reads it; `clean` tells whether
// the whole file was numbers.
std::vector<float> read_pairs(const std::string& path, bool& opened, bool& clean) {
  std::ifstream in(path);
  opened = static_cast<bool>(in);
  std::vector<float> v;
  for (float f; in >> f;) v.push_back(f);
  clean = in.eof();
  return v;
}

// Winding number of a closed polygon around (x, y): nonzero inside, as the map fills it.
int winding(const std::vector<float>& xy, double x, double y) {
  int w = 0;
  const std::size_t n = xy.size() / 2;
  for (std::size_t k = 0; k < n; ++k) {
    double x0 = xy[2 * k], y0 = xy[2 * k + 1];
    double x1 = xy[2 * ((k + 1) % n)], y1 = xy[2 * ((k + 1) % n) + 1];
    double cross = (x1 - x0) * (y - y0) - (x - x0) * (y1 - y0);
    if (y0 <= y && y1 > y && cross > 0) ++w;
    if (y0 > y && y1 <= y && cross < 0) --w;
  }
  return w;
}

struct region_case {
  const char* file;
  const char* model;
  int label;
  double level;
};

const region_case region_files[] = {
    {"vunek3_path1_3.dat", "vunek_model.dat", 1, 0.80}, {"vunek3_path1_5.dat", "vunek_model.dat", 1, 0.90},
    {"vunek3_path1_6.dat", "vunek_model.dat", 1, 0.95}, {"vunek3_path2_3.dat", "vunek_model.dat", 2, 0.80},
    {"vunek3_path2_5.dat", "vunek_model.dat", 2, 0.90}, {"vunek3_path2_6.dat", "vunek_model.dat", 2, 0.95},
    {"vunek3_path3_3.dat", "vunek_model.dat", 3, 0.80}, {"vunek3_path3_5.dat", "vunek_model.dat", 3, 0.90},
    {"vunek3_path3_6.dat", "vunek_model.dat", 3, 0.95}, {"wunek3_path1_1.dat", "wunek_model.dat", 1, 0.50},
    {"wunek3_path1_2.dat", "wunek_model.dat", 1, 0.80}, {"wunek3_path2_1.dat", "wunek_model.dat", 2, 0.50},
    {"wunek3_path2_2.dat", "wunek_model.dat", 2, 0.80}, {"wunek3_path3_1.dat", "wunek_model.dat", 3, 0.50},
    {"wunek3_path3_2.dat", "wunek_model.dat", 3, 0.80},
};

TEST(RegionFiles, ParseAsPairsInsideTheWindow) {
  for (const region_case& r : region_files) {
    bool opened = false, clean = false;
    std::vector<float> xy = read_pairs(data_dir + "vunek3_paths/" + r.file, opened, clean);
    ASSERT_TRUE(opened) << r.file;
    EXPECT_TRUE(clean) << r.file;
    EXPECT_EQ(xy.size() % 2, 0u) << r.file;
    for (float v : xy) EXPECT_TRUE(v >= 0 && v <= 1) << r.file << ": " << v;
  }
}

// A region holds the window's points where its class's probability exceeds its level:
// checked on a coarse grid, away from the outline where the traced line and the fine
// grid's interpolation may differ.
TEST(RegionFiles, EncloseWhereTheModelIsThatSure) {
  std::map<std::string, model_ptr> models;
  for (const region_case& r : region_files) {
    model_ptr& model = models[r.model];
    if (!model) model = load_model(r.model);
    ASSERT_TRUE(model) << r.model;
    bool opened = false, clean = false;
    std::vector<float> xy = read_pairs(data_dir + "vunek3_paths/" + r.file, opened, clean);
    int checked = 0;
    for (int i = 1; i < 20; ++i)
      for (int j = 1; j < 20; ++j) {
        double x = i / 20.0, y = j / 20.0;
        std::array<double, 3> p{};
        predict(model.get(), features(float(x * 0.04f), float(y * 10), nullptr), &p);
        double q = p[r.label - 1];
        if (std::fabs(q - r.level) < 0.02) continue;
        EXPECT_EQ(winding(xy, x, y) != 0, q > r.level)
            << r.file << " at " << x << ", " << y << ": probability " << q;
        ++checked;
      }
    EXPECT_GT(checked, 300) << r.file;
  }
}

TEST(CurveFiles, ParseAsPolylinesInsideTheWindow) {
  for (const char* name : {"vunek3_path_a.dat", "vunek3_path_b.dat", "wunek3_path_a.dat",
                           "wunek3_path_b.dat"}) {
    bool opened = false, clean = false;
    std::vector<float> xy = read_pairs(data_dir + "vunek3_paths/" + name, opened, clean);
    ASSERT_TRUE(opened) << name;
    EXPECT_TRUE(clean) << name;
    EXPECT_EQ(xy.size() % 2, 0u) << name;
    EXPECT_GE(xy.size(), 4u) << name;
    for (float v : xy) EXPECT_TRUE(v >= 0 && v <= 1) << name << ": " << v;
  }
}

// ATOM records of the search model by chain and residue.
struct pdb_atom {
  std::string name, residue;
  char chain;
  int number;
  double x, y, z;
};

std::vector<pdb_atom> read_atoms(const std::string& path) {
  std::ifstream in(path);
  std::vector<pdb_atom> atoms;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 6, "ATOM  ") != 0 || line.size() < 54) continue;
    auto field = [&](std::size_t at, std::size_t n) {
      std::string s = line.substr(at, n);
      s.erase(0, s.find_first_not_of(' '));
      s.erase(s.find_last_not_of(' ') + 1);
      return s;
    };
    atoms.push_back({field(12, 4), field(17, 3), line[21], std::stoi(field(22, 4)),
                     std::stod(field(30, 8)), std::stod(field(38, 8)), std::stod(field(46, 8))});
  }
  return atoms;
}

TEST(SearchModel, IsAnElevenBasePairDuplexWithLinkedStrands) {
  std::vector<pdb_atom> atoms = read_atoms(data_dir + "fiber_11bp.pdb");
  ASSERT_FALSE(atoms.empty());
  std::map<std::pair<char, int>, std::map<std::string, const pdb_atom*> > residues;
  for (const pdb_atom& a : atoms) {
    EXPECT_TRUE(a.residue == "DA" || a.residue == "DC" || a.residue == "DG" || a.residue == "DT")
        << a.residue;
    residues[{a.chain, a.number}][a.name] = &a;
  }
  EXPECT_EQ(residues.size(), 22u);
  for (char chain : {'A', 'B'})
    for (int r = 1; r < 11; ++r) {
      const auto& here = residues[{chain, r}];
      const auto& next = residues[{chain, r + 1}];
      ASSERT_TRUE(here.count("O3'") && next.count("P")) << chain << r;
      const pdb_atom *o3 = here.at("O3'"), *p = next.at("P");
      double d = std::sqrt(std::pow(o3->x - p->x, 2) + std::pow(o3->y - p->y, 2) +
                           std::pow(o3->z - p->z, 2));
      EXPECT_NEAR(d, 1.6, 0.1) << chain << r;
    }
}

// The example that the README's main command runs on: the run's own library calls give
// features that the DNA model calls DNA only, very likely (its probabilities are calibrated on
// data sets that mostly hold protein).
// The covering file is read from the installation root named by WVUNEK.
class source_installation {
 public:
  source_installation() {
    const char* old = std::getenv("WVUNEK");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("WVUNEK", WVUNEK_SOURCE_DIR, 1);
  }
  ~source_installation() {
    if (had_)
      setenv("WVUNEK", old_.c_str(), 1);
    else
      unsetenv("WVUNEK");
  }

 private:
  bool had_;
  std::string old_;
};

TEST(ExampleDataSet, IsClassifiedAsDnaOnly) {
  source_installation root;
  vunek_dataset dataset(1);
  std::unique_ptr<Vunek_Error> read(dataset.read_mtzfile(
      (std::string(WVUNEK_SOURCE_DIR) + "/examples/example.mtz").c_str(), "FP", "SIGFP"));
  ASSERT_EQ(read->Number(), 0) << read->Message();
  vunek_scores scores(&dataset);
  std::unique_ptr<Vunek_Error> averaged(scores.calculate_all_averages());
  ASSERT_EQ(averaged->Number(), 0) << averaged->Message();
  model_ptr model = load_model("vunek_model.dat");
  ASSERT_TRUE(model);
  std::array<double, 3> p{};
  EXPECT_EQ(predict(model.get(), features(dataset.get_oneovercrVol(), dataset.get_max_average(),
                                          nullptr), &p),
            2);
  EXPECT_GT(p[1], 0.9);
}

}  // namespace
