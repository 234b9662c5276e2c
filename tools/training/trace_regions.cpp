// Writes the region and curve files of the classification maps for one model: the outlines
// of the regions where a class's probability exceeds each level of the legend, and the
// boundaries of the regions where protein only (curve a) and nucleic acid only (curve b)
// is predicted. Everything is in the scaled feature units, over the window 0..1 x 0..1.
//   wvunek_trace_regions MODEL vunek|wunek OUT_DIR
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <svm.h>

#include "cntr.h"

namespace {

constexpr int grid_points = 201;  // per axis: a step of 0.005 in scaled units
constexpr int n_classes = 3;
constexpr double outside = -1;  // below every level: closes the regions along the window

struct point {
  double x, y;
};
typedef std::vector<point> polyline;

// A mesh of points with one value each, x running fastest.
struct mesh {
  long imax, jmax;
  std::vector<double> x, y;
};

// Probabilities of the three labels on the grid over the window.
std::vector<std::array<double, n_classes> > probabilities(const svm_model* model, const mesh& m) {
  std::vector<std::array<double, n_classes> > p(m.x.size());
  for (std::size_t k = 0; k < m.x.size(); ++k) {
    svm_node nodes[3] = {{0, m.x[k]}, {1, m.y[k]}, {-1, 0}};
    svm_predict_probability(model, nodes, p[k].data());
  }
  return p;
}

mesh window_mesh(int border) {
  mesh m;
  m.imax = m.jmax = grid_points + 2 * border;
  for (long j = 0; j < m.jmax; ++j)
    for (long i = 0; i < m.imax; ++i) {
      // A border row repeats the window's edge, so that a curve crossing into it lies on the edge.
      long gi = std::min<long>(std::max<long>(i - border, 0), grid_points - 1);
      long gj = std::min<long>(std::max<long>(j - border, 0), grid_points - 1);
      m.x.push_back(double(gi) / (grid_points - 1));
      m.y.push_back(double(gj) / (grid_points - 1));
    }
  return m;
}

// The level curves of z through the project's contour tracer: counting pass, then filling.
std::vector<polyline> trace(const mesh& m, const std::vector<double>& z, double level) {
  std::vector<Cdata> flags(m.imax * (m.jmax + 1) + 1);
  std::vector<short> saddles(m.imax * m.jmax, 0);
  Csite site{};
  site.imax = m.imax;
  site.jmax = m.jmax;
  site.zlevel[0] = site.zlevel[1] = level;
  site.triangle = saddles.data();
  site.data = flags.data();
  site.x = m.x.data();
  site.y = m.y.data();
  site.z = z.data();
  std::vector<polyline> curves;
  if (!data_init(&site, 0, 0)) return curves;
  long total = 0;
  for (long n; (n = curve_tracer(&site, 0)) != 0;) total += n > 0 ? n : -n;
  std::vector<double> xs(total), ys(total);
  site.xcp = xs.data();
  site.ycp = ys.data();
  for (long n; (n = curve_tracer(&site, 1)) > 0;) {
    polyline curve;
    for (long k = 0; k < n; ++k) curve.push_back({site.xcp[k], site.ycp[k]});
    curves.push_back(curve);
    site.xcp += n;
    site.ycp += n;
  }
  return curves;
}

// Several closed pieces as one polygon: each piece is reached from the first piece's start
// and left back to it along the same line, a bridge of zero width that the nonzero fill
// leaves empty. The tracer runs around a region with it on its left and around a hole the
// other way, so holes stay empty too.
polyline join_pieces(const std::vector<polyline>& pieces) {
  polyline joined;
  for (const polyline& piece : pieces) {
    joined.insert(joined.end(), piece.begin(), piece.end());
    if (&piece != &pieces.front()) joined.push_back(pieces.front().front());
  }
  return joined;
}

bool write_points(const std::string& path, const polyline& points) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return false;
  for (const point& p : points) std::fprintf(out, "%.6f %.6f\n", p.x, p.y);
  return std::fclose(out) == 0;
}

struct region_file {
  int label;
  double level;
  const char* name;
};

const region_file dna_regions[] = {
    {1, 0.80, "vunek3_path1_3.dat"}, {1, 0.90, "vunek3_path1_5.dat"}, {1, 0.95, "vunek3_path1_6.dat"},
    {2, 0.80, "vunek3_path2_3.dat"}, {2, 0.90, "vunek3_path2_5.dat"}, {2, 0.95, "vunek3_path2_6.dat"},
    {3, 0.80, "vunek3_path3_3.dat"}, {3, 0.90, "vunek3_path3_5.dat"}, {3, 0.95, "vunek3_path3_6.dat"},
};
const region_file rna_regions[] = {
    {1, 0.50, "wunek3_path1_1.dat"}, {1, 0.80, "wunek3_path1_2.dat"},
    {2, 0.50, "wunek3_path2_1.dat"}, {2, 0.80, "wunek3_path2_2.dat"},
    {3, 0.50, "wunek3_path3_1.dat"}, {3, 0.80, "wunek3_path3_2.dat"},
};

// Where `label` wins over both others, as a field whose zero level is the boundary.
std::vector<double> margin_of(const std::vector<std::array<double, n_classes> >& p, int label) {
  std::vector<double> z;
  for (const auto& q : p) {
    double others = 0;
    for (int c = 0; c < n_classes; ++c)
      if (c != label - 1) others = std::max(others, q[c]);
    z.push_back(q[label - 1] - others);
  }
  return z;
}

// A curve file holds one polyline: the longest piece of the boundary.
polyline longest(const std::vector<polyline>& pieces) {
  polyline best;
  for (const polyline& piece : pieces)
    if (piece.size() > best.size()) best = piece;
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[2]) != "vunek" && std::string(argv[2]) != "wunek")) {
    std::fprintf(stderr, "usage: %s MODEL vunek|wunek OUT_DIR\n", argv[0]);
    return 2;
  }
  const bool dna_mode = std::string(argv[2]) == "vunek";
  const std::string dir = std::string(argv[3]) + "/";
  svm_model* model = svm_load_model(argv[1]);
  if (!model) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  bool ok = true;

  // Regions: the probabilities on the window with a border row outside it.
  const mesh padded = window_mesh(1);
  auto p = probabilities(model, padded);
  std::vector<double> z(p.size());
  const region_file* first = dna_mode ? std::begin(dna_regions) : std::begin(rna_regions);
  const region_file* last = dna_mode ? std::end(dna_regions) : std::end(rna_regions);
  for (const region_file* r = first; r != last; ++r) {
    for (std::size_t k = 0; k < p.size(); ++k) {
      long i = static_cast<long>(k % padded.imax), j = static_cast<long>(k / padded.imax);
      bool border = i == 0 || j == 0 || i == padded.imax - 1 || j == padded.jmax - 1;
      z[k] = border ? outside : p[k][r->label - 1];
    }
    ok &= write_points(dir + r->name, join_pieces(trace(padded, z, r->level)));
  }

  // Curves: open where they meet the window's edge.
  const mesh window = window_mesh(0);
  auto q = probabilities(model, window);
  const std::string prefix = dna_mode ? "vunek3_path_" : "wunek3_path_";
  ok &= write_points(dir + prefix + "a.dat", longest(trace(window, margin_of(q, 3), 0.0)));
  ok &= write_points(dir + prefix + "b.dat", longest(trace(window, margin_of(q, 2), 0.0)));
  svm_free_and_destroy_model(&model);
  if (!ok) std::fprintf(stderr, "cannot write into %s\n", argv[3]);
  return ok ? 0 : 1;
}
