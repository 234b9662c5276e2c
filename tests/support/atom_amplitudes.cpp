/*
 * Computes the atoms' structure factors by FFT in P 1 on a freshly generated reflection list, then
 * copies each amplitude into the dataset's F/sigF. An F of 100 gets a sigF of 5.01.
 */
#include "atom_amplitudes.h"

#include <clipper/clipper-contrib.h>  // for SFcalc_iso_fft

void fill_with_amplitudes_of(vunek_dataset& dataset, const clipper::Atom_list& atoms,
                             const clipper::Cell& cell, double resolution) {
  clipper::HKL_info& hkls = dataset.get_hkls();
  hkls.init(clipper::Spacegroup(clipper::Spgr_descr(1)), cell, clipper::Resolution(resolution),
            true);
  clipper::HKL_data<clipper::datatypes::F_phi<float> > fphi(hkls);
  clipper::SFcalc_iso_fft<float>(fphi, atoms);
  vunek_fsigf_data& fsigf = dataset.get_hkldata_fsigf();
  fsigf.init(hkls, hkls.cell());
  for (clipper::HKL_info::HKL_reference_index ih = hkls.first(); !ih.last(); ih.next()) {
    fsigf[ih].f() = fphi[ih].f();
    fsigf[ih].sigf() = 0.05f * fphi[ih].f() + 0.01f;
  }
}
