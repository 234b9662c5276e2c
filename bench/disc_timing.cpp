// Times the disc averaging alone, in process: disc_timing FILE.mtz (WVUNEK names the
// installation whose covering is used). Prints the number of directions and the mean time
// per direction in milliseconds.
#include <chrono>
#include <cstdio>

#include "wvunek_funcs.h"

// The statistics object's own test hook, which reaches the steps one by one.
class vunek_scores_test_access {
public:
  static int run(vunek_scores& scores, vunek_dataset& dataset) {
    for (Vunek_Error* step : {scores.calculate_Evalues(), scores.expand_to_P1(),
                              scores.read_icosahedral_covering_data()}) {
      const bool failed = step->Number() != 0;
      if (failed)
        std::fprintf(stderr, "%s\n", step->Message());
      delete step;
      if (failed)
        return 1;
    }
    const std::vector<delta_theta>& directions = dataset.get_icodata();
    const auto start = std::chrono::steady_clock::now();
    double sum = 0;  // keeps the averages from being optimised away
    for (const delta_theta& d : directions) {
      double mean = 0, count = 0;
      scores.calculate_single_average(d.theta, d.delta, &mean, &count);
      sum += mean;
    }
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - start;
    const std::size_t n = directions.size();
    std::printf("%zu %.4f %.6f\n", n, n ? elapsed.count() / n : 0.0, sum);
    return 0;
  }
};

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s file.mtz\n", argv[0]);
    return 2;
  }
  vunek_dataset dataset(1);
  Vunek_Error* read = dataset.read_mtzfile(argv[1], "FP", "SIGFP");
  const bool failed = read->Number() != 0;
  delete read;
  if (failed)
    return 1;
  vunek_scores scores(&dataset);
  return vunek_scores_test_access::run(scores, dataset);
}
