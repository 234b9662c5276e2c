// The one-page EPS report: opening with title, run time and legend, the plots drawn inside
// the classification, the verdict lines, and the closing.
#include <sys/stat.h>  // for stat, S_ISREG

#include <algorithm>  // for find
#include <cstdio>     // for fclose, fprintf
#include <cstring>    // for strerror
#include <ctime>      // for time, ctime
#include <filesystem>
#include <string>
#include <system_error>  // for error_code
#include <vector>

#include "pslib.h"
#include "wvunek_funcs.h"
#include "wvunek_mtz_reader.h"  // for mtz_path_read

namespace fs = std::filesystem;

namespace {

// The page box, in the order psopen and psclose take it: left, right, bottom, top.
constexpr int page_left = 50, page_right = 530, page_bottom = 50, page_top = 780;
constexpr int white = 1;

constexpr float title_x = 105, title_y = 760, title_size = 20;
constexpr float time_x = 200, time_y = 745, time_size = 10;
constexpr float legend_x = 80, legend_upper_y = 65, legend_lower_y = 55, legend_size = 9;
constexpr float verdict_x = 70, verdict_first_y = 670, verdict_spacing = 12, verdict_size = 10;

struct map_box {
  float x, y, width, height;
};
const map_box full_map = {150, 310, 300, 200};
const map_box low_map = {150, 110, 300, 150};
// The low map's window reaches from 0 to the strongest mean plus 1, within these.
constexpr float low_map_top_min = 3, low_map_top_max = 10;

constexpr double projection_x = 300, projection_y = 530;
constexpr double phaser_projection_x = 200, phaser_projection_y = 350;
constexpr double projection_width = 200;
constexpr int contour_levels = 10;

constexpr float marker_size = 5, marker_lwidth = 1.5f;

const char* const dna_legend[2] = {
    "Colorcodes: complexes (red), proteins (green), DNA only (blue). Background color levels, "
    "from light to dark, corresponds",
    "to a classification probability above 80%, 90% and 95% respectively. Your dataset is "
    "marked with \"X\"."};
const char* const rna_legend[2] = {
    "Colorcodes: complexes (red), proteins (green), RNA only (blue). Background color levels, "
    "from light to dark, corresponds",
    "to a classification probability above 50% and 80% respectively. Your dataset is marked "
    "with \"X\"."};
const char* const phaser_legend =
    "Top ten Phaser rotation function solutions are marked on a projection with \"X\".";

constexpr const char* report_is_input =
    "ERROR: The postscript output file is the input file - it would be overwritten!";
constexpr const char* report_not_written = "ERROR: Unable to write postscript output file!";

// Adds the regular files below `directory`, by identity; none where it cannot be read.
void add_files_below(const std::string& directory, std::vector<file_id>& files) {
  std::error_code error;
  const fs::recursive_directory_iterator end;
  for (fs::recursive_directory_iterator entry(directory, error); !error && entry != end;
       entry.increment(error)) {
    struct stat status = {};
    if (stat(entry->path().c_str(), &status) == 0 && S_ISREG(status.st_mode))
      files.push_back({status.st_dev, status.st_ino});
  }
}

// Every file below the installation's data and fonts directories: later runs read them, and
// the viewing of every report reads the Fontmap.
std::vector<file_id> installation_files() {
  std::vector<file_id> files;
  for (const char* directory :
       {vunek_installation::data_directory, vunek_installation::fonts_directory})
    add_files_below(vunek_installation::installed_path(directory), files);
  return files;
}

// Says on standard error why the report could not be opened or written.
void say_why(const char* failure, const char* psfilename, int error) {
  std::fprintf(stderr, "wvunek: cannot %s the report %s: %s\n", failure, psfilename,
               std::strerror(error));
}

// The text behind the last "/": the whole name without one, nothing after a final "/".
std::string last_path_component(const std::string& name) {
  const std::vector<std::string> pieces = split_into_words(name, "/", true);
  return pieces.empty() ? std::string() : pieces.back();
}

}  // namespace

bool vunek_output::names_a_file_read(const char* psfilename) const {
  file_id report = {};
  if (!file_id_of(psfilename, report))
    return false;
  if (names_a_file_the_run_only_reads(psfilename))
    return true;
  std::vector<file_id> read = vunek_dataset_input_->get_other_files_read();
  const std::vector<file_id> installation = installation_files();
  read.insert(read.end(), installation.begin(), installation.end());
  file_id input = {};
  if (file_id_of(mtz_path_read(vunek_dataset_input_->get_hklin_fname()), input))
    read.push_back(input);
  return std::find(read.begin(), read.end(), report) != read.end();
}

