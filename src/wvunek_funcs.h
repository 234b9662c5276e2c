// The run's shared types: the step result, the covering direction, the dataset, the
// statistics object and the output object.
#ifndef WVUNEK_FUNCS_H
#define WVUNEK_FUNCS_H

#include <cstdio>  // for FILE
#include <memory>  // for unique_ptr
#include <new>     // for bad_alloc
#include <string>
#include <vector>

#include <clipper/clipper.h>  // for HKL_info, HKL_data, F_sigF, E_sigE

#include "wvunek_installation.h"  // for the installation's files, which every stage reads
#include "wvunek_report_file.h"   // for report_file, file_id

// The result of a step. A fixed message is a string literal: it is neither copied nor freed,
// so it outlives every object of the run. A message composed during the run, with the
// numbers that explain it, is the record's own copy.
class Vunek_Error {
 public:
  Vunek_Error(const char* message, int en) : error_number_(en), vunek_message_(message) {}
  Vunek_Error(const std::string& message, int en)
      : error_number_(en), vunek_message_(nullptr), composed_message_(message) {}
  const char* Message() const {
    return vunek_message_ ? vunek_message_ : composed_message_.c_str();
  }
  int Number() const { return error_number_; }

 private:
  int error_number_;
  const char* vunek_message_;
  std::string composed_message_;
};

// The step results, each a text the log shows as it stands.
namespace vunek_text {
constexpr const char* normal_termination = "Normal termination";
constexpr const char* no_phaser_gain = "Couldn't find LLG info if Phaser log-file.";
constexpr const char* cannot_find_input = "ERROR: Cannot find input file";
constexpr const char* missing_column = "ERROR: Missing column";
constexpr const char* anisotropy_failed = "ERROR: Problem with anisotropy correction.";
constexpr const char* evalues_failed = "ERROR: Calculation of E-values failed.";
constexpr const char* no_covering_file =
    "ERROR: Unable to open data_ico.dat file - check your installation!";
constexpr const char* covering_without_directions =
    "ERROR: The covering file data_ico.dat yields no direction of the asymmetric unit - check "
    "your installation!";
constexpr const char* no_svm_model = "ERROR: Unable to open a SVM model - check your installation! ";
constexpr const char* no_postscript_file = "ERROR: Unable to open postscript output file!";
constexpr const char* label_not_recognized = "SVM classification error: label not recognized.";
constexpr const char* no_training_ranges =
    "ERROR: Unable to read the training ranges of the SVM model (training_ranges.dat) - check "
    "your installation!";
constexpr const char* out_of_memory = "ERROR: Out of memory.";
constexpr const char* library_failure = "ERROR: The crystallographic library failed.";
}  // namespace vunek_text

// The opening of every log section: an empty line and the rule.
constexpr const char* vunek_section_rule =
    "\n ------------------------------------------------------------------------------\n";

// One direction of the covering; -3 in the last two fields means not computed yet.
struct delta_theta {
  double delta;              // elevation above the orthogonal x-y plane, radians
  double theta;              // azimuth from x towards y, radians
  double average_intensity;  // mean E^2 of the direction's disc
  double npoints;            // reflections averaged, a whole number
};

// Whether `call` returns rather than throws. A library's failure there is the data's or the
// installation's; exhausted memory is neither, and goes on up as what it is.
template <class Call> bool library_call_succeeds(Call&& call) {
  try {
    call();
    return true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return false;
  }
}

// Makes sure that `bytes` can be allocated now, for a library that does not check its own
// allocations (libccp4, libsvm): throws std::bad_alloc before the library is reached when
// they cannot.
void require_room(std::size_t bytes);

std::vector<std::string> split_into_words(const std::string& s, const std::string& delim,
                                          bool keep_empty);

typedef clipper::HKL_data<clipper::datatypes::F_sigF<float> > vunek_fsigf_data;
typedef clipper::HKL_data<clipper::datatypes::E_sigE<float> > vunek_esige_data;

class vunek_dataset {
 public:
  explicit vunek_dataset(int use_vunek);
  ~vunek_dataset();
  vunek_dataset(const vunek_dataset&) = delete;
  vunek_dataset& operator=(const vunek_dataset&) = delete;

  Vunek_Error* read_mtzfile(const char* hklin_fname, const char* FP_label, const char* SIGFP_label);
  void list_mtzfile_columns(const char* hklin_fname, std::vector<clipper::String>* column_labels);

