// Writes simulated MTZ files of one structure: for every resolution limit given, a number of
// data sets that differ in their noise.
//   wvunek_simulate_amplitudes COORDS OUT_PREFIX SEED VARIANTS DMIN [DMIN...]
// Output: OUT_PREFIX_dDMIN_vK.mtz, one line per file on standard output.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "amplitude_simulation.h"

namespace {

// The spread of data quality over the variants of one entry.
wvunek_training::measurement_options draw_measurement(double dmin,
                                                      wvunek_training::noise_source& noise) {
  wvunek_training::measurement_options options;
  options.dmin = dmin;
  options.signal_at_edge = 1.5 + 2.0 * noise.uniform();
  options.proportional_error = 0.02 + 0.04 * noise.uniform();
  options.missing_fraction = 0.05 * noise.uniform();
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s COORDS OUT_PREFIX SEED VARIANTS DMIN [DMIN...]\n", argv[0]);
    return 2;
  }
  try {
    const std::string coords = argv[1], prefix = argv[2];
    wvunek_training::noise_source noise(std::strtoull(argv[3], nullptr, 10));
    const int variants = std::atoi(argv[4]);
    std::vector<double> limits;
    for (int i = 5; i < argc; ++i) limits.push_back(std::atof(argv[i]));
    const double finest = *std::min_element(limits.begin(), limits.end());

    wvunek_training::crystal_model model = wvunek_training::read_crystal_model(coords);
    clipper::HKL_info hkls(model.spacegroup, model.cell, clipper::Resolution(finest), true);
    clipper::HKL_data<clipper::datatypes::F_phi<float> > fcalc(hkls);
    wvunek_training::calculate_amplitudes(model, fcalc);
    for (double dmin : limits) {
      for (int k = 0; k < variants; ++k) {
        char name[64];
        std::snprintf(name, sizeof name, "_d%.2f_v%d.mtz", dmin, k);
        wvunek_training::write_measured_mtz(fcalc, draw_measurement(dmin, noise), noise,
                                            prefix + name);
        std::printf("%s%s\n", prefix.c_str(), name);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  } catch (const clipper::Message_fatal&) {
    std::fprintf(stderr, "%s: the crystallographic library failed\n", argv[1]);
    return 1;
  }
  return 0;
}
