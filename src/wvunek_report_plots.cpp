// The classification map of the report: probability regions, curves, frame, ticks, axis
// labels and the data point.
#include <cstdio>   // for fprintf
#include <fstream>
#include <iomanip>  // for setw, setprecision
#include <sstream>
#include <string>
#include <vector>

#include "pslib.h"
#include "wvunek_funcs.h"

namespace {

constexpr int black = 0;

// A probability region that draw_filledpath reads as x y pairs in the model's unit square, with
// its fill as red, green and blue fractions for psfilledpath.
struct region_file {
  const char* name;  // below the installation root
  float r, g, b;
};

// Light to dark, each shade painted over the lighter ones.
constexpr int class_count = 3;
// Three shades per class in the DNA mode and two in the RNA mode, as many as the probability
// levels that the page's legends name.
constexpr int dna_region_count = 3;
constexpr int rna_region_count = 2;

// The row is the predicted class minus one, as draw_svm_classification picks it; within a row the
// order is the painting order.
const region_file dna_regions[class_count][dna_region_count] = {
    {{"/data/vunek3_paths/vunek3_path1_3.dat", 0.785f, 0.625f, 0.625f},
     {"/data/vunek3_paths/vunek3_path1_5.dat", 0.508f, 0.266f, 0.266f},
     {"/data/vunek3_paths/vunek3_path1_6.dat", 0.363f, 0.082f, 0.082f}},
    {{"/data/vunek3_paths/vunek3_path2_3.dat", 0.625f, 0.625f, 0.742f},
     {"/data/vunek3_paths/vunek3_path2_5.dat", 0.266f, 0.266f, 0.402f},
     {"/data/vunek3_paths/vunek3_path2_6.dat", 0.082f, 0.082f, 0.226f}},
    {{"/data/vunek3_paths/vunek3_path3_3.dat", 0.625f, 0.801f, 0.625f},
     {"/data/vunek3_paths/vunek3_path3_5.dat", 0.266f, 0.543f, 0.266f},
     {"/data/vunek3_paths/vunek3_path3_6.dat", 0.082f, 0.410f, 0.082f}}};

// The protein class fills its second region in the dark green of the DNA mode's third.
const region_file rna_regions[class_count][rna_region_count] = {
    {{"/data/vunek3_paths/wunek3_path1_1.dat", 0.785f, 0.625f, 0.625f},
     {"/data/vunek3_paths/wunek3_path1_2.dat", 0.508f, 0.266f, 0.266f}},
    {{"/data/vunek3_paths/wunek3_path2_1.dat", 0.625f, 0.625f, 0.742f},
     {"/data/vunek3_paths/wunek3_path2_2.dat", 0.266f, 0.266f, 0.402f}},
    {{"/data/vunek3_paths/wunek3_path3_1.dat", 0.625f, 0.801f, 0.625f},
     {"/data/vunek3_paths/wunek3_path3_2.dat", 0.082f, 0.410f, 0.082f}}};

struct curve_file {
  const char* name;
  float lwidth;
};

// Both curves are drawn over the regions whatever the predicted class; only the mode chooses
// between the two pairs.
const curve_file dna_curves[2] = {{"/data/vunek3_paths/vunek3_path_a.dat", 1.0f},
                                  {"/data/vunek3_paths/vunek3_path_b.dat", 1.01f}};
const curve_file rna_curves[2] = {{"/data/vunek3_paths/wunek3_path_a.dat", 1.0f},
                                  {"/data/vunek3_paths/wunek3_path_b.dat", 1.01f}};

constexpr float frame_lwidth = 1.5f;
// The horizontal tick step, in data units: a window from 0 to 0.05 gets ticks at 0, 0.01, 0.02 and
// so on.
constexpr float tickstep_across = 0.01f;
// The vertical window is cut into five steps: a window from 0 to 10 gets ticks at 0, 2, 4, 6, 8
// and 10.
constexpr int ticks_up = 5;
constexpr float tick_length = 3;
constexpr float tick_label_size = 10;

// Two significant digits in the stream's default notation, at least two characters:
// " 0", "0.01", " 2", "10", "1.2".
std::string tick_label(std::ostringstream& label, float v) {
  label.str("");
  label << std::setw(2) << v;
  return label.str();
}

}  // namespace

