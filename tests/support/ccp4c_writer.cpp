/*
 * Writes an MTZ file through libccp4's C calls. The space group's operators go in first, then a
 * base crystal holding H, K, L and a second crystal and dataset for F and sigF. One row is written
 * per accepted reflection of the asymmetric unit, followed by empty batch headers, before the file
 * is put. The MTZ handle is created and freed within the one call.
 */
#include "ccp4c_writer.h"

#include <vector>

#include <ccp4/cmtzlib.h>  // for MtzMalloc, ccp4_lwrefl, ccp4_lwbat, MtzPut, NBATCHWORDS

namespace {

// rsym is a fixed stack array sized by this bound, so the space group's operator count must not
// exceed it.
constexpr int max_symops = 192;

// The operators in libccp4's layout: rotation rows with the translation as fourth column.
void set_symops(CMtz::MTZ* mtz, const clipper::Spacegroup& spacegroup) {
  float rsym[max_symops][4][4];
  for (int i = 0; i < spacegroup.num_symops(); ++i) {
    const clipper::Symop& op = spacegroup.symop(i);
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col)
        rsym[i][row][col] = static_cast<float>(op.rot()(row, col));
      rsym[i][row][3] = static_cast<float>(op.trn()[row]);
      // A bottom row of 0 0 0 1 completes each operator as a 4x4 matrix in homogeneous form.
      rsym[i][3][row] = 0;
    }
    rsym[i][3][3] = 1;
  }
  std::string name = spacegroup.symbol_hm();
  // The lattice letter is the first character of the Hermann-Mauguin symbol, for example 'P' of "P
  // 21 21 21".
  char lattice[] = {name[0], '\0'};
  char point_group[] = "PG";
  CMtz::ccp4_lwsymm(mtz, spacegroup.num_symops(), spacegroup.num_primops(), rsym, lattice,
                    spacegroup.spacegroup_number(), &name[0], point_group);
}

// Batch headers of zeros but for their number and title: the size of an image's header.
void add_batches(CMtz::MTZ* mtz, int batches) {
  std::vector<float> words(NBATCHWORDS, 0.0f);
  char title[] = "an image";
  for (int batch = 1; batch <= batches; ++batch)
    CMtz::ccp4_lwbat(mtz, nullptr, batch, words.data(), title);
}

}  // namespace

bool write_mtz_with_libccp4(const std::string& path, const mtz_fixture& fixture,
                            const amplitude_fn& amplitude, int batches) {
  const clipper::Spacegroup spacegroup{clipper::Spgr_descr(fixture.spacegroup)};
  const clipper::Cell cell(fixture.cell);
  const clipper::HKL_info all(spacegroup, cell, clipper::Resolution(fixture.resolution), true);
  const float cell_values[6] = {float(fixture.cell.a()),         float(fixture.cell.b()),
                                float(fixture.cell.c()),         float(fixture.cell.alpha_deg()),
                                float(fixture.cell.beta_deg()),  float(fixture.cell.gamma_deg())};
  CMtz::MTZ* mtz = CMtz::MtzMalloc(0, nullptr);
  CMtz::ccp4_lwtitl(mtz, "written by libccp4", 0);
  set_symops(mtz, spacegroup);
  CMtz::MTZXTAL* base = CMtz::MtzAddXtal(mtz, "HKL_base", "HKL_base", cell_values);
  CMtz::MTZSET* base_set = CMtz::MtzAddDataset(mtz, base, "HKL_base", 0.0f);
  CMtz::MTZXTAL* crystal = CMtz::MtzAddXtal(mtz, "xtal", "wvunek", cell_values);
  CMtz::MTZSET* dataset = CMtz::MtzAddDataset(mtz, crystal, "dset", 1.0f);
  CMtz::MTZCOL* columns[5] = {
      CMtz::MtzAddColumn(mtz, base_set, "H", "H"), CMtz::MtzAddColumn(mtz, base_set, "K", "H"),
      CMtz::MtzAddColumn(mtz, base_set, "L", "H"),
      CMtz::MtzAddColumn(mtz, dataset, fixture.f_label.c_str(), "F"),
      CMtz::MtzAddColumn(mtz, dataset, fixture.sigf_label.c_str(), "Q")};
  int written = 0;
  for (clipper::HKL_info::HKL_reference_index ih = all.first(); !ih.last(); ih.next()) {
    float f = 0, sigf = 0;
    // The origin and any reflection the callback turns down are skipped before a row number is
    // taken.
    if (ih.hkl() == clipper::HKL(0, 0, 0) || !amplitude(ih.hkl(), ih.invresolsq(), f, sigf))
      continue;
    const float row[5] = {float(ih.hkl().h()), float(ih.hkl().k()), float(ih.hkl().l()), f, sigf};
    // Rows are numbered 1, 2, 3 and so on in write order, and the five values line up with the
    // five columns above.
    CMtz::ccp4_lwrefl(mtz, row, columns, 5, ++written);
  }
  add_batches(mtz, batches);
  // MtzPut reports success as nonzero, and the handle is freed whether or not the write worked.
  const bool put = CMtz::MtzPut(mtz, path.c_str()) != 0;
  CMtz::MtzFree(mtz);
  return put;
}
