// Draws the training data on the classification window of each mode, with the probability
// regions and the two curves of the installation, as an EPS page (rendered to PNG by
// make_data.sh). Axes in unscaled feature units: 0..0.04 across, 0..10 up.
//   wvunek_plot_training DATA_DIR TRAINING_VUNEK TRAINING_WUNEK OUT_EPS
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Training points are divided by these to map them into the unit square of a panel: for example x
// = 0.02 gives 0.5, which is 150 points right of the panel's left edge. The region and curve files
// are read as already scaled to 0..1.
constexpr double x_max = 0.04, y_max = 10;  // the window, as the features are scaled
// Sizes are in PostScript points: each panel is a 300-point square, with a 60-point margin around
// the page and a 70-point gap between the panels.
constexpr double panel = 300, margin = 60, gap = 70;

struct rgb {
  double r, g, b;
};

// A region file, read from DATA_DIR/vunek3_paths, and the colour it is filled with.
struct region_style {
  const char* file;
  rgb colour;
};

// The map's colours: light to dark per class (red complex, blue nucleic acid, green protein).
const region_style dna_regions[] = {
    {"vunek3_path1_3.dat", {0.785, 0.625, 0.625}}, {"vunek3_path1_5.dat", {0.508, 0.266, 0.266}},
    {"vunek3_path1_6.dat", {0.363, 0.082, 0.082}}, {"vunek3_path2_3.dat", {0.625, 0.625, 0.742}},
    {"vunek3_path2_5.dat", {0.266, 0.266, 0.402}}, {"vunek3_path2_6.dat", {0.082, 0.082, 0.226}},
    {"vunek3_path3_3.dat", {0.625, 0.801, 0.625}}, {"vunek3_path3_5.dat", {0.266, 0.543, 0.266}},
    {"vunek3_path3_6.dat", {0.082, 0.410, 0.082}},
};
// Regions are filled in array order, so each later polygon paints over the earlier ones where they
// overlap.
const region_style rna_regions[] = {
    {"wunek3_path1_1.dat", {0.785, 0.625, 0.625}}, {"wunek3_path1_2.dat", {0.508, 0.266, 0.266}},
    {"wunek3_path2_1.dat", {0.625, 0.625, 0.742}}, {"wunek3_path2_2.dat", {0.266, 0.266, 0.402}},
    {"wunek3_path3_1.dat", {0.625, 0.801, 0.625}}, {"wunek3_path3_2.dat", {0.082, 0.410, 0.082}},
};
// Indexed by label - 1: labels 1, 2 and 3 take red, blue and green, the same class order as the
// regions.
const rgb point_colour[3] = {{1.0, 0.25, 0.25}, {0.2, 0.45, 1.0}, {0.55, 1.0, 0.35}};

// (x0, y0) is the lower-left corner of the panel; px and py map 0..1 onto its 300 points.
struct panel_box {
  double x0, y0;
  double px(double scaled_x) const { return x0 + panel * scaled_x; }
  double py(double scaled_y) const { return y0 + panel * scaled_y; }
};

// Reading stops at the end of the file or at the first token that is not a number. A missing file
// gives an empty vector, so nothing is drawn for it.
std::vector<double> read_numbers(const std::string& path) {
  std::ifstream in(path);
  std::vector<double> v;
  for (double d; in >> d;) v.push_back(d);
  return v;
}

double clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

// xy holds flat x, y pairs. With fewer than two points nothing is drawn, and an odd trailing value
// is ignored. Points outside the window are pinned to its edge.
void draw_polygon(std::FILE* eps, const panel_box& box, const std::vector<double>& xy, bool fill) {
  if (xy.size() < 4) return;
  for (std::size_t k = 0; k + 1 < xy.size(); k += 2)
    std::fprintf(eps, "%.2f %.2f %s\n", box.px(clamp01(xy[k])), box.py(clamp01(xy[k + 1])),
                 k == 0 ? "moveto" : "lineto");
  std::fprintf(eps, fill ? "closepath fill\n" : "stroke\n");
}

