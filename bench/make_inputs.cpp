// Writes one benchmark input: make_inputs OUT.mtz SPACEGROUP A B C ALPHA BETA GAMMA RESOLUTION
// Wilson-distributed amplitudes with a mild anisotropic fall-off, from a fixed seed, so that
// every run of the benchmark reads the same data and the anisotropy fits have work to do.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "mtz_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 10) {
    std::fprintf(stderr, "usage: %s out.mtz spacegroup a b c alpha beta gamma resolution\n",
                 argv[0]);
    return 2;
  }
  mtz_fixture fixture;
  fixture.spacegroup = argv[2];
  fixture.cell = clipper::Cell_descr(std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5]),
                                     std::atof(argv[6]), std::atof(argv[7]), std::atof(argv[8]));
  fixture.resolution = std::atof(argv[9]);
  const clipper::Cell cell(fixture.cell);
  std::mt19937 engine(20261215);
  const amplitude_fn amplitude = [&](const clipper::HKL& hkl, double invresolsq, float& f,
                                     float& sigf) {
    const clipper::Coord_reci_orth s = hkl.coord_reci_orth(cell);
    const double b_iso = 20.0, b_extra_z = 15.0;  // A^2
    const double mean = 1000.0 * std::exp(-0.5 * (b_iso * invresolsq + b_extra_z * s.zs() * s.zs()));
    std::exponential_distribution<double> intensity(1.0);
    f = static_cast<float>(std::sqrt(mean * intensity(engine)));
    sigf = f / 20.0f + 0.01f;
    return true;
  };
  write_mtz(argv[1], fixture, amplitude);
  return 0;
}
