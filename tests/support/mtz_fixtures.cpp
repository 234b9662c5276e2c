/*
 * Builds test MTZ files through clipper and edits their bytes. write_mtz walks the asymmetric unit
 * to the fixture's resolution, keeps what the amplitude callback accepts, and writes those
 * reflections under a crystal and dataset path. wilson_amplitudes supplies one such callback. The
 * byte edits find the header from the file's second word and replace or append 80-character
 * records.
 */
#include "mtz_fixtures.h"

#include <cmath>
#include <cstdint>
#include <cstring>  // for memcpy
#include <memory>
#include <random>

#include <clipper/clipper-ccp4.h>  // for CCP4MTZfile

void write_mtz(const std::string& path, const mtz_fixture& fixture, const amplitude_fn& amplitude) {
  clipper::Spacegroup spacegroup{clipper::Spgr_descr(fixture.spacegroup)};
  clipper::Cell cell(fixture.cell);
  clipper::HKL_info all(spacegroup, cell, clipper::Resolution(fixture.resolution), true);
  std::vector<clipper::HKL> kept_hkls;
  std::vector<std::pair<float, float>> kept_values;
  for (clipper::HKL_info::HKL_reference_index ih = all.first(); !ih.last(); ih.next()) {
    float f = 0, sigf = 0;
    if (ih.hkl() == clipper::HKL(0, 0, 0))
      continue;  // no measured data set holds the origin
    if (amplitude(ih.hkl(), ih.invresolsq(), f, sigf)) {
      kept_hkls.push_back(ih.hkl());
      kept_values.emplace_back(f, sigf);
    }
  }
  // A second reflection list holds only the kept reflections, so the file has no rows for those
  // the callback left out.
  clipper::HKL_info hkls(spacegroup, cell, clipper::Resolution(fixture.resolution));
  hkls.add_hkl_list(kept_hkls);
  clipper::HKL_data<clipper::datatypes::F_sigF<float> > data(hkls);
  for (std::size_t i = 0; i < kept_hkls.size(); ++i) {
    clipper::datatypes::F_sigF<float> value;
    value.f() = kept_values[i].first;
    value.sigf() = kept_values[i].second;
    data.set_data(kept_hkls[i], value);
  }
  clipper::CCP4MTZfile mtz;
  mtz.open_write(path);
  mtz.export_hkl_info(hkls);
  // libccp4 reads back only column paths that name a crystal and dataset, written
  // before the data and with a comma between the labels.
  clipper::MTZcrystal xtal("xtal", "wvunek", cell);
  clipper::MTZdataset dset("dset", 1.0);
  mtz.export_crystal(xtal, "/xtal");
  mtz.export_dataset(dset, "/xtal/dset");
  mtz.export_hkl_data(data, "/xtal/dset/[" + fixture.f_label + "," + fixture.sigf_label + "]");
  mtz.set_history(std::vector<clipper::String>(fixture.history.begin(), fixture.history.end()));
  mtz.close_write();
}

amplitude_fn wilson_amplitudes(unsigned seed, double b_factor) {
  // The engine is shared by every copy of the callback and advances on each call, so amplitudes
  // depend on call order as well as on the seed.
  auto engine = std::make_shared<std::mt19937>(seed);
  return [engine, b_factor](const clipper::HKL&, double invresolsq, float& f, float& sigf) {
    std::exponential_distribution<double> intensity(1.0);
    // With B 20, the mean intensity of 1000 at invresolsq 0 falls to 1000·exp(-1), about 368, at
    // invresolsq 0.1.
    double mean = 1000.0 * std::exp(-0.5 * b_factor * invresolsq);
    f = static_cast<float>(std::sqrt(mean * intensity(*engine)));
    sigf = f / 20.0f + 0.01f;
    return true;
  };
}

std::size_t mtz_header_offset(const std::string& mtz) {
  int32_t word;
  std::memcpy(&word, mtz.data() + 4, 4);
  // The word is the header's position in 4-byte words counted from 1, so a value of 21 places it
  // at byte 80.
  return static_cast<std::size_t>(word - 1) * 4;
}

namespace {

std::string padded(std::string record) {
  record.resize(mtz_record_length, ' ');
  return record;
}

}  // namespace

std::string with_header_record(const std::string& mtz, const std::string& keyword,
                               const std::string& record) {
  std::size_t at = mtz.find(keyword, mtz_header_offset(mtz));
  if (at == std::string::npos)
    return mtz;
  std::string bytes = mtz;
  bytes.replace(at, mtz_record_length, padded(record));
  return bytes;
}

std::string with_header_tail(const std::string& mtz, const std::vector<std::string>& records) {
  std::size_t at = mtz_header_offset(mtz);
  // This steps one record at a time from the header start to END, and the cut keeps END itself.
  while (at < mtz.size() && mtz.compare(at, 3, "END") != 0)
    at += mtz_record_length;
  std::string bytes = mtz.substr(0, at + mtz_record_length);
  for (const std::string& record : records)
    bytes += padded(record);
  return bytes;
}
