// Times the steps of a full text run one by one, in process:
//   step_timing FILE.mtz        (WVUNEK names the installation)
// Prints one line per step, "step seconds", and last "directions N ms_per_direction X".
// The run's own console output is dropped.
#include <fcntl.h>   // for open
#include <malloc.h>  // for malloc_trim
#include <unistd.h>  // for dup, dup2, close

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "wvunek.h"  // for keep_freed_memory
#include "wvunek_aniso.h"
#include "wvunek_funcs.h"
#include "wvunek_mtz_reader.h"

namespace {

double seconds_of(const std::function<void()>& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Ends the timing with the step's message when it fails.
bool succeeded(Vunek_Error* result) {
  const bool ok = result->Number() == 0;
  if (!ok)
    std::fprintf(stderr, "%s\n", result->Message());
  delete result;
  return ok;
}

}  // namespace

// The statistics object's own test hook, which reaches the steps one by one.
class vunek_scores_test_access {
public:
  static bool time_steps(vunek_scores& scores, std::vector<std::pair<std::string, double>>& times) {
    bool ok = true;
    auto step = [&](const char* name, const std::function<Vunek_Error*()>& run) {
      if (ok)
        times.emplace_back(name, seconds_of([&] { ok = succeeded(run()); }));
    };
    step("E_values", [&] { return scores.calculate_Evalues(); });
    step("P1_copy", [&] { return scores.expand_to_P1(); });
    step("covering", [&] { return scores.read_icosahedral_covering_data(); });
    if (ok)
      times.emplace_back("discs", seconds_of([&] { scores.average_all_directions(); }));
    return ok;
  }
};

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s file.mtz\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  keep_freed_memory();
  const int console = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);

  std::vector<std::pair<std::string, double>> times;
  vunek_dataset dataset(1);
  clipper::HKL_info hkls;
  vunek_fsigf_data fsigf;
  mtz_read_outcome outcome{};
  times.emplace_back("read", seconds_of([&] {
    outcome = read_fsigf_in_child(file, {"FP", "SIGFP", "*/*/[FP SIGFP]"}, hkls, fsigf);
  }));
  if (outcome.status != mtz_read_status::read) {
    std::fprintf(stderr, "%s\n", outcome.reason.c_str());
    return 1;
  }
  malloc_trim(0);  // as the run does after its reading
  times.emplace_back("anisotropy", seconds_of([&] {
    clipper_anisotropy_correction(fsigf, dataset.get_shell_omit_invresolsq_min(),
                                  dataset.get_shell_omit_invresolsq_max());
  }));

  // the run's own objects, read again untimed
  if (!succeeded(dataset.read_mtzfile(file.c_str(), "FP", "SIGFP")))
    return 1;
  vunek_scores scores(&dataset);
  if (!vunek_scores_test_access::time_steps(scores, times))
    return 1;
  vunek_output output(&dataset);
  bool classified = false;
  times.emplace_back("classification",
                     seconds_of([&] { classified = succeeded(output.create_output("")); }));

  std::fflush(stdout);
  dup2(console, 1);
  close(console);
  for (const auto& t : times)
    std::printf("%s %.4f\n", t.first.c_str(), t.second);
  const std::size_t n = dataset.get_icodata().size();
  double discs = 0;
  for (const auto& t : times)
    if (t.first == "discs")
      discs = t.second;
  std::printf("directions %zu ms_per_direction %.4f\n", n, n ? 1000 * discs / n : 0.0);
  return classified ? 0 : 1;
}