Vunek_Error* vunek_output::open_new_postscript_file(const char* psfilename, int legend) {
  // The report replaces its file: neither a file that the run has read nor one of the
  // installation's, which later runs read, may be that file.
  if (names_a_file_read(psfilename))
    return new Vunek_Error(report_is_input, 1);
  if (!report_.choose(psfilename) || !(psfile_ = report_.page_stream())) {
    say_why("open", psfilename, report_.error());
    return new Vunek_Error(vunek_text::no_postscript_file, 1);
  }
  psfilename_ = psfilename;
  delete[] rgb_;
  rgb_ = set_rgb(&maxcolor_);
  psstart(psfile_, page_left, page_right, page_bottom, page_top, &maxcolor_, rgb_, 1, white, 1,
          1, 1);

  const std::time_t now = std::time(nullptr);
  const vunek_dataset& dataset = *vunek_dataset_input_;
  const std::string title = std::string(dataset.use_vunek() ? "VUNEK" : "WUNEK") +
                            " output (HKLIN: " + last_path_component(dataset.get_hklin_fname()) +
                            ")";
  pstext(psfile_, title_x, title_y, title_size, title.c_str());
  // ctime's text ends with a newline, which stays in the string.
  const char* local_time = std::ctime(&now);
  const std::string run_time = std::string("Run time: ") + (local_time ? local_time : "");
  pstext(psfile_, time_x, time_y, time_size, run_time.c_str());

  if (legend) {
    const char* const* lines = dataset.use_vunek() ? dna_legend : rna_legend;
    pstext(psfile_, legend_x, legend_upper_y, legend_size, lines[0]);
    pstext(psfile_, legend_x, legend_lower_y, legend_size, lines[1]);
  } else {
    pstext(psfile_, legend_x, legend_lower_y, legend_size, phaser_legend);
  }
  return new Vunek_Error(vunek_text::normal_termination, 0);
}

Vunek_Error* vunek_output::close_postscript_file() {
  const bool complete = psclose(psfile_, page_left, page_right, page_bottom, page_top) == 1;
  psfile_ = nullptr;
  if (!complete)
    report_.page_failed();
  if (!complete || !report_.deliver()) {
    say_why("write", psfilename_.c_str(), report_.error());
    return new Vunek_Error(report_not_written, 1);
  }
  return new Vunek_Error(vunek_text::normal_termination, 0);
}

void vunek_output::release_report() {
  // A stage that failed after the opening leaves the page unfinished, in memory: the file
  // at the name stays as it was.
  if (psfile_)
    std::fclose(psfile_);
  psfile_ = nullptr;
  delete[] rgb_;
  rgb_ = nullptr;
}

Vunek_Error* vunek_output::draw_report_plots(int predicted_label) {
  vunek_dataset& dataset = *vunek_dataset_input_;
  if (has_phaser_gain()) {
    ps_projection projection(psfile_, phaser_projection_x, phaser_projection_y,
                             projection_width);
    projection.draw_projection(&dataset, contour_levels);
    projection.mark_phaser_solutions(&dataset.get_phaser_solutions(), marker_size,
                                     marker_lwidth);
    return new Vunek_Error(vunek_text::normal_termination, 0);
  }

  // The maps show the models' unit square in data units.
  const float x_max = vunek_model_input_data_xmax_;
  const float full_top = vunek_model_input_data_ymax_;
  const float low_top = bound(low_map_top_min, dataset.get_max_average() + 1, low_map_top_max);
  const struct {
    float top;
    map_box box;
  } maps[2] = {{full_top, full_map}, {low_top, low_map}};
  for (const auto& m : maps) {
    ps_graph map(psfile_, 0, x_max, 0, m.top, m.box.x, m.box.y, m.box.width, m.box.height,
                 dataset.use_vunek());
    Vunek_Error* drawn = map.draw_svm_classification(predicted_label);
    if (drawn->Number() != 0)
      return drawn;
    delete drawn;
    map.draw_marker(dataset.get_oneovercrVol(), dataset.get_max_average(), marker_size,
                    marker_lwidth);
  }
  ps_projection projection(psfile_, projection_x, projection_y, projection_width);
  projection.draw_projection(&dataset, contour_levels);
  return new Vunek_Error(vunek_text::normal_termination, 0);
}

void vunek_output::write_verdict_on_page(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    pstext(psfile_, verdict_x, verdict_first_y - verdict_spacing * i, verdict_size,
           lines[i].c_str());
}
