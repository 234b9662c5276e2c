#include "amplitude_simulation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>  // for setenv
#include <complex>
#include <cstdio>  // for snprintf, printf
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

#include <clipper/clipper-ccp4.h>     // for CCP4MTZfile
#include <clipper/clipper-contrib.h>  // for SFcalc_iso_fft, EDcalc_mask
#include <clipper/clipper-minimol.h>  // for MMDBfile, MiniMol

namespace wvunek_training {

namespace {

constexpr double solvent_density = 0.35;  // e/A^3
constexpr double solvent_b = 46.0;        // A^2
constexpr double solvent_mask_radius = 2.5;
constexpr double smallest_u = 2.0 / 78.95683520871486;  // B = 2 A^2
constexpr int edge_shells = 10;  // the outermost tenth of 1/d^2 defines the edge
constexpr double background_over_mean = 1.0;  // background of an edge reflection, over <I>

bool is_hydrogen(const clipper::String& element) {
  std::string e = element.trim();
  return e == "H" || e == "D";
}

// Placeholder atoms ("X") have no scattering factor; clipper throws for them.
bool is_known_element(const clipper::String& element) {
  static std::map<std::string, bool> known;
  auto found = known.find(element);
  if (found != known.end()) return found->second;
  bool ok = true;
  try {
    clipper::AtomShapeFn shape(clipper::Coord_orth(0, 0, 0), element, 0.1, 1.0);
  } catch (const clipper::Message_fatal&) {
    ok = false;
  }
  known[element] = ok;
  return ok;
}

// libccp4 stamps each column with the time of writing ("CREATED_dd/mm/yyyy_hh:mm:ss" in
// the header at the end of the file); a fixed stamp makes the file depend on its data only.
void clear_creation_stamps(const std::string& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string tag = "CREATED_";
  const std::string fixed = "01/01/2000_00:00:00";
  for (std::size_t at = bytes.find(tag); at != std::string::npos; at = bytes.find(tag, at + 1)) {
    if (at + tag.size() + fixed.size() > bytes.size()) break;
    file.seekp(static_cast<std::streamoff>(at + tag.size()));
    file.write(fixed.data(), static_cast<std::streamsize>(fixed.size()));
  }
}

constexpr int field_bumps = 24;
constexpr double field_width = 0.134;     // 1 - cos 30 degrees: the field's correlation angle
constexpr double median_scale_rms = 0.08;  // per reflection; lognormal, with a tail to 0.2
constexpr double scale_rms_spread = 0.5;
constexpr double largest_edge_loss = 0.8;  // a third of all reflections, 4/5 at the limit

clipper::Coord_orth random_unit_vector(noise_source& noise) {
  const double z = 2.0 * noise.uniform() - 1.0, phi = 2.0 * M_PI * noise.uniform();
  const double r = std::sqrt(1.0 - z * z);
  return clipper::Coord_orth(r * std::cos(phi), r * std::sin(phi), z);
}

// The spread of data quality over the variants of one entry.
measurement_options draw_measurement(double dmin, noise_source& noise) {
  measurement_options options;
  options.dmin = dmin;
  options.signal_at_edge = 1.5 + 2.0 * noise.uniform();
  options.proportional_error = 0.02 + 0.04 * noise.uniform();
  options.missing_fraction = 0.05 * noise.uniform();
  for (int k = 0; k < field_bumps; ++k) {
    options.scale.centres.push_back(random_unit_vector(noise));
    options.scale.heights.push_back(noise.gaussian());
  }
  options.scale_rms = median_scale_rms * std::exp(scale_rms_spread * noise.gaussian());
  options.edge_loss = largest_edge_loss * noise.uniform();
  return options;
}

clipper::Coord_orth unit_direction(const clipper::HKL& hkl, const clipper::Cell& cell) {
  const clipper::Coord_reci_orth s = hkl.coord_reci_orth(cell);
  return clipper::Coord_orth(s.unit());
}

}  // namespace

clipper::MiniMol read_minimol(const std::string& path) {
  // mmdb finds space groups in the CCP4 symmetry table through SYMINFO; Debian puts it here.
  setenv("SYMINFO", "/usr/share/ccp4/syminfo.lib", 0);
  clipper::MMDBfile file;
  // Deposited files carry many small faults outside the coordinates; only atoms matter here.
  file.SetFlag(mmdb::MMDBF_IgnoreDuplSeqNum | mmdb::MMDBF_IgnoreNonCoorPDBErrors |
               mmdb::MMDBF_IgnoreBlankLines | mmdb::MMDBF_IgnoreHash | mmdb::MMDBF_IgnoreRemarks |
               mmdb::MMDBF_IgnoreUnmatch);
  file.read_file(path);
  clipper::MiniMol mol;
  file.import_minimol(mol);
  return mol;
}

crystal_model read_crystal_model(const std::string& path) {
  const clipper::MiniMol mol = read_minimol(path);
  if (mol.cell().is_null() || mol.spacegroup().is_null())
    throw std::runtime_error("no cell or space group in " + path);
  crystal_model model{mol.spacegroup(), mol.cell(), clipper::Atom_list()};
  for (clipper::Atom atom : mol.atom_list()) {
    if (is_hydrogen(atom.element()) || !is_known_element(atom.element()) ||
        !(atom.occupancy() > 0) || atom.coord_orth().is_null())
      continue;
    // Some deposited models hold B = 0, a point atom that the FFT sampling cannot take.
    if (!(atom.u_iso() >= smallest_u)) atom.set_u_iso(smallest_u);
    atom.set_u_aniso_orth(clipper::U_aniso_orth(clipper::U_aniso_orth::null()));
    model.atoms.push_back(atom);
  }
  if (model.atoms.empty()) throw std::runtime_error("no atoms in " + path);
  return model;
}

void calculate_amplitudes(const crystal_model& model,
                          clipper::HKL_data<clipper::datatypes::F_phi<float> >& fcalc) {
  const clipper::HKL_info& hkls = fcalc.base_hkl_info();
  const clipper::Resolution& resolution = hkls.resolution();
  clipper::SFcalc_iso_fft<float>(fcalc, model.atoms);

  // The solvent is the complement of a mask around the atoms.
  clipper::Grid_sampling grid(model.spacegroup, model.cell, resolution);
  clipper::Xmap<float> mask(model.spacegroup, model.cell, grid);
  clipper::EDcalc_mask<float> atom_mask(solvent_mask_radius);
  atom_mask(mask, model.atoms);
  for (clipper::Xmap<float>::Map_reference_index ix = mask.first(); !ix.last(); ix.next())
    mask[ix] = static_cast<float>(solvent_density) * (1.0f - mask[ix]);
  clipper::HKL_data<clipper::datatypes::F_phi<float> > fsolvent(hkls);
  mask.fft_to(fsolvent);

  for (clipper::HKL_info::HKL_reference_index ih = hkls.first(); !ih.last(); ih.next()) {
    double smear = std::exp(-0.25 * solvent_b * ih.invresolsq());
    std::complex<float> total = std::complex<float>(fcalc[ih]) +
                                static_cast<float>(smear) * std::complex<float>(fsolvent[ih]);
    fcalc[ih] = clipper::datatypes::F_phi<float>(total);
  }
}

double directional_field::log_scale(const clipper::Coord_orth& u) const {
  double sum = 0;
  for (std::size_t k = 0; k < centres.size(); ++k) {
    const double c = std::fabs(clipper::Vec3<>::dot(u, centres[k]));
    sum += heights[k] * std::exp(-(1.0 - c) / field_width);
  }
  return sum;
}

std::uint64_t noise_source::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

double noise_source::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double noise_source::gaussian() {
  double u1 = 1.0 - uniform();  // in (0, 1]: the logarithm stays finite
  double u2 = uniform();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

void write_measured_mtz(const clipper::HKL_data<clipper::datatypes::F_phi<float> >& fcalc,
                        const measurement_options& options, noise_source& noise,
                        const std::string& path) {
  const clipper::HKL_info& all = fcalc.base_hkl_info();
  const double smax = 1.0 / (options.dmin * options.dmin);
  const double smin = 1.0 / (options.dmax * options.dmax);
  const double edge_start = smax * (1.0 - 1.0 / edge_shells);

  double edge_sum = 0;
  int edge_count = 0;
  for (clipper::HKL_info::HKL_reference_index ih = all.first(); !ih.last(); ih.next()) {
    double s = ih.invresolsq();
    if (s > edge_start && s <= smax && !fcalc[ih].missing()) {
      edge_sum += double(fcalc[ih].f()) * fcalc[ih].f();
      ++edge_count;
    }
  }
  if (edge_count == 0) throw std::runtime_error("no reflections at the resolution limit");
  // Counting statistics with a background: sigI^2 = gain (I + background) + (p I)^2; the gain
  // gives the wanted <I/sigI> to a reflection of mean intensity at the edge.
  const double edge_mean = edge_sum / edge_count;
  const double background = background_over_mean * edge_mean;
  const double gain = edge_mean / (options.signal_at_edge * options.signal_at_edge *
                                   (1.0 + background_over_mean));

  // The field is scaled to its rms over the reflections of the data set.
  std::vector<double> log_scale;
  double sum_squares = 0;
  for (clipper::HKL_info::HKL_reference_index ih = all.first(); !ih.last(); ih.next()) {
    double s = ih.invresolsq();
    if (s > smax || s < smin || fcalc[ih].missing()) continue;
    log_scale.push_back(options.scale.log_scale(unit_direction(ih.hkl(), all.cell())));
    sum_squares += log_scale.back() * log_scale.back();
  }
  const double field_factor =
      log_scale.empty() ? 0.0 : options.scale_rms / std::sqrt(sum_squares / log_scale.size() + 1e-300);

  std::vector<clipper::HKL> kept;
  std::vector<clipper::datatypes::F_sigF<float> > values;
  std::size_t k = 0;
  for (clipper::HKL_info::HKL_reference_index ih = all.first(); !ih.last(); ih.next()) {
    double s = ih.invresolsq();
    if (s > smax || s < smin || fcalc[ih].missing()) continue;
    const double scale = std::exp(field_factor * log_scale[k++]);
    double skip = noise.uniform();
    double deviate = noise.gaussian();
    const double edge_skip = noise.uniform();
    if (skip < options.missing_fraction) continue;
    if (edge_skip < options.edge_loss * (s / smax) * (s / smax)) continue;
    double intensity = scale * double(fcalc[ih].f()) * fcalc[ih].f();
    double sig_i = std::sqrt(gain * (intensity + background) +
                             std::pow(options.proportional_error * intensity, 2));
    double observed = intensity + sig_i * deviate;
    double f = std::sqrt(0.5 * (observed + std::sqrt(observed * observed + 2.0 * sig_i * sig_i)));
    clipper::datatypes::F_sigF<float> value;
    value.f() = static_cast<float>(f);
    value.sigf() = static_cast<float>(std::min(sig_i / (2.0 * f), f));
    kept.push_back(ih.hkl());
    values.push_back(value);
  }

  clipper::HKL_info hkls(all.spacegroup(), all.cell(), clipper::Resolution(options.dmin));
  hkls.add_hkl_list(kept);
  clipper::HKL_data<clipper::datatypes::F_sigF<float> > data(hkls);
  for (std::size_t i = 0; i < kept.size(); ++i) data.set_data(kept[i], values[i]);

  clipper::CCP4MTZfile mtz;
  mtz.open_write(path);
  mtz.export_hkl_info(hkls);
  // libccp4 reads back only column paths that name a crystal and dataset.
  clipper::MTZcrystal xtal("xtal", "wvunek", all.cell());
  clipper::MTZdataset dset("dset", 1.0);
  mtz.export_crystal(xtal, "/xtal");
  mtz.export_dataset(dset, "/xtal/dset");
  mtz.export_hkl_data(data, "/xtal/dset/[FP,SIGFP]");
  mtz.close_write();
  clear_creation_stamps(path);
}

void write_data_sets(const crystal_model& model, const std::vector<double>& limits, int variants,
                     noise_source& noise, const std::string& prefix) {
  const double finest = *std::min_element(limits.begin(), limits.end());
  clipper::HKL_info hkls(model.spacegroup, model.cell, clipper::Resolution(finest), true);
  clipper::HKL_data<clipper::datatypes::F_phi<float> > fcalc(hkls);
  calculate_amplitudes(model, fcalc);
  for (double dmin : limits) {
    for (int k = 0; k < variants; ++k) {
      char name[64];
      std::snprintf(name, sizeof name, "_d%.2f_v%d.mtz", dmin, k);
      write_measured_mtz(fcalc, draw_measurement(dmin, noise), noise, prefix + name);
      std::printf("%s%s\n", prefix.c_str(), name);
    }
  }
}

}  // namespace wvunek_training