  float get_oneovercrVol() const { return oneovercrtVol_; }
  void set_max_average(float mave, float mL) {
    max_average_ = mave;
    max_average_L_ = mL;
  }
  float get_max_average() const { return max_average_; }
  const char* get_program_mode() const { return program_mode_; }
  const char* get_nacid_name() const { return rna_or_dna_; }
  int use_vunek() const { return use_vunek_; }
  const char* get_hklin_fname() const { return hklin_fname_.c_str(); }
  float get_phaser_max_llg() const { return phaser_max_llg_; }
  float set_phaser_max_llg(float max_llg) {
    phaser_max_llg_ = max_llg;
    return 0;
  }
  float get_shell_omit_invresolsq_min() const { return shell_omit_invresolsq_min_; }
  float get_shell_omit_invresolsq_max() const { return shell_omit_invresolsq_max_; }
  vunek_fsigf_data& get_hkldata_fsigf() const { return *input_hkldata_fsigf_; }
  // The high-resolution limit of the reflections with data, in A, as the input summary gives
  // it; not a number without data.
  double get_data_resolution_limit() const;
  clipper::HKL_info& get_hkls() const { return *input_hkls_; }
  std::vector<delta_theta>& get_icodata() { return icodata_; }
  std::vector<float>& get_phaser_solutions() { return phaser_solutions_euler_angles_; }
  // The files read besides the MTZ file and the installation's, which the report may not
  // replace.
  void note_file_read(const file_id& file) { other_files_read_.push_back(file); }
  const std::vector<file_id>& get_other_files_read() const { return other_files_read_; }
  int set_svm_prob_estimates(const double* prob_estimates);
  std::vector<double> get_svm_prob_estimates() const { return prob_estimates_; }

 private:
  void print_input_summary() const;

  vunek_fsigf_data* input_hkldata_fsigf_;
  clipper::HKL_info* input_hkls_;
  std::vector<delta_theta> icodata_;
  std::string labin_;
  std::vector<double> prob_estimates_;
  float shell_omit_invresolsq_min_;
  float shell_omit_invresolsq_max_;
  const char* rna_or_dna_;
  const char* program_mode_;
  int use_vunek_;
  float oneovercrtVol_;
  float max_average_;
  float max_average_L_;
  std::string hklin_fname_;
  float phaser_max_llg_;
  std::vector<float> phaser_solutions_euler_angles_;
  std::vector<file_id> other_files_read_;
};

class disc_shell_lookup;

class vunek_scores {
 public:
  explicit vunek_scores(vunek_dataset* dataset);
  ~vunek_scores();
  vunek_scores(const vunek_scores&) = delete;
  vunek_scores& operator=(const vunek_scores&) = delete;

  Vunek_Error* calculate_all_averages();
  Vunek_Error* run_phaser(const char* hklin_fname, const char* FP_label, std::string phaser_root);

  // The console bar that follows the averaging loop.
  class progress_bar {
   public:
    explicit progress_bar(int width);
    ~progress_bar();
    progress_bar(const progress_bar&) = delete;
    progress_bar& operator=(const progress_bar&) = delete;
    int progress_bar_increase(double total_progress);

   private:
    int total_width;
    double chunk_size;
    int chunk_no;
  };

 private:
  bool contains(float& min, float& val, float& max) const;
  Vunek_Error* calculate_Evalues();
  Vunek_Error* expand_to_P1();
  Vunek_Error* read_icosahedral_covering_data();
  int calculate_single_average(double theta_given, double delta_given, double* average_intensity,
                               double* points_used);
  // The disc average of every direction of the covering, the console bar, and the strongest.
  void average_all_directions();
  // The E of a reflection of a disc, or not-a-number where the data hold no value for it,
  // found by a symmetry search.
  float disc_reflection_e(const clipper::HKL& hkl) const;

  float _shell_resolution;
  float _hwhm_R;
  float _hwhm_zs;
  Vunek_Error* local_error_;
  vunek_dataset* input_vunek_dataset;
  vunek_esige_data* hkldata_esige_originalspg;
  vunek_esige_data* hkldata_esige_p1;
  clipper::HKL_info* hkls_p1;
  // The lookup values of the discs' shell while the covering's loop runs; without it each
  // reflection of a disc is found by a symmetry search.
  std::unique_ptr<const disc_shell_lookup> disc_lookup_;

  friend class vunek_scores_test_access;
};

class vunek_output {
 public:
  explicit vunek_output(vunek_dataset* input);
  ~vunek_output();
  vunek_output(const vunek_output&) = delete;
  vunek_output& operator=(const vunek_output&) = delete;

  // Before the averages are computed: data that stop short of the resolution limit that the
  // mode's model was trained to cannot be judged.
  Vunek_Error* check_data_resolution() const;
  Vunek_Error* create_output(const char* psfilename);

  class ps_graph;
  class ps_projection;

  // The SVM features in index order, in the units the models were trained in, from the
  // inverse cube root of the cell volume, the strongest directional mean and, where Phaser
  // gave one, the gain. The training of the models scales its data sets by this too.
  static std::vector<double> model_features(float oneovercrVol, float max_average,
                                            const float* phaser_gain);

