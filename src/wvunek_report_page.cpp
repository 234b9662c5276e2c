// The one-page EPS report: opening with title, run time and legend, the plots drawn inside
// the classification, the verdict lines, and the closing.
#include <sys/stat.h>  // for stat, lstat, fchmod, umask
#include <unistd.h>    // for readlink, access, close, unlink

#include <algorithm>  // for any_of
#include <cerrno>     // for errno, ENOENT
#include <climits>    // for PATH_MAX
#include <cstdio>     // for fclose, rename, remove
#include <cstdlib>    // for mkstemp
#include <ctime>      // for time, ctime
#include <string>
#include <vector>

#include "pslib.h"
#include "wvunek_funcs.h"
#include "wvunek_mtz_reader.h"  // for mtz_path_read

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

// A longer chain of symbolic links is taken for a loop, as the system takes one.
constexpr int max_links_followed = 40;
// mkstemp's pattern, behind the report's own name.
constexpr const char* temporary_suffix = ".XXXXXX";
// What a newly created file gets, less the process's mask.
constexpr mode_t new_file_permissions = 0666;

// Whether the two paths name one existing file, through links or different spellings.
bool same_file(const std::string& a, const std::string& b) {
  struct stat first = {}, second = {};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Every file of the installation that a run of either mode may read.
std::vector<std::string> installation_files() {
  using namespace vunek_installation;
  std::vector<std::string> names{training_ranges, covering, search_model};
  for (const char* model : models)
    names.push_back(std::string(data_directory) + model);
  const std::vector<std::string> plot_files = vunek_output::ps_graph::installation_files();
  names.insert(names.end(), plot_files.begin(), plot_files.end());
  for (std::string& name : names)
    name = installed_path(name);
  return names;
}

// The directory part of a path with its final "/"; empty for a bare name.
std::string directory_part(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file that the name stands for through symbolic links, which may not exist yet; empty
// when the links cannot be followed to their end.
std::string link_target(std::string name) {
  for (int i = 0; i < max_links_followed; ++i) {
    struct stat link = {};
    if (lstat(name.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
      return name;
    char target[PATH_MAX];
    const ssize_t length = readlink(name.c_str(), target, sizeof target);
    if (length <= 0 || length == static_cast<ssize_t>(sizeof target))
      return "";
    // A relative link is read from the link's own directory.
    name = target[0] == '/' ? std::string(target, length)
                            : directory_part(name) + std::string(target, length);
  }
  return "";
}

// Whether a whole report may be renamed over the file: a regular file that may be written,
// or a name still free. A device or a FIFO is written to, as a rename would put a plain file
// in its place; so is a file that may not be written, which the rename would replace all
// the same, so that its opening fails as before.
bool replaceable(const std::string& file) {
  struct stat status = {};
  if (stat(file.c_str(), &status) == 0)
    return S_ISREG(status.st_mode) && access(file.c_str(), W_OK) == 0;
  return errno == ENOENT;
}

mode_t process_umask() {
  // The mask is read by setting it.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// A new empty file in the target's directory, named after it, with the permissions of a
// newly created file where mkstemp makes a private one; empty when none can be made there.
std::string temporary_beside(const std::string& target) {
  std::string name = target + temporary_suffix;
  const int fd = mkstemp(name.data());
  if (fd < 0)
    return "";
  const bool permitted = fchmod(fd, new_file_permissions & ~process_umask()) == 0;
  close(fd);
  if (permitted)
    return name;
  unlink(name.c_str());
  return "";
}

// The text behind the last "/": the whole name without one, nothing after a final "/".
std::string last_path_component(const std::string& name) {
  const std::vector<std::string> pieces = split_into_words(name, "/", true);
  return pieces.empty() ? std::string() : pieces.back();
}

}  // namespace

bool vunek_output::names_a_file_read(const char* psfilename) const {
  std::vector<std::string> read = installation_files();
  read.push_back(mtz_path_read(vunek_dataset_input_->get_hklin_fname()));
  return std::any_of(read.begin(), read.end(),
                     [psfilename](const std::string& file) { return same_file(psfilename, file); });
}

void vunek_output::choose_report_destination(const char* psfilename) {
  const std::string target = link_target(psfilename);
  // The temporary lies beside the file that it replaces, so that the rename stays within
  // one file system and the link, where the name is one, stays a link.
  report_temporary_ = !target.empty() && replaceable(target) ? temporary_beside(target) : "";
  report_target_ = report_temporary_.empty() ? psfilename : target;
}

bool vunek_output::put_report_in_place() {
  if (report_temporary_.empty())
    return true;
  if (std::rename(report_temporary_.c_str(), report_target_.c_str()) != 0)
    return false;
  report_temporary_.clear();
  return true;
}

void vunek_output::remove_report_temporary() {
  if (!report_temporary_.empty())
    std::remove(report_temporary_.c_str());
  report_temporary_.clear();
}

Vunek_Error* vunek_output::open_new_postscript_file(const char* psfilename, int legend) {
  // The report replaces its file: neither the input data nor the installation's files,
  // which later runs read, may be that file.
  if (names_a_file_read(psfilename))
    return new Vunek_Error(report_is_input, 1);
  choose_report_destination(psfilename);
  delete[] rgb_;
  rgb_ = set_rgb(&maxcolor_);
  // psopen opens by name: the temporary is opened anew, keeping its permissions.
  const std::string& written = report_temporary_.empty() ? report_target_ : report_temporary_;
  psfile_ = psopen(written.c_str(), page_left, page_right, page_bottom, page_top, &maxcolor_,
                   rgb_, 1, white, 1, 1, 1);
  if (!psfile_) {
    remove_report_temporary();
    return new Vunek_Error(vunek_text::no_postscript_file, 1);
  }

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
  // An incomplete report never takes the place of the file at its name.
  if (!complete || !put_report_in_place()) {
    remove_report_temporary();
    return new Vunek_Error(report_not_written, 1);
  }
  return new Vunek_Error(vunek_text::normal_termination, 0);
}

void vunek_output::release_report() {
  // A stage that failed after the opening leaves the page unfinished: a temporary goes, and
  // the file at the name stays as it was; a report written to its name is closed as it is.
  if (psfile_)
    std::fclose(psfile_);
  psfile_ = nullptr;
  remove_report_temporary();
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
