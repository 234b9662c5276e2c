// Reading back what the report's plots write: the text of one drawing call captured in
// memory, and the paths, texts and marks found in a document.
#ifndef WVUNEK_TEST_REPORT_EPS_H
#define WVUNEK_TEST_REPORT_EPS_H

#include <sys/stat.h>  // for mkdir

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "run_binary.h"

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

}  // namespace report_eps

#endif