vunek_output::ps_graph::ps_graph(FILE* psfile, float local_xmin, float local_xmax,
                                 float local_ymin, float local_ymax, float ps_lowercornerx,
                                 float ps_lowercornery, float ps_xwidth, float ps_ywidth,
                                 int use_vunek)
    : psfile__(psfile),
      rgb_(nullptr),
      local_xmin_(local_xmin),
      local_xmax_(local_xmax),
      local_ymin_(local_ymin),
      local_ymax_(local_ymax),
      ps_lowercornerx_(ps_lowercornerx),
      ps_lowercornery_(ps_lowercornery),
      ps_xwidth_(ps_xwidth),
      ps_ywidth_(ps_ywidth),
      maxcolor_(0),
      path_no_(0),
      use_vunek_(use_vunek) {
  // The graph's own colour table, indexed by pscolor and released with delete[] by the destructor.
  rgb_ = set_rgb(&maxcolor_);
}

vunek_output::ps_graph::~ps_graph() { delete[] rgb_; }

// Clamps val into the window: with 0 and 10, -2 gives 0, 12 gives 10 and a NaN gives 10.
float vunek_output::ps_graph::bound(float& min, float& val, float& max) {
  if (!(val < max))  // also when val is not a number
    return max;
  return val > min ? val : min;
}

// Inclusive at both ends; a NaN is never inside, so a point with one is not drawn.
bool vunek_output::ps_graph::contains(float& min, float& val, float& max) const {
  return min <= val && val <= max;
}

// Linear, in double: the full map's box starts at 150 and is 300 wide, so the middle of the window
// lands at 300. The window needs local_xmax_ different from local_xmin_.
float vunek_output::ps_graph::page_x(float x) const {
  return static_cast<float>(ps_lowercornerx_ + static_cast<double>(ps_xwidth_) *
                                                   (static_cast<double>(x) - local_xmin_) /
                                                   (static_cast<double>(local_xmax_) - local_xmin_));
}

// With the low map's box at 110, 150 high, and a window from 0 to 5, the value 2 lands at 110 +
// 150 * 0.4 = 170.
float vunek_output::ps_graph::page_y(float y) const {
  return static_cast<float>(ps_lowercornery_ + static_cast<double>(ps_ywidth_) *
                                                   (static_cast<double>(y) - local_ymin_) /
                                                   (static_cast<double>(local_ymax_) - local_ymin_));
}

// Appends to points without clearing them, scaled from the unit square to data units: with xmax
// 0.04 and ymax 20 the pair 0.5 0.25 becomes 0.02 and 5. False only when the file cannot be
// opened; a file without numbers gives true and no points.
bool vunek_output::ps_graph::read_points(const char* filename, std::vector<float>* points) const {
  std::ifstream file(filename);
  if (!file)
    return false;
  // The first token that is not a number ends the list; an incomplete last pair is dropped.
  float x = 0, y = 0;
  while (file >> x >> y) {
    points->push_back(x * vunek_model_input_data_xmax_);
    points->push_back(y * vunek_model_input_data_ymax_);
  }
  return true;
}

// Not clipped to the window, and the colour and width stay selected afterwards.
int vunek_output::ps_graph::draw_line(float x1, float y1, float x2, float y2, float lwidth) {
  pscolor(psfile__, rgb_, black);
  pslwidth(psfile__, lwidth);
  psline(psfile__, page_x(x1), page_y(y1), page_x(x2), page_y(y2));
  return 1;
}

int vunek_output::ps_graph::draw_frame(float lwidth, float tickstep_x, float tickstep_y) {
  pscolor(psfile__, rgb_, black);
  pslwidth(psfile__, lwidth);
  // The frame is drawn in page units on the box itself; only the ticks go through page_x and
  // page_y.
  const float x0 = ps_lowercornerx_, y0 = ps_lowercornery_;
  const float x1 = x0 + ps_xwidth_, y1 = y0 + ps_ywidth_;
  psline(psfile__, x0, y0, x1, y0);
  psline(psfile__, x1, y0, x1, y1);
  psline(psfile__, x1, y1, x0, y1);
  psline(psfile__, x0, y1, x0, y0);

  std::ostringstream label;
  label << std::setprecision(2);
  // The ticks follow a running single-precision sum, so its drift decides whether the
  // window's upper end gets a tick. A step too small to move the sum ends the loop.
  for (float v = local_xmin_; v <= local_xmax_;) {
    const float x = page_x(v);
    psline(psfile__, x, y0, x, y0 + tick_length);
    // The label starts 5 units left of its tick and 12 below the frame's bottom edge.
    pstext(psfile__, x - 5, y0 - 12, tick_label_size, tick_label(label, v).c_str());
    const float next = v + tickstep_x;
    if (!(next > v))
      break;
    v = next;
  }
  for (float v = local_ymin_; v <= local_ymax_;) {
    const float y = page_y(v);
    psline(psfile__, x0, y, x0 + tick_length, y);
    // The label starts 13 units left of the frame and 5 below its tick.
    pstext(psfile__, x0 - 13, y - 5, tick_label_size, tick_label(label, v).c_str());
    const float next = v + tickstep_y;
    if (!(next > v))
      break;
    v = next;
  }
  // Drawn after the ticks, inside its own gsave and grestore, so the frame's colour and width are
  // not the labels' concern.
  add_labels_dirty();
  return 1;
}

