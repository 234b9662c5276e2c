// Reading back what the report's plots write (the text of one drawing call captured in
// memory; the paths, texts and marks found in a document) and a test installation with
// the files that the report and the classification read.
#ifndef WVUNEK_TEST_REPORT_EPS_H
#define WVUNEK_TEST_REPORT_EPS_H

#include <sys/stat.h>  // for mkdir
#include <unistd.h>    // for access

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <libsvm/svm.h>

#include "run_binary.h"
#include "training_ranges_file.h"

namespace report_eps {

// What `draw` writes into a stream.
inline std::string capture(const std::function<void(FILE*)>& draw) {
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* f = open_memstream(&buffer, &size);
  draw(f);
  std::fclose(f);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

inline std::vector<double> numbers_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<double> numbers;
  double v = 0;
  while (in >> v)
    numbers.push_back(v);
  return numbers;
}

inline bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

inline bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A text as the writers put it into a PostScript string.
inline std::string escaped(const std::string& plain) {
  std::string out;
  for (char c : plain) {
    if (c == '\\' || c == '(' || c == ')')
      out += '\\';
    out += c;
  }
  return out;
}

// A procedure "p<number>" of pspath or psfilledpath.
struct path {
  int number = -1;
  std::vector<std::pair<double, double>> points;
  bool filled = false;
  std::string fill;  // "r g b" of a filled path
  double lwidth = 0;  // of a stroked one
};

inline std::vector<path> paths_of(const std::string& text) {
  const std::vector<std::string> lines = lines_of(text);
  std::vector<path> paths;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!starts_with(lines[i], "/p") || !ends_with(lines[i], " {"))
      continue;
    path p;
    p.number = std::atoi(lines[i].c_str() + 2);
    std::size_t k = i + 2;  // behind "newpath"
    for (; k < lines.size() && lines[k] != "} bind def"; ++k) {
      const std::vector<double> xy = numbers_of(lines[k]);
      p.points.emplace_back(xy.at(0), xy.at(1));
    }
    if (k + 2 < lines.size() && ends_with(lines[k + 2], " setrgbcolor")) {
      p.filled = true;
      p.fill = lines[k + 2].substr(0, lines[k + 2].size() - std::string(" setrgbcolor").size());
    } else if (k + 1 < lines.size()) {
      p.lwidth = numbers_of(lines[k + 1]).at(0);
    }
    paths.push_back(p);
    i = k;
  }
  return paths;
}

// A text of pstext: "x y moveto", "(text)", "size Print".
struct text {
  double x = 0, y = 0, size = 0;
  std::string content;  // as written, escapes included
};

inline std::vector<text> texts_of(const std::string& document) {
  const std::vector<std::string> lines = lines_of(document);
  std::vector<text> texts;
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    if (!ends_with(lines[i], " moveto") || !ends_with(lines[i + 2], " Print") ||
        (i > 0 && lines[i - 1] == "gsave"))  // a turned text
      continue;
    const std::vector<double> xy = numbers_of(lines[i]);
    const std::string& quoted = lines[i + 1];
    if (xy.size() != 2 || quoted.size() < 2 || quoted.front() != '(')
      continue;
    text t;
    t.x = xy[0];
    t.y = xy[1];
    t.size = numbers_of(lines[i + 2]).at(0);
    t.content = quoted.substr(1, quoted.size() - 2);
    texts.push_back(t);
  }
  return texts;
}

// The centres of the X marks of psx.
inline std::vector<std::pair<double, double>> marks_of(const std::string& document) {
  std::vector<std::pair<double, double>> marks;
  for (const std::string& line : lines_of(document))
    if (ends_with(line, " o")) {
      const std::vector<double> xy = numbers_of(line);
      marks.emplace_back(xy.at(0), xy.at(1));
    }
  return marks;
}

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::string::size_type at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// The page with its run time blanked: what two runs of the same mode share.
inline std::string page_without_run_time(std::string page) {
  const std::string::size_type at = page.find("(Run time: ");
  if (at != std::string::npos)
    page.erase(at, page.find(')', at) - at);
  return page;
}

// A test installation root; files are written below it, directories made on the way.
struct installation {
  std::string root;

  explicit installation(const std::string& name) : root(make_temp_dir(name)) {}

