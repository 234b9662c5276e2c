// Writes the seed corpora of the fuzz targets: small valid inputs, one directory per target,
// and the installation's own covering, region and curve files when its data directory is named.
//   make_fuzz_seeds OUTPUT_DIR [DATA_DIR]
#include <sys/stat.h>  // for mkdir

#include <cmath>  // for nan
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "mtz_fixtures.h"

namespace {

std::string make_dir(const std::string& parent, const std::string& name) {
  std::string path = parent + "/" + name;
  mkdir(path.c_str(), 0755);
  return path;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Small files, so that one run of the whole step takes milliseconds.
void write_mtz_seeds(const std::string& dir) {
  struct seed {
    const char* name;
    const char* spacegroup;
    clipper::Cell_descr cell;
    double resolution;
  };
  const seed seeds[] = {
      {"p1", "P 1", {20, 22, 25, 80, 85, 95}, 5.0},
      {"p212121", "P 21 21 21", {24, 28, 30, 90, 90, 90}, 4.5},
      {"r3h", "R 3 :H", {30, 30, 36, 90, 90, 120}, 5.0},
      {"c2", "C 1 2 1", {30, 20, 25, 90, 105, 90}, 5.0},
      {"p6122", "P 61 2 2", {25, 25, 40, 90, 90, 120}, 5.0},
  };
  unsigned number = 0;
  for (const seed& s : seeds) {
    mtz_fixture fixture;
    fixture.spacegroup = s.spacegroup;
    fixture.cell = s.cell;
    fixture.resolution = s.resolution;
    write_mtz(dir + "/" + s.name + ".mtz", fixture, wilson_amplitudes(++number));
  }
  // Half of the amplitudes missing, and a file with a few reflections only.
  mtz_fixture fixture;
  fixture.cell = clipper::Cell_descr(24, 28, 30, 90, 90, 90);
  fixture.resolution = 4.5;
  amplitude_fn wilson = wilson_amplitudes(7);
  int count = 0;
  write_mtz(dir + "/missing.mtz", fixture,
            [&](const clipper::HKL& hkl, double s, float& f, float& sigf) {
              wilson(hkl, s, f, sigf);
              if (++count % 2 == 0)
                f = sigf = static_cast<float>(std::nan(""));
              return true;
            });
  count = 0;
  write_mtz(dir + "/few.mtz", fixture, [&](const clipper::HKL& hkl, double s, float& f, float& sigf) {
    wilson(hkl, s, f, sigf);
    return ++count <= 12;
  });
  // History lines behind the main header, which libccp4 reads apart from the records.
  fixture.history = {"From wvunek's fuzz seeds", "Second line of history -"};
  write_mtz(dir + "/history.mtz", fixture, wilson_amplitudes(8));
}

void write_keyword_seeds(const std::string& dir) {
  write_text(dir + "/full.txt",
             "mtzin data.mtz\nf FP\nsigf SIGFP\nmode vunek\npsout report.eps\nphaser root\n");
  write_text(dir + "/dashes.txt", "-mtzin  a b.mtz  \n\t--f\tFP\r\n# a comment\n\n   \nsigf\n");
}

void write_phaser_seeds(const std::string& summary_dir, const std::string& rotation_dir) {
  write_text(summary_dir + "/plain.txt", "   Top LLG   Second LLG   Third LLG\n    85.3   40.1   12.0\n");
  write_text(summary_dir + "/numbered.txt",
             "#SET Top LLG Second LLG Third LLG\n   1   85.3   40.1   12.0\n");
  write_text(rotation_dir + "/two.txt",
             "SOLU SET RF\nSOLU TRIAL ENSEMBLE BDNA EULER 10.0 20.0 30.0 RF 112.5\n"
             "SOLU TRIAL ENSEMBLE BDNA EULER 350.5 90.0 -45.0 RF 98.1\n");
}

// A libsvm model with probability information for the features 0 and 1.
void write_model_seed(const std::string& dir) {
  write_text(dir + "/model.dat",
             "svm_type c_svc\nkernel_type rbf\ngamma 2\nnr_class 3\ntotal_sv 3\n"
             "rho 0.1 -0.2 0.3\nlabel 1 2 3\nprobA -2 -2 -2\nprobB 0.1 0.1 0.1\n"
             "nr_sv 1 1 1\nSV\n1 1 0:0.3 1:0.2\n-1 1 0:0.5 1:0.6\n-1 -1 0:0.7 1:0.1\n");
}

// Directions in degrees behind a header line; pairs may span lines, and the last line
// may lack its line break.
void write_covering_seeds(const std::string& dir) {
  write_text(dir + "/few.dat", "Six directions\n  0.0 90.0\n 72.0 26.5651\n  0.0 0.0\n"
                               " 36.0 -26.5651 144.0 -26.5651\n 90.0\n 45.0");
  write_text(dir + "/header_only.dat", "No directions\n");
}

// Points in the models' scaled units: a polygon around the unit square's middle and a
// curve that leaves the square and comes back.
void write_region_seeds(const std::string& dir) {
  write_text(dir + "/region.dat", "0.2 0.2\n0.8 0.2\n0.8 0.8\n0.2 0.8\n");
  write_text(dir + "/curve.dat", "0.0 0.1 0.5 0.5\n1.5 1.2 0.9 0.3\n1e-1 -2.5e-1\n");
}

// The installation's own files, when they are there, as further seeds.
void copy_installation_seeds(const std::string& data_dir, const std::string& covering_dir,
                             const std::string& region_dir) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::copy_file(data_dir + "/data_ico.dat", covering_dir + "/data_ico.dat",
                fs::copy_options::overwrite_existing, ignored);
  const fs::path paths = data_dir + "/vunek3_paths";
  if (!fs::is_directory(paths, ignored))
    return;
  for (const fs::directory_entry& entry : fs::directory_iterator(paths, ignored))
    fs::copy_file(entry.path(), fs::path(region_dir) / entry.path().filename(),
                  fs::copy_options::overwrite_existing, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: make_fuzz_seeds OUTPUT_DIR [DATA_DIR]\n");
    return 2;
  }
  const std::string out = argv[1];
  mkdir(out.c_str(), 0755);
  write_mtz_seeds(make_dir(out, "mtz_input"));
  write_keyword_seeds(make_dir(out, "keyword_cards"));
  write_phaser_seeds(make_dir(out, "phaser_summary"), make_dir(out, "rotation_list"));
  write_model_seed(make_dir(out, "svm_model"));
  const std::string covering_dir = make_dir(out, "covering");
  const std::string region_dir = make_dir(out, "region_curve");
  write_covering_seeds(covering_dir);
  write_region_seeds(region_dir);
  if (argc == 3)
    copy_installation_seeds(argv[2], covering_dir, region_dir);
  return 0;
}
