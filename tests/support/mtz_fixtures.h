// Generated MTZ files for the tests.
#ifndef WVUNEK_TEST_MTZ_FIXTURES_H
#define WVUNEK_TEST_MTZ_FIXTURES_H

#include <functional>
#include <string>
#include <vector>

#include <clipper/clipper.h>

// The amplitude of a reflection: return false to leave it out of the file; F or sigF
// set to not-a-number are written as missing.
typedef std::function<bool(const clipper::HKL& hkl, double invresolsq, float& f, float& sigf)>
    amplitude_fn;

struct mtz_fixture {
  std::string spacegroup = "P 21 21 21";  // a Hall or Hermann-Mauguin symbol
  clipper::Cell_descr cell{60, 70, 80, 90, 90, 90};
  double resolution = 3.0;
  std::string f_label = "FP";
  std::string sigf_label = "SIGFP";
  std::vector<std::string> history;  // lines written behind the main header
};

// Writes every reflection of the asymmetric unit to the fixture's resolution for which
// `amplitude` returns true.
void write_mtz(const std::string& path, const mtz_fixture& fixture, const amplitude_fn& amplitude);

// Wilson-like amplitudes from a fixed seed: F^2 falls off with exp(-B s^2 / 2), sigF = F / 20.
amplitude_fn wilson_amplitudes(unsigned seed, double b_factor = 20.0);

// Edits of the bytes of a little-endian MTZ file, whose header records are 80 characters.
constexpr std::size_t mtz_record_length = 80;
std::size_t mtz_header_offset(const std::string& mtz);
// The first header record that starts with `keyword` replaced by `record`, padded; the file
// unchanged without such a record.
std::string with_header_record(const std::string& mtz, const std::string& keyword,
                               const std::string& record);
// Everything behind the END record replaced by `records`, each padded.
std::string with_header_tail(const std::string& mtz, const std::vector<std::string>& records);

#endif