// A point outside the window is dropped, not moved, so the polyline joins its neighbours straight
// across the gap; the width goes to pspath rather than pslwidth.
int vunek_output::ps_graph::draw_path(const char* filename, float lwidth) {
  // Selected before the file is opened, so a missing curve still leaves the selection.
  pscolor(psfile__, rgb_, black);
  std::vector<float> read;
  if (!read_points(filename, &read))
    return 0;
  std::vector<float> page;
  for (std::size_t i = 0; i + 1 < read.size(); i += 2) {
    float x = read[i], y = read[i + 1];
    if (contains(local_xmin_, x, local_xmax_) && contains(local_ymin_, y, local_ymax_)) {
      page.push_back(page_x(x));
      page.push_back(page_y(y));
    }
  }
  // Called even when no point lies in the window, with a count of 0; path_no_ then advances with
  // every path drawn here or by draw_filledpath.
  pspath(psfile__, page.data(), static_cast<int>(page.size() / 2), lwidth, path_no_);
  ++path_no_;
  return 1;
}

int vunek_output::ps_graph::draw_filledpath(const char* filename, float r, float g, float b) {
  std::vector<float> points;
  if (!read_points(filename, &points))
    return 0;
  // Vertices outside the window move onto its border: the region is cut at the frame.
  for (std::size_t i = 0; i + 1 < points.size(); i += 2) {
    // Each coordinate is clamped on its own: with a window from 0 to 3 in y, the vertex (0.01, 7)
    // becomes (0.01, 3) before it is turned into page units.
    points[i] = page_x(bound(local_xmin_, points[i], local_xmax_));
    points[i + 1] = page_y(bound(local_ymin_, points[i + 1], local_ymax_));
  }
  psfilledpath(psfile__, points.data(), static_cast<int>(points.size() / 2), path_no_, r, g, b);
  ++path_no_;
  return 1;
}

Vunek_Error* vunek_output::ps_graph::draw_svm_classification(int predicted_class) {
  // A label outside 1 to 3 draws nothing; the caller owns and deletes the returned error either
  // way.
  if (predicted_class < 1 || predicted_class > class_count)
    return new Vunek_Error(vunek_text::label_not_recognized, 1);
  const int row = predicted_class - 1;
  const region_file* regions = use_vunek_ ? dna_regions[row] : rna_regions[row];
  const int region_count = use_vunek_ ? dna_region_count : rna_region_count;
  // A missing file leaves its region or curve out; the map goes on.
  for (int i = 0; i < region_count; ++i)
    draw_filledpath(vunek_installation::installed_path(regions[i].name).c_str(), regions[i].r,
                    regions[i].g, regions[i].b);
  // Curves, then the frame, go over the regions, so the ticks and border stay visible on the
  // darkest shade.
  for (const curve_file& curve : use_vunek_ ? dna_curves : rna_curves)
    draw_path(vunek_installation::installed_path(curve.name).c_str(), curve.lwidth);
  const double tickstep_y = (static_cast<double>(local_ymax_) - local_ymin_) / ticks_up;
  draw_frame(frame_lwidth, tickstep_across, static_cast<float>(tickstep_y));
  return new Vunek_Error(vunek_text::normal_termination, 0);
}

