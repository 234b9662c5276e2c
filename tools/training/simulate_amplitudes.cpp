// Writes simulated MTZ files of one deposited structure: for every resolution limit given,
// a number of data sets that differ in their noise.
//   wvunek_simulate_amplitudes COORDS OUT_PREFIX SEED VARIANTS DMIN [DMIN...]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "amplitude_simulation.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s COORDS OUT_PREFIX SEED VARIANTS DMIN [DMIN...]\n", argv[0]);
    return 2;
  }
  try {
    wvunek_training::noise_source noise(std::strtoull(argv[3], nullptr, 10));
    std::vector<double> limits;
    for (int i = 5; i < argc; ++i) limits.push_back(std::atof(argv[i]));
    wvunek_training::write_data_sets(wvunek_training::read_crystal_model(argv[1]), limits,
                                     std::atoi(argv[4]), noise, argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  } catch (const clipper::Message_fatal&) {
    std::fprintf(stderr, "%s: the crystallographic library failed\n", argv[1]);
    return 1;
  }
  return 0;
}
