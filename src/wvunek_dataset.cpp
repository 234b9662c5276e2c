// The run dataset and the MTZ input step.
#include <cmath>   // for pow, sqrt
#include <cstdio>  // for fprintf, printf

#include <clipper/clipper-ccp4.h>  // for CCP4MTZfile

#include "wvunek_aniso.h"
#include "wvunek_funcs.h"
#include "wvunek_mtz_reader.h"

namespace {

// The shells of base-pair stacking that the scale fits leave out, in 1/d^2 (A^-2).
constexpr float dna_shell_invresolsq_min = 0.08505f;
// The constructor picks the DNA pair or the RNA pair of these bounds by the mode, and the
// anisotropy correction leaves out reflections between them.
constexpr float dna_shell_invresolsq_max = 0.088f;
constexpr float rna_shell_invresolsq_min = 0.09018f;
constexpr float rna_shell_invresolsq_max = 0.09351f;

// Any status not listed here, read included, gives the missing-input text. So a new failure status
// shows as a missing file until it gets a case of its own.
const char* step_message(mtz_read_status status) {
  switch (status) {
    case mtz_read_status::missing_column:
      return vunek_text::missing_column;
    case mtz_read_status::library_failure:
      return vunek_text::library_failure;
    case mtz_read_status::out_of_memory:
      return vunek_text::out_of_memory;
    default:
      return vunek_text::cannot_find_input;
  }
}

}  // namespace

// A non-zero use_vunek selects VUNEK mode with DNA, and zero selects WUNEK with RNA. The Phaser
// gain stays not-a-number until set_phaser_max_llg is called.
vunek_dataset::vunek_dataset(int use_vunek)
    : input_hkldata_fsigf_(nullptr),
      input_hkls_(nullptr),
      use_vunek_(use_vunek),
      oneovercrtVol_(0),
      max_average_(-3),
      max_average_L_(0),
      phaser_max_llg_(static_cast<float>(clipper::Util::nan())) {
  // The dataset owns both objects and the destructor frees them. Copying is deleted, so the frees
  // happen once.
  input_hkls_ = new clipper::HKL_info();
  input_hkldata_fsigf_ = new vunek_fsigf_data();
  const bool dna = use_vunek != 0;
  program_mode_ = dna ? "VUNEK" : "WUNEK";
  rna_or_dna_ = dna ? "DNA" : "RNA";
  shell_omit_invresolsq_min_ = dna ? dna_shell_invresolsq_min : rna_shell_invresolsq_min;
  shell_omit_invresolsq_max_ = dna ? dna_shell_invresolsq_max : rna_shell_invresolsq_max;
}

vunek_dataset::~vunek_dataset() {
  delete input_hkldata_fsigf_;
  delete input_hkls_;
}

double vunek_dataset::get_data_resolution_limit() const {
  if (input_hkldata_fsigf_->is_null())
    return clipper::Util::nan();
  // The largest 1/d^2 is the smallest spacing. For example, a maximum of 0.25 A^-2 gives sqrt(4) =
  // 2 A.
  return std::sqrt(1.0 / input_hkldata_fsigf_->invresolsq_range().max());
}

// Exactly three probabilities are copied, so the caller's array must hold at least three. The
// result is always 1.
int vunek_dataset::set_svm_prob_estimates(const double* prob_estimates) {
  prob_estimates_.resize(3, 0.0);
  for (int i = 0; i < 3; ++i)
    prob_estimates_[i] = prob_estimates[i];
  return 1;
}

Vunek_Error* vunek_dataset::read_mtzfile(const char* hklin_fname, const char* FP_label,
                                         const char* SIGFP_label) {
  hklin_fname_ = hklin_fname;
  labin_ = std::string("*/*/[") + FP_label + " " + SIGFP_label + "]";
  const mtz_read_outcome outcome = read_fsigf_in_child(
      hklin_fname_, {FP_label, SIGFP_label, labin_}, *input_hkls_, *input_hkldata_fsigf_);
  // The child's own reason goes to standard error. The step result carries only the fixed message
  // with number 1.
  if (outcome.status != mtz_read_status::read) {
    std::fprintf(stderr, "wvunek: %s\n", outcome.reason.c_str());
    return new Vunek_Error(step_message(outcome.status), 1);
  }
  // A library exception here becomes the anisotropy error, while std::bad_alloc passes on to the
  // caller.
  if (!library_call_succeeds([&] {
        clipper_anisotropy_correction(*input_hkldata_fsigf_, shell_omit_invresolsq_min_,
                                      shell_omit_invresolsq_max_);
      }))
    return new Vunek_Error(vunek_text::anisotropy_failed, 1);
  // This runs only after a successful read has set the cell. For example, a volume of 1,000,000
  // A^3 gives 0.01.
  oneovercrtVol_ = static_cast<float>(std::pow(input_hkls_->cell().volume(), -0.3333333333333333));
  print_input_summary();
  // Every path returns a freshly allocated record, and number 0 marks success.
  return new Vunek_Error(vunek_text::normal_termination, 0);
}

void vunek_dataset::print_input_summary() const {
  const clipper::Cell& cell = input_hkls_->cell();
  const clipper::Range<clipper::ftype> range = input_hkldata_fsigf_->invresolsq_range();
  std::printf("%s  %s Input data\n\n", vunek_section_rule, program_mode_);
  std::printf("    Input mtz file name: %s\n", hklin_fname_.c_str());
  std::printf("    Column name:  %s\n", labin_.c_str());
  std::printf("    Space-group name: %10s\n", input_hkls_->spacegroup().symbol_hm().c_str());
  std::printf("    Unit cell: %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f\n", cell.a(), cell.b(), cell.c(),
              cell.alpha_deg(), cell.beta_deg(), cell.gamma_deg());
  // The high-resolution limit comes from the maximum 1/d^2 and is printed first, then the
  // low-resolution limit.
  std::printf("    Resolution range: %7.2f %7.2f\n", std::sqrt(1.0 / range.max()),
              std::sqrt(1.0 / range.min()));
}

void vunek_dataset::list_mtzfile_columns(const char* hklin_fname,
                                         std::vector<clipper::String>* column_labels) {
  // The column list is read in this process through Clipper's own MTZ reader, not through the
  // child read.
  clipper::CCP4MTZfile mtzfile;
  mtzfile.open_read(clipper::String(hklin_fname));
  *column_labels = mtzfile.column_labels();
  mtzfile.close_read();
}