// Colour and width are selected even when the point falls outside the window, and the result is 1
// either way.
int vunek_output::ps_graph::draw_marker(float x, float y, float size, float lwidth) {
  pscolor(psfile__, rgb_, black);
  pslwidth(psfile__, lwidth);
  if (contains(local_xmin_, x, local_xmax_) && contains(local_ymin_, y, local_ymax_))
    psx(psfile__, page_x(x), page_y(y), size, lwidth);
  return 1;
}

int vunek_output::ps_graph::add_labels_dirty() {
  const float x0 = ps_lowercornerx_, y0 = ps_lowercornery_;
  // With the full map's box (150, 310, 300, 200) the horizontal label sits at (270, 282) and the
  // turned one at (132, 340).
  const float xlabel_xpos = x0 + 0.5f * ps_xwidth_ - 30;
  const float xlabel_ypos = y0 - 28;
  const float ylabel_xpos = x0 - 18;
  const float ylabel_ypos = y0 + 0.5f * ps_ywidth_ - 70;
  const float scale = 0.8f;
  // Every glyph size and offset below is shrunk by 0.8: the size 17.28 becomes 13.824.
  auto scaled = [scale](double base) { return scale * base; };

  // One over the cube root of V, glyph by glyph: Cmr10 and Cmmi10 come from the
  // interpreter, the radical from the document's own Cmex10.
  std::fprintf(psfile__, "gsave");
  // The procedure takes the label's position from the stack through translate, so it must be
  // defined before it is called with the x and y below.
  std::fprintf(psfile__, "/sqrt3 {\n");
  std::fprintf(psfile__, "translate\n");
  std::fprintf(psfile__, "/Cmr10 findfont\n");
  std::fprintf(psfile__, "%f scalefont\n", scaled(17.28));
  std::fprintf(psfile__, "setfont\n");
  std::fprintf(psfile__, "0.0 0.0 m\n");
  std::fprintf(psfile__, "/one glyphshow\n");
  std::fprintf(psfile__, "/Cmmi10 findfont\n");
  std::fprintf(psfile__, "%f scalefont\n", scaled(17.28));
  std::fprintf(psfile__, "setfont\n");
  std::fprintf(psfile__, "%f 0.0 m\n", scaled(8.632812));
  std::fprintf(psfile__, "/slash glyphshow\n");
  std::fprintf(psfile__, "/Cmr10 findfont\n");
  std::fprintf(psfile__, "%f scalefont\n", scaled(9.4672));
  std::fprintf(psfile__, "setfont\n");
  std::fprintf(psfile__, "%f %f m\n", scaled(17.265624), scaled(7.81875));
  std::fprintf(psfile__, "/three glyphshow\n");
  std::fprintf(psfile__, "/Cmex10 findfont\n");
  std::fprintf(psfile__, "%f scalefont\n", scaled(11.0195));
  std::fprintf(psfile__, "setfont\n");
  std::fprintf(psfile__, "%f %f  m\n", scaled(15.98789), scaled(12.59375));
  std::fprintf(psfile__, "/radicalbig glyphshow\n");
  // The bar of the radical: it runs from a scaled 27.0 to about 41.7, over the V that starts at
  // 29.16.
  std::fprintf(psfile__, "%f %f %f %f  rectfill\n", scaled(27.003515), scaled(11.87125),
               scaled(14.681053), scaled(1.08));
  std::fprintf(psfile__, "/Cmmi10 findfont\n");
  std::fprintf(psfile__, "%f scalefont\n", scaled(17.28));
  std::fprintf(psfile__, "setfont\n");
  std::fprintf(psfile__, "%f %f m\n", scaled(29.163515), scaled(0.32625));
  std::fprintf(psfile__, "/V glyphshow\n");
  std::fprintf(psfile__, "} bind def\n");
  std::fprintf(psfile__, "%f %f sqrt3\n", static_cast<double>(xlabel_xpos),
               static_cast<double>(xlabel_ypos));
  std::fprintf(psfile__, "stroke\n");
  // Undoes the translate inside sqrt3; without it every later drawing on the page would be shifted
  // by the label's position.
  std::fprintf(psfile__, "grestore\n");

  pscolor(psfile__, rgb_, black);
  // Turned text, starting 70 units below the middle of the box's left side and 18 units left of
  // it.
  psrottext(psfile__, ylabel_xpos, ylabel_ypos, 12, "The strongest average E");
  // The exponent of the final E: left of the turned baseline, above the label's end.
  psrottext(psfile__, ylabel_xpos - 6, ylabel_ypos + 116, 8, "2");
  return 1;
}
