// The floor of the benchmark: what any run must do at least, reading the MTZ file through
// Clipper and normalising the amplitudes to E values with a spline scale, nothing else.
// floor FILE.mtz F_LABEL SIGF_LABEL
#include <cmath>
#include <cstdio>
#include <vector>

#include <clipper/clipper-ccp4.h>
#include <clipper/clipper.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s file.mtz F SIGF\n", argv[0]);
    return 2;
  }
  typedef clipper::datatypes::E_sigE<float> esige;
  clipper::CCP4MTZfile mtz;
  clipper::HKL_info hkls;
  clipper::HKL_data<clipper::datatypes::F_sigF<float> > fsigf;
  mtz.open_read(argv[1]);
  mtz.import_hkl_info(hkls, true);
  fsigf.init(hkls, hkls.cell());
  mtz.import_hkl_data(fsigf, clipper::String("*/*/[") + argv[2] + " " + argv[3] + "]");
  mtz.close_read();

  clipper::HKL_data<esige> e(hkls);
  e.compute(fsigf, clipper::datatypes::Compute_EsigE_from_FsigF<float>());
  const clipper::BasisFn_spline basis(e, 12, 2.0);
  const clipper::TargetFn_scaleEsq<esige> target(e);
  const clipper::ResolutionFn scale(hkls, basis, target, std::vector<double>(12, 1.0), 0.0, false);
  double sum = 0;
  int n = 0;
  for (clipper::HKL_info::HKL_reference_index ih = hkls.first(); !ih.last(); ih.next())
    if (!e[ih].missing()) {
      e[ih].scale(std::sqrt(scale.f(ih)));
      sum += e[ih].E() * e[ih].E();
      ++n;
    }
  std::printf("%d reflections, mean E^2 %.4f\n", n, sum / n);
  return 0;
}