// Drawing order sets what stays visible: filled regions first, then the two curves, then the
// points, then the frame and labels on top.
void draw_panel(std::FILE* eps, const panel_box& box, const std::string& data_dir, bool dna_mode,
                const std::string& training, const char* title) {
  const region_style* first = dna_mode ? std::begin(dna_regions) : std::begin(rna_regions);
  const region_style* last = dna_mode ? std::end(dna_regions) : std::end(rna_regions);
  for (const region_style* r = first; r != last; ++r) {
    std::fprintf(eps, "%.3f %.3f %.3f setrgbcolor\n", r->colour.r, r->colour.g, r->colour.b);
    draw_polygon(eps, box, read_numbers(data_dir + "/vunek3_paths/" + r->file), true);
  }
  const std::string prefix = dna_mode ? "vunek3_path_" : "wunek3_path_";
  // Curve a is drawn solid and curve b dashed. The dash is then cleared and the line width thinned
  // for the outlines of the dots.
  std::fprintf(eps, "0 setgray 1.2 setlinewidth\n");
  draw_polygon(eps, box, read_numbers(data_dir + "/vunek3_paths/" + prefix + "a.dat"), false);
  std::fprintf(eps, "[4 3] 0 setdash\n");
  draw_polygon(eps, box, read_numbers(data_dir + "/vunek3_paths/" + prefix + "b.dat"), false);
  std::fprintf(eps, "[] 0 setdash 0.4 setlinewidth\n");

  std::ifstream in(training);
  std::string line;
  // The first line is a header and is skipped.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string entry, origin;
    int label = 0;
    double resolution = 0, x = 0, y = 0;
    // A line must give all six fields. Lines that fail to parse, or whose label is outside 1..3,
    // are skipped.
    if (!(words >> entry >> label >> origin >> resolution >> x >> y) || label < 1 || label > 3)
      continue;
    const rgb& c = point_colour[label - 1];
    // Only the origin "simulated" is drawn as an open dot; any other origin is filled.
    bool simulated = origin == "simulated";
    std::fprintf(eps, "%.2f %.2f %.3f %.3f %.3f %s\n", box.px(clamp01(x / x_max)),
                 box.py(clamp01(y / y_max)), c.r, c.g, c.b, simulated ? "opendot" : "dot");
  }

  std::fprintf(eps, "0 setgray 1 setlinewidth %.2f %.2f %.2f %.2f rectstroke\n", box.x0, box.y0,
               panel, panel);
  // Five ticks at 0, 0.01 ... 0.04 follow x_max: for example t = 2 lands at px(0.5) and is
  // labelled 0.02.
  for (int t = 0; t <= 4; ++t) {
    double x = box.px(t / 4.0);
    std::fprintf(eps, "%.2f %.2f moveto 0 -4 rlineto stroke\n", x, box.y0);
    std::fprintf(eps, "%.2f %.2f moveto (%.2f) centershow\n", x, box.y0 - 14, t * 0.01);
  }
  // Six ticks labelled 0 to 10 in steps of 2 follow y_max.
  for (int t = 0; t <= 5; ++t) {
    double y = box.py(t / 5.0);
    std::fprintf(eps, "%.2f %.2f moveto -4 0 rlineto stroke\n", box.x0, y);
    std::fprintf(eps, "%.2f %.2f moveto (%d) rightshow\n", box.x0 - 7, y - 3, 2 * t);
  }
  // The parentheses are escaped because PostScript strings are delimited by them.
  std::fprintf(eps, "%.2f %.2f moveto (1/cuberoot\\(cell volume\\), 1/A) centershow\n",
               box.px(0.5), box.y0 - 32);
  std::fprintf(eps, "gsave %.2f %.2f translate 90 rotate 0 0 moveto (strongest mean E^2) "
               "centershow grestore\n", box.x0 - 30, box.py(0.5));
  std::fprintf(eps, "%.2f %.2f moveto (%s) centershow\n", box.px(0.5), box.y0 + panel + 10, title);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DATA_DIR TRAINING_VUNEK TRAINING_WUNEK OUT_EPS\n", argv[0]);
    return 2;
  }
  std::FILE* eps = std::fopen(argv[4], "w");
  if (!eps) {
    std::fprintf(stderr, "cannot write %s\n", argv[4]);
    return 1;
  }
  // The page is 2*60 + 2*300 + 70 = 790 points wide and 60 + 300 + 60 + 40 = 460 points high; the
  // extra 40 points leave room above the panels for the titles.
  const double width = 2 * margin + 2 * panel + gap, height = 2 * margin + panel + 40;
  std::fprintf(eps, "%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 %.0f %.0f\n", width, height);
  // The prolog defines centershow, rightshow, dot and opendot, which the panels use, then paints a
  // white background.
  std::fprintf(eps,
               "/Helvetica findfont 10 scalefont setfont\n"
               "/centershow { dup stringwidth pop -2 div 0 rmoveto show } def\n"
               "/rightshow { dup stringwidth pop neg 0 rmoveto show } def\n"
               "/dot { setrgbcolor newpath 2.2 0 360 arc gsave fill grestore 0 setgray stroke } def\n"
               "/opendot { setrgbcolor newpath 2.2 0 360 arc stroke } def\n"
               "1 setgray 0 0 %.0f %.0f rectfill\n", width, height);
  draw_panel(eps, {margin, margin}, argv[1], true, argv[2],
             "DNA mode: complex (red), DNA (blue), protein (green)");
  // The right panel starts at 60 + 300 + 70 = 430.
  draw_panel(eps, {margin + panel + gap, margin}, argv[1], false, argv[3],
             "RNA mode: complex (red), RNA (blue), protein (green)");
  std::fprintf(eps,
               "0 setgray %.0f 18 moveto (filled: real entries; open: simulated crystals; "
               "solid line: curve a \\(protein predicted\\); dashed: curve b \\(nucleic acid "
               "predicted\\)) centershow\nshowpage\n%%%%EOF\n", width / 2);
  // A failed close reports buffered write errors as exit status 1.
  return std::fclose(eps) == 0 ? 0 : 1;
}
