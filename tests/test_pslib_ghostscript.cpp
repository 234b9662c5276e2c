// Documents of the PostScript writer run through a real interpreter, Ghostscript: they
// must render without a single error or warning, and the prolog's fonts must be what the
// text writers and the map's axis label expect.
#include <gtest/gtest.h>

#include <unistd.h>  // for access

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "pslib.h"
#include "run_binary.h"

namespace {

std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::string::size_type start = 0;
  while (start <= dirs.size()) {
    std::string::size_type colon = std::min(dirs.find(':', start), dirs.size());
    std::string candidate = dirs.substr(start, colon - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = colon + 1;
  }
  return "";
}

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Runs gs in batch mode; the run must end well and print no error or warning.
run_result run_ghostscript(const std::vector<std::string>& args) {
  std::string gs = find_on_path("gs");
  if (gs.empty()) {
    ADD_FAILURE() << "gs not found: Ghostscript is installed by scripts/setup.sh";
    return run_result();
  }
  std::vector<std::string> all{"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE"};
  all.insert(all.end(), args.begin(), args.end());
  run_result r = run_program(gs, all);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  std::string said = lower_case(r.out + r.err);
  EXPECT_EQ(said.find("error"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(said.find("warning"), std::string::npos) << r.out << r.err;
  return r;
}

const int left = 50, right = 530, bottom = 50, top = 780;

// A document of the report's page box; `draw` fills the first page.
std::string write_document(const std::string& path, int total_pages,
                           const std::function<void(FILE*, int* maxcolor)>& draw) {
  int maxcolor = 0;
  FILE* f = psopen(path.c_str(), left, right, bottom, top, &maxcolor, nullptr, 1, 17, 1,
                   total_pages, 1);
  EXPECT_NE(f, nullptr) << path;
  if (f) {
    draw(f, &maxcolor);
    psclose(f, left, right, bottom, top);
  }
  return path;
}

// Every writer once. The writers that leave their line open are followed by one whose
// text starts with a blank.
void draw_every_writer(FILE* f, float* rgb) {
  pscolor(f, rgb, 0);
  pstext(f, 60, 750, 16, "Title (with parentheses), back\\slash, caf\xe9 \xb7 \xb9 ~");
  psbtext(f, 60, 720, 12, "Bold text");
  pssymbol(f, 200, 720, 12, "abgd");
  psctext(f, 290, 690, 12, "Centred on 290");
  psline(f, 290, 680, 290, 700);
  psrottext(f, 80, 450, 12, "Reading upwards");
  psrotctext(f, 110, 500, 12, "Centred upwards on 500");
  const float zigzag[] = {150, 600, 200, 650, 250, 600, 300, 650};
  pscolor(f, rgb, 2);
  pspath(f, zigzag, 4, 2, 0);
  pspath(f, nullptr, 0, 2, 1);
  const float triangle[] = {350, 600, 450, 600, 400, 680};
  psfilledpath(f, triangle, 3, 2, 0, 0.5f, 1);
  psfilledpath(f, nullptr, 0, 3, 0, 0, 0);
  pscolor(f, rgb, 0);
  pscircle(f, 200, 500, 30);
  pscolor(f, rgb, 4);
  psdisk(f, 300, 500, 20);
  psx(f, 400, 500, 10, 1.5f);
  pscolor(f, rgb, 5);
  pstriangle(f, 150, 350, 250, 350, 200, 420);
  pslwidth(f, 1);
  pscolor(f, rgb, 3);
  psutriangle(f, 270, 350, 370, 350, 320, 420);
  pslwidth(f, 1);
  pscolor(f, rgb, 6);
  psubox(f, 400, 350, 480, 350, 480, 420, 400, 420);
  pslwidth(f, 1);
  psrgbcolorb(f, 0, 0, 0);
  psdash(f, 3);
  psline(f, 150, 330, 480, 330);
  psdash(f, 0);
  psline(f, 150, 320, 480, 320);
  pscolor(f, rgb, 14);
  psmarker(f, 160, 280, 1, 8, 5);
  for (int marker = 2; marker <= 5; ++marker) {
    psrgbcolor(f, 0.5f, 0, 1);
    psmarker(f, 160 + 40 * marker, 280, marker, 8, 8);
    pslwidth(f, 1);
  }
  std::vector<float> x, y;
  for (int i = 0; i < 12; ++i) {
    x.push_back(150 + 25 * i);
    y.push_back(230);
  }
  pscolorb(f, rgb, 15);
  psmarkers(f, x.data(), y.data(), static_cast<int>(x.size()), 3, 1, 1);
  psshade(f, 0.3f, 0, rgb, 19, 0);
  pstext(f, 150, 180, 12, "Grey");
  std::fputs("/Cmex10 findfont 40 scalefont setfont 150 120 moveto /radicalbig glyphshow\n"
             "190 118 40 4 rectfill\n",
             f);
}

TEST(PsGhostscript, RendersEveryWriterOnTwoPages) {
  std::string dir = make_temp_dir("ghostscript_render");
  write_document(dir + "/every_writer.eps", 2, [](FILE* f, int* maxcolor) {
    float* rgb = set_rgb(maxcolor);
    draw_every_writer(f, rgb);
    int page = 1;
    // The next page's first writer starts with a word, right after the page start.
    psnewpage(f, left, right, bottom, top, maxcolor, rgb, 1, 12, 1, 2, &page);
    pscolor(f, rgb, 0);
    pstext(f, 60, 750, 16, "Second page");
    delete[] rgb;
  });
  run_ghostscript({"-sDEVICE=png16m", "-r72", "-sOutputFile=" + dir + "/page%d.png",
                   dir + "/every_writer.eps"});
  for (int page : {1, 2})
    EXPECT_EQ(read_file(dir + "/page" + std::to_string(page) + ".png").substr(1, 3), "PNG")
        << "page " << page;
  EXPECT_TRUE(read_file(dir + "/page3.png").empty());
}

TEST(PsGhostscript, NewPageRightBeforeTheEndIsAValidDocument) {
  std::string dir = make_temp_dir("ghostscript_empty_page");
  write_document(dir + "/empty_last_page.eps", 2, [](FILE* f, int* maxcolor) {
    int page = 1;
    psnewpage(f, left, right, bottom, top, maxcolor, nullptr, 1, 12, 1, 2, &page);
  });
  run_ghostscript({"-dNODISPLAY", dir + "/empty_last_page.eps"});
}

// Runs the document's prolog and first page start, then `program`, and returns what it printed.
std::string printed_after_page_start(const std::string& name, const std::string& program) {
  std::string dir = make_temp_dir(name);
  std::string path = write_document(dir + "/probe.eps", 1, [&](FILE* f, int*) {
    std::fputs(program.c_str(), f);
  });
  return run_ghostscript({"-dNODISPLAY", path}).out;
}

TEST(PsGhostscript, TextFontIsTimesRomanWithTheLatinOneVector) {
  // Codes of the vector whose glyph differs from ISOLatin1Encoding.
  const std::string program =
      "count ==\n"
      "/Times-Roman-Extd findfont /FontName get ==\n"
      "/Times-Roman findfont /Encoding get 8#351 get ==\n"
      "/extd /Times-Roman-Extd findfont /Encoding get def\n"
      "8#040 1 8#377 { /c exch def\n"
      "  c 8#177 lt c 8#240 ge or {\n"
      "    extd c get ISOLatin1Encoding c get ne\n"
      "    { c 8 3 string cvrs print ( ) print extd c get == } if\n"
      "  } if\n"
      "} for\n";
  EXPECT_EQ(printed_after_page_start("ghostscript_encoding", program),
            "0\n/Times-Roman-Extd\n/Oslash\n176 /tilde\n267 /bullet\n271 /dotlessi\n");
}

TEST(PsGhostscript, RadicalGlyphFillsItsBoxAndAdvancesOneEm) {
  // The outline traced without the cache device, its box in glyph units; then the glyph
  // shown by name at 1000 points.
  const std::string program =
      "/Cmex10 findfont dup /FontType get ==\n"
      "begin 1 dict begin\n"
      "/_cl { flattenpath pathbbox 4 array astore { round cvi =only ( ) print } forall\n"
      "       (\\n) print newpath } def\n"
      "false CharStrings /radicalbig get exec\n"
      "end end\n"
      "/Cmex10 findfont 1000 scalefont setfont 0 0 moveto /radicalbig glyphshow\n"
      "currentpoint exch round cvi =only ( ) print round cvi ==\n";
  EXPECT_EQ(printed_after_page_start("ghostscript_radical", program),
            "3\n110 -1159 1020 40 \n1000 0\n");
}

}  // namespace
