// The reading step both ways, to show what the child process costs: Clipper's reading calls
// in this process, then the same calls in a child with the list rebuilt here.
//   mtz_read FILE.mtz F SIGF    prints the two times in seconds
#include <chrono>
#include <cstdio>
#include <string>

#include <clipper/clipper-ccp4.h>  // for CCP4MTZfile

#include "wvunek_mtz_reader.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void read_in_process(const std::string& file, const std::string& path) {
  clipper::CCP4MTZfile mtzfile;
  clipper::HKL_info hkls;
  vunek_fsigf_data fsigf;
  mtzfile.open_read(clipper::String(file));
  mtzfile.import_hkl_info(hkls, true);
  fsigf.init(hkls, hkls.cell());
  mtzfile.import_hkl_data(fsigf, clipper::String(path));
  mtzfile.close_read();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s file.mtz F SIGF\n", argv[0]);
    return 2;
  }
  const mtz_columns columns{argv[2], argv[3], std::string("*/*/[") + argv[2] + " " + argv[3] + "]"};
  auto start = std::chrono::steady_clock::now();
  read_in_process(argv[1], columns.path);
  const double in_process = seconds_since(start);
  start = std::chrono::steady_clock::now();
  clipper::HKL_info hkls;
  vunek_fsigf_data fsigf;
  const mtz_read_outcome outcome = read_fsigf_in_child(argv[1], columns, hkls, fsigf);
  const double in_child = seconds_since(start);
  if (outcome.status != mtz_read_status::read) {
    std::fprintf(stderr, "%s\n", outcome.reason.c_str());
    return 1;
  }
  std::printf("%.4f %.4f\n", in_process, in_child);
  return 0;
}