 private:
  Vunek_Error* play_with_svm_phaser_enhanced(FILE* psfile);
  float bound(float min, float val, float max) const;
  std::vector<std::string>* prepare_plain_english_output(int predict_label,
                                                         const double* prob_estimates,
                                                         const float improbable_cutoff);
  int draw_horizontal_bar(float pbty);
  Vunek_Error* open_new_postscript_file(const char* psfilename, int legend);
  Vunek_Error* close_postscript_file();
  // Whether a report at the name would replace a file that the run reads: the input data,
  // the keyword lines, Phaser's files, a file of the installation, or one that the name
  // reaches through a descriptor the run only reads.
  bool names_a_file_read(const char* psfilename) const;
  // The page's two parts drawn inside the classification: the plots after the prediction,
  // the verdict once it has been printed.
  Vunek_Error* draw_report_plots(int predicted_label);
  void write_verdict_on_page(const std::vector<std::string>& lines);
  // Frees the colour table and closes a report left open by a failed stage.
  void release_report();
  bool has_phaser_gain() const;
  const char* model_file() const;
  std::string model_path() const;
  // As the refusals of a verdict name the model: "VUNEK model", "VUNEK Phaser model".
  std::string model_name() const;
  // The SVM features in index order, in the units the models were trained in.
  std::vector<double> scaled_features() const;

  vunek_dataset* vunek_dataset_input_;
  Vunek_Error* local_error_;
  FILE* psfile_;
  float* rgb_;
  int maxcolor_;
  report_file report_;  // the page, made in memory, and its way to the file
  std::string psfilename_;  // the report's name, as given
  std::string plain_english_output_one_string_;

  static const float vunek_model_input_data_xmax_;
  static const float vunek_model_input_data_ymax_;
  static const float phaser_model_input_data_xmax_;
  static const float phaser_model_input_data_ymax_;
  static const float phaser_model_input_data_yshift_;

  friend class vunek_output_test_access;
};

// One classification map: the probability regions of the predicted class and the two
// curves of the installation's files, the frame with ticks and axis labels, and the
// data point. Draws into the output object's stream, which it never closes.
class vunek_output::ps_graph {
 public:
  ps_graph(FILE* psfile, float local_xmin, float local_xmax, float local_ymin, float local_ymax,
           float ps_lowercornerx, float ps_lowercornery, float ps_xwidth, float ps_ywidth,
           int use_vunek);
  ~ps_graph();
  ps_graph(const ps_graph&) = delete;
  ps_graph& operator=(const ps_graph&) = delete;

  // Coordinates in data units; sizes and widths in points.
  int draw_line(float x1, float y1, float x2, float y2, float lwidth);
  int draw_frame(float lwidth, float tickstep_x, float tickstep_y);
  // 0 when the file cannot be opened.
  int draw_path(const char* filename, float lwidth);
  int draw_filledpath(const char* filename, float r, float g, float b);
  Vunek_Error* draw_svm_classification(int predicted_class);
  int draw_marker(float x, float y, float size, float lwidth);
  int add_labels_dirty();

 private:
  float bound(float& min, float& val, float& max);
  bool contains(float& min, float& val, float& max) const;
  float page_x(float x) const;
  float page_y(float y) const;
  // The file's complete x y pairs, scaled from the models' units to data units.
  bool read_points(const char* filename, std::vector<float>* points) const;

  FILE* psfile__;
  float* rgb_;
  float local_xmin_, local_xmax_;
  float local_ymin_, local_ymax_;
  float ps_lowercornerx_, ps_lowercornery_;
  float ps_xwidth_, ps_ywidth_;
  int maxcolor_;
  int path_no_;
  int use_vunek_;
};

// The hemisphere of directions as a disc in an equal-area projection, with contours of the
// directional averages spread over the space group's symmetry and Friedel mates, and the
// Phaser rotation solutions.
class vunek_output::ps_projection {
 public:
  // The lower-left corner and the side of the square page box, in points.
  ps_projection(FILE* psfile, double x, double y, double width);
  ~ps_projection();
  ps_projection(const ps_projection&) = delete;
  ps_projection& operator=(const ps_projection&) = delete;

  int draw_projection(vunek_dataset* input_vunek_dataset, int n_contour_levels);
  // Three Euler angles per solution, radians: azimuth, polar angle, unused.
  int mark_phaser_solutions(std::vector<float>* euler_angles, float size, float lwidth);

 private:
  float bound(float min, float val, float max);
  int cartesian_to_spherical(double x, double y, double z, double* theta, double* delta,
                             double* r);
  // Spreads val over the four grid nodes around (x, y), each weighted by its distance.
  int redistribute_values(int data_size, std::vector<float>* xydata,
                          std::vector<float>* xyfactors, float x, float y, float val);
  // The weighted sums and weights of the averaged directions, all their symmetry mates and
  // Friedel mates on the upper hemisphere included, on the 50 by 50 grid.
  void accumulate_directions(vunek_dataset* input_vunek_dataset, std::vector<float>* sums,
                             std::vector<float>* weights);
  // Traces one level on the data_size by data_size nodes and strokes its polylines;
  // 0 after the tracer broke its contract.
  int contour_tracer(FILE* psfile, double* x_data, double* y_data, double* z_data,
                     float data_size, float level);

  FILE* psfile__;
  float* rgb_;
  float ps_lowercornerx_, ps_lowercornery_;
  float ps_width_;
  int maxcolor_;
  int path_no_;

  friend class ps_projection_test_access;
};

#endif