  void write(const std::string& name, const std::string& contents) const {
    for (std::string::size_type slash = name.find('/', 1); slash != std::string::npos;
         slash = name.find('/', slash + 1))
      mkdir((root + name.substr(0, slash)).c_str(), 0755);
    write_file(root + name, contents);
  }
};

// A model whose classes lie in bands of the scaled strongest mean (feature 1): protein
// only low, nucleic acid only high, complexes between; further features are constant.
inline void save_band_model(const std::string& path, int feature_count) {
  const std::vector<std::pair<int, double>> bands{{3, 0.1}, {1, 0.45}, {2, 0.8}};
  std::vector<std::vector<svm_node>> vectors;
  std::vector<double> labels;
  // libsvm lists the labels in the order the points bring them: 1, 2, 3.
  for (int label = 1; label <= 3; ++label)
    for (const auto& band : bands)
      if (band.first == label)
        for (int i = 0; i < 8; ++i) {
          std::vector<svm_node> nodes{{0, 0.1 + 0.1 * i}, {1, band.second}};
          if (feature_count == 3)
            nodes.push_back({2, 0.5});
          nodes.push_back({-1, 0});
          vectors.push_back(nodes);
          labels.push_back(label);
        }
  std::vector<svm_node*> rows;
  for (std::vector<svm_node>& nodes : vectors)
    rows.push_back(nodes.data());
  svm_problem problem{static_cast<int>(rows.size()), labels.data(), rows.data()};
  svm_parameter param{};
  param.svm_type = C_SVC;
  param.kernel_type = RBF;
  param.gamma = 4;
  param.C = 10;
  param.cache_size = 10;
  param.eps = 1e-3;
  param.shrinking = 1;
  param.probability = 1;
  svm_set_print_string_function([](const char*) {});
  std::srand(1);  // the probability fit shuffles its folds with rand()
  svm_model* model = svm_train(&problem, &param);
  ASSERT_EQ(svm_save_model(path.c_str(), model), 0);
  svm_free_and_destroy_model(&model);
}

// The region and curve files of both modes: squares and two diagonals of the unit square.
inline void install_path_files(const installation& install) {
  for (const std::string mode : {"vunek3", "wunek3"}) {
    for (int label = 1; label <= 3; ++label)
      for (int level : {1, 2, 3, 5, 6}) {
        const double low = 0.1 * level, high = 1 - 0.1 * level;
        std::ostringstream square;
        square << low << " " << low << " " << high << " " << low << "\n"
               << high << " " << high << " " << low << " " << high << "\n";
        install.write("/data/vunek3_paths/" + mode + "_path" + std::to_string(label) + "_" +
                          std::to_string(level) + ".dat",
                      square.str());
      }
    install.write("/data/vunek3_paths/" + mode + "_path_a.dat", "0 0 0.5 0.3 1 1\n");
    install.write("/data/vunek3_paths/" + mode + "_path_b.dat", "0 1 0.5 0.6 1 0\n");
  }
}

inline std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (access((dir + "/" + program).c_str(), X_OK) == 0)
      return dir + "/" + program;
  return "";
}

// Ghostscript with the project's Fontmap, which maps the axis label's Cmr10 and Cmmi10 to
// Debian's metrically equal Latin Modern fonts.
inline run_result ghostscript(const std::vector<std::string>& args) {
  const std::string gs = find_on_path("gs");
  if (gs.empty()) {
    ADD_FAILURE() << "gs not found: Ghostscript is installed by scripts/setup.sh";
    return run_result();
  }
  std::vector<std::string> all{"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE"};
  all.insert(all.end(), args.begin(), args.end());
  return run_program(gs, all, {{"GS_LIB", std::string(WVUNEK_SOURCE_DIR) + "/fonts"}});
}

inline std::string lower_case(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Everything a run with a report reads below the installation root: the covering, the
// three models, and the region and curve files.
inline void install_report_files(const installation& install) {
  install_path_files(install);
  install.write("/data/data_ico.dat",
                read_file(std::string(WVUNEK_SOURCE_DIR) + "/data/data_ico.dat"));
  install.write(training_ranges_path, admitting_training_ranges());
  save_band_model(install.root + "/data/vunek_model.dat", 2);
  save_band_model(install.root + "/data/wunek_model.dat", 2);
  save_band_model(install.root + "/data/vunekphaser_model.dat", 3);
}

}  // namespace report_eps

#endif
