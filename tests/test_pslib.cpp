// The PostScript writer's output, line by line: the document frame, its resources and
// every drawing and text writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>  // for stat
#include <vector>

#include "pslib.h"
#include "run_binary.h"

namespace {

// Each pslib call is wrapped in a lambda that takes only the stream, so writers with different
// arguments can share one harness and one parameter type.
typedef std::function<int(FILE*)> writer_fn;

// What a writer puts into the stream; the writer must return 1.
std::string written_by(const writer_fn& writer) {
  // open_memstream allocates and grows the buffer itself. buffer and size only hold the final text
  // once the stream is flushed or closed.
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  // EXPECT rather than ASSERT, so the text is still returned and compared even when the writer
  // reports a failure.
  EXPECT_EQ(writer(stream), 1);
  // Closing must come before the string is built. Before the close, buffer and size may not yet
  // include bytes still held in the stream's own buffer.
  std::fclose(stream);
  std::string text(buffer, size);
  // The memstream buffer belongs to the caller after the close and was allocated with malloc, so
  // it is released with free.
  std::free(buffer);
  return text;
}

// Splits at each '\n' and drops the breaks. A trailing break adds no empty line, but a last line
// without a break is kept: "a\nb\n" gives {"a","b"}, "a\n\n" gives {"a",""}, and "" gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // Without this check, output that does not end in a line break would lose its last line.
  if (start < text.size())
    lines.push_back(text.substr(start));
  return lines;
}

// Splits at any run of whitespace, so "8#040  /space" gives the two words "8#040" and "/space",
// and leading or trailing blanks give no empty words.
std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

// The text between the end of `from` and the start of `to`.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  // Only the first occurrence of `from` counts. An empty `from` is found at 0, which makes the
  // result everything before `to`.
  std::string::size_type begin = text.find(from);
  // A missing marker gives the empty string, so a failed search and an empty span compare the
  // same.
  if (begin == std::string::npos)
    return "";
  begin += from.size();
  std::string::size_type end = text.find(to, begin);
  return end == std::string::npos ? "" : text.substr(begin, end - begin);
}

// Deleter for the colour table from set_rgb, released with delete[] as an array.
struct unique_table {
  void operator()(float* table) const { delete[] table; }
};
typedef std::unique_ptr<float[], unique_table> colour_table;

// The colour count set_rgb reports is thrown away here. Each call builds a separate table, which
// HoldsTheNineteenFixedColours checks.
colour_table new_table() {
  int count = 0;
  return colour_table(set_rgb(&count));
}

// Fields are in psopen's argument order: left, right, bottom, top.
struct page_box {
  int left, right, bottom, top;
};
// The page box behind the coordinates in report_page_start and the bounding box 49 49 531 781 in
// report_page_end.
const page_box report_box{50, 530, 50, 780};

// The defaults give the one-page colour document that ReportPageIsWrittenLineForLine expects:
// colour on, background procedure Col01, page 1 of 1.
struct document_options {
  page_box box = report_box;
  int incol = 1;
  int bakcol = 1;
  int total_pages = 1;
  int current_page = 1;
};

// A document of psopen's first page and psclose, as written to a file.
std::string document(const document_options& o, const std::string& name) {
  // A temporary directory per test name keeps parallel or repeated tests from writing the same
  // file.
  std::string path = make_temp_dir(name) + "/page.eps";
  int maxcolor = 0;
  FILE* f = psopen(path.c_str(), o.box.left, o.box.right, o.box.bottom, o.box.top, &maxcolor,
                   nullptr, o.incol, o.bakcol, 0, o.total_pages, o.current_page);
  EXPECT_NE(f, nullptr);
  // Returning early keeps psclose from being handed a null stream after a failed open.
  if (!f)
    return "";
  // psopen reports the number of colours in its table through maxcolor, 19 in every case here.
  EXPECT_EQ(maxcolor, 19);
  // psclose returns 1 when the document was written completely. The file is read only after the
  // close, so all buffered output is on disk.
  EXPECT_EQ(psclose(f, o.box.left, o.box.right, o.box.bottom, o.box.top), 1);
  return read_file(path);
}

// A full disk: the writes fail silently, and the close says so.
TEST(PsDocument, CloseReportsAnIncompleteDocument) {
  // /dev/full can be opened for writing, but every write to it fails for lack of space, so psopen
  // still returns a stream.
  int maxcolor = 0;
  FILE* f = psopen("/dev/full", 50, 530, 50, 780, &maxcolor, nullptr, 1, 1, 0, 1, 1);
  ASSERT_NE(f, nullptr);
  // pstext's result is not checked: its bytes sit in the stream buffer, and the failure only
  // surfaces when psclose flushes.
  pstext(f, 70, 670, 10, "text");
  EXPECT_EQ(psclose(f, 50, 530, 50, 780), 0);
}

// Nineteen colour procedures, Col00 to Col18, with the same three components in the same order as
// the table from set_rgb. Each opens with gsave, which the fill procedures Poly3 and Poly4 close
// with their grestore.
const std::string colour_procedures =
    "/Col00 {gsave   0.0000  0.0000  0.0000 setrgbcolor } def\n"
    "/Col01 {gsave   1.0000  1.0000  1.0000 setrgbcolor } def\n"
    "/Col02 {gsave   1.0000  0.0000  0.0000 setrgbcolor } def\n"
    "/Col03 {gsave   0.0000  1.0000  0.0000 setrgbcolor } def\n"
    "/Col04 {gsave   0.0000  0.0000  1.0000 setrgbcolor } def\n"
    "/Col05 {gsave   1.0000  1.0000  0.0000 setrgbcolor } def\n"
    "/Col06 {gsave   0.8000  0.5000  0.0000 setrgbcolor } def\n"
    "/Col07 {gsave   0.5000  1.0000  0.0000 setrgbcolor } def\n"
    "/Col08 {gsave   0.5000  0.0000  1.0000 setrgbcolor } def\n"
    "/Col09 {gsave   0.5000  1.0000  1.0000 setrgbcolor } def\n"
    "/Col10 {gsave   1.0000  0.5000  1.0000 setrgbcolor } def\n"
    "/Col11 {gsave   0.0000  0.5000  1.0000 setrgbcolor } def\n"
    "/Col12 {gsave   1.0000  1.0000  0.7000 setrgbcolor } def\n"
    "/Col13 {gsave   0.0000  1.0000  1.0000 setrgbcolor } def\n"
    "/Col14 {gsave   1.0000  0.0000  1.0000 setrgbcolor } def\n"
    "/Col15 {gsave   0.8000  0.0000  0.0000 setrgbcolor } def\n"
    "/Col16 {gsave   0.5000  0.0000  0.0000 setrgbcolor } def\n"
    "/Col17 {gsave   0.9700  0.9700  0.9700 setrgbcolor } def\n"
    "/Col18 {gsave   1.0000  1.0000  1.0000 setrgbcolor } def\n";

// Written with or without colour: the no-colour test expects these two right before
// procedures_after_colours.
const std::string procedures_before_colours =
    "/L { moveto lineto stroke } bind def\n"
    "/Col { setrgbcolor } bind def\n";

// The text begins with a blank before /m exactly as the writer puts it. It ends the prolog and the
// setup; the setup re-encodes Times-Roman under the name used by Print, Center and the rotated
// procedures, using encode_vector from the resources.
const std::string procedures_after_colours =
    " /m { moveto } bind def\n"
    "/l { lineto } bind def\n"
    "/clipbox {\n"
    "box\n"
    "clip\n"
    "newpath\n"
    "} bind def\n"
    "/Poly3 { moveto lineto lineto fill grestore } bind def\n"
    "/Pl3 { 6 copy Poly3 moveto moveto moveto closepath stroke } bind def\n"
    "/Pline3 { 6 copy Poly3 moveto lineto lineto closepath stroke } bind def\n"
    "/Poly4 { moveto lineto lineto lineto fill grestore } bind def\n"
    "/Pl4 { 8 copy Poly4 moveto moveto moveto moveto closepath stroke } bind def\n"
    "/Pline4 { 8 copy Poly4 moveto lineto lineto lineto closepath stroke } bind def\n"
    "/D {gsave 1 setlinewidth 2 setlinecap 0 setlinejoin newpath 3 copy 0 360 arc fill "
    "grestore} bind def\n"
    "/Circle { gsave newpath 3 copy 0 360 arc stroke grestore } bind def\n"
    "/MB {gsave translate MFAC dup scale 1 setlinewidth 2 setlinecap 0 setlinejoin newpath} "
    "bind def\n"
    "/FC {0 360 arc fill} bind def\n"
    "/ME /grestore load def\n"
    "/MFAC      5.00 def\n"
    "/Print { /Times-Roman-Extd findfont exch scalefont setfont show } bind def\n"
    "/Bprint { /Times-Bold findfont exch scalefont setfont show } bind def\n"
    "/Gprint { /Symbol findfont exch scalefont setfont show } bind def\n"
    "/Center {\n"
    "  dup /Times-Roman-Extd findfont exch scalefont setfont\n"
    "  exch stringwidth pop -2 div exch -3 div rmoveto\n"
    " } bind def\n"
    "/CenterRot90 {\n"
    "  dup /Times-Roman-Extd findfont exch scalefont setfont\n"
    "  exch stringwidth pop -2 div exch 3 div exch rmoveto\n"
    " } bind def\n"
    "/UncenterRot90 {\n"
    "  dup /Times-Roman-Extd findfont exch scalefont setfont\n"
    "  exch stringwidth } bind def\n"
    "/Rot90 { gsave currentpoint translate 90 rotate } bind def\n"
    "%%EndProlog\n"
    "%%BeginPageSetup\n"
    "  1.000000  1.000000 scale\n"
    "%%EndPageSetup\n"
    "%%BeginSetup\n"
    "1 setlinecap 1 setlinejoin 1 setlinewidth 0 setgray [ ] 0 setdash newpath\n"
    "/Times-Roman /Times-Roman-Extd encode_vector ReEncodeSmall\n"
    "%%EndSetup\n";

// The save, and the gsave after the box path, are undone by "grestore stroke" and "PSLibSave
// restore" in report_page_end. The page box is therefore filled white, used as the clip, and
// finally stroked as a border.
const std::string report_page_start =
    "/PSLibSave save def\n"
    "     50     50 moveto    530     50 lineto    530    780 lineto\n"
    "     50    780 lineto closepath gsave\n"
    "gsave 1.0000 setgray fill grestore\n"
    "clip newpath\n";

// The bounding box lies one point outside the page box on each side: 50-1=49, 530+1=531, 50-1=49
// and 780+1=781.
const std::string report_page_end =
    "grestore stroke\n"
    "PSLibSave restore\n"
    "showpage\n"
    "%%Trailer\n"
    "%%BoundingBox:        49        49       531       781\n"
    "%%EOF\n";

// The header is compared first, because the resources between it and the rest are checked by the
// PsResources tests.
TEST(PsDocument, ReportPageIsWrittenLineForLine) {
  std::string text = document({}, "report_page");
  const std::string header =
      "%!PS-Adobe-3.0 EPSF-3.0\n"
      "%%Creator: VUNEK PostScriptLib\n"
      "%%DocumentNeededResources: font Times-Roman Symbol Times-Bold\n"
      "%%BoundingBox: (atend)\n"
      "%%Pages:  1\n"
      "%%EndComments\n"
      "%%BeginProlog\n"
      "%%BeginResource: latin1_prolog\n";
  // ASSERT, because the later comparison assumes the header matched.
  ASSERT_EQ(text.compare(0, header.size(), header), 0) << text.substr(0, header.size());
  // With colour, psopen's output ends with the page box outlined by the background procedure Col01
  // through Pline4, before the page end written by psclose.
  const std::string after_resources = procedures_before_colours + colour_procedures +
                                      procedures_after_colours + "%%Page:    1    1\n" +
                                      report_page_start +
                                      "Col01     50     50    530     50    530    780     50"
                                      "    780 Pline4\n" +
                                      report_page_end;
  // The radical font closes the resources with a line "%EOF". The trailer's "%%EOF" does not
  // match, since the pattern needs a single '%' right after a line break. The offset 6 skips the
  // six characters of "\n%EOF\n".
  std::string::size_type font_end = text.find("\n%EOF\n");
  ASSERT_NE(font_end, std::string::npos);
  EXPECT_EQ(text.substr(font_end + 6), after_resources);
}

// Without colour, neither the Col procedures nor the Col01 Pline4 line are written, but the white
// fill of the page box stays.
TEST(PsDocument, WithoutColourNoColourProceduresNoBackground) {
  document_options o;
  o.incol = 0;
  std::string text = document(o, "no_colour");
  // Everything between the resources and the page comment is just the two fixed procedure groups,
  // with nothing in their place.
  EXPECT_EQ(between(text, "\n%EOF\n", "%%Page:"),
            procedures_before_colours + procedures_after_colours);
  // The page start runs straight into the page end; nothing is drawn between them.
  EXPECT_EQ(between(text, "%%Page:    1    1\n", "grestore stroke\n"), report_page_start);
}

struct page_case {
  const char* name;
  document_options options;
  std::string pages_line;
  // The page comment, the save, the box path and, with colour, the background line, as one exact
  // string.
  std::string page_start;  // from the page comment to the end of psopen's output
  std::string bounding_box;
};

// gtest prints a failing parameter through this, so the case name is shown instead of the struct's
// raw bytes.
void PrintTo(const page_case& c, std::ostream* os) { *os << c.name; }

class PsPageStart : public ::testing::TestWithParam<page_case> {};

TEST_P(PsPageStart, WritesPageCountsBoxAndBackground) {
  const page_case& c = GetParam();
  std::string text = document(c.options, c.name);
  EXPECT_NE(text.find("\n" + c.pages_line + "\n"), std::string::npos) << c.pages_line;
  std::string::size_type page = text.find("%%Page:");
  ASSERT_NE(page, std::string::npos);
  // If the page end is missing, end is npos and substr takes the rest of the text, so the
  // comparison fails and shows it.
  std::string::size_type end = text.find("grestore stroke\nPSLibSave restore\n", page);
  EXPECT_EQ(text.substr(page, end - page), c.page_start);
  // The bounding box is written in the trailer directly before "%%EOF", since the header only
  // promises it "(atend)".
  EXPECT_NE(text.find("\n%%Trailer\n" + c.bounding_box + "\n%%EOF\n"), std::string::npos);
}

document_options options_of(page_box box, int incol, int bakcol, int total, int current) {
  document_options o;
  o.box = box;
  o.incol = incol;
  o.bakcol = bakcol;
  o.total_pages = total;
  o.current_page = current;
  return o;
}

// The third case traces through: box 0 612 0 792 gives the bounding box -1 -1 613 793, the
// background line uses Col17 because bakcol is 17, "%%Pages: 12" takes the total, and "%%Page:
// 3   12" puts the current page before the total, each four wide.
INSTANTIATE_TEST_SUITE_P(
    Pages, PsPageStart,
    ::testing::Values(
        page_case{"report", options_of(report_box, 1, 1, 1, 1), "%%Pages:  1",
                  "%%Page:    1    1\n" + report_page_start +
                      "Col01     50     50    530     50    530    780     50    780 Pline4\n",
                  "%%BoundingBox:        49        49       531       781"},
        page_case{"no_colour", options_of(report_box, 0, 1, 1, 1), "%%Pages:  1",
                  "%%Page:    1    1\n" + report_page_start,
                  "%%BoundingBox:        49        49       531       781"},
        page_case{"letter_grey_third_of_twelve", options_of({0, 612, 0, 792}, 1, 17, 12, 3),
                  "%%Pages: 12",
                  "%%Page:    3   12\n/PSLibSave save def\n"
                  "      0      0 moveto    612      0 lineto    612    792 lineto\n"
                  "      0    792 lineto closepath gsave\n"
                  "gsave 1.0000 setgray fill grestore\nclip newpath\n"
                  "Col17      0      0    612      0    612    792      0    792 Pline4\n",
                  "%%BoundingBox:        -1        -1       613       793"}),
    [](const ::testing::TestParamInfo<page_case>& info) { return std::string(info.param.name); });

TEST(PsDocument, OpenFailsWithoutWritingWhenTheFileCannotBeCreated) {
  std::string dir = make_temp_dir("unwritable");
  // The parent directories do not exist, so the file cannot be created.
  std::string path = dir + "/no/such/dir/page.eps";
  int maxcolor = 0;
  EXPECT_EQ(psopen(path.c_str(), 50, 530, 50, 780, &maxcolor, nullptr, 1, 1, 1, 1, 1), nullptr);
  struct stat info;
  // stat failing on the first missing directory shows that psopen created no directories on its
  // way to failing.
  EXPECT_NE(stat((dir + "/no").c_str(), &info), 0);
}

struct new_page_case {
  const char* name;
  int incol;
  std::string expected;
};

void PrintTo(const new_page_case& c, std::ostream* os) { *os << c.name; }

class PsNewPage : public ::testing::TestWithParam<new_page_case> {};

// Ends page 1 and opens page 2 on a memory stream, with the report box, the table and background
// number 12.
TEST_P(PsNewPage, EndsThePageAndStartsTheNext) {
  const new_page_case& c = GetParam();
  colour_table table = new_table();
  // maxcolor starts at the 19 psopen would have reported. page is the counter that psnewpage
  // advances.
  int maxcolor = 19, page = 1;
  EXPECT_EQ(written_by([&](FILE* f) {
              return psnewpage(f, 50, 530, 50, 780, &maxcolor, table.get(), c.incol, 12, 1, 2,
                               &page);
            }),
            c.expected);
  // psnewpage moves the caller's page counter forward through the pointer, from 1 to 2.
  EXPECT_EQ(page, 2);
}

// Ends the old page like the first three lines of report_page_end, but without the trailer. Its
// page comment uses two-wide fields, unlike psopen's four-wide ones.
const std::string new_page_start =
    "grestore stroke\nPSLibSave restore\nshowpage\n%%Page:  2  2\n" + report_page_start;

// The background line ends with a line break, so that whatever the page draws next, or
// the page end, starts a line of its own.
INSTANTIATE_TEST_SUITE_P(
    Pages, PsNewPage,
    ::testing::Values(new_page_case{"colour", 1,
                                    new_page_start +
                                        "Col12     50     50    530     50    530    780     50"
                                        "    780 Pl4\n"},
                      new_page_case{"no_colour", 0, new_page_start}),
    [](const ::testing::TestParamInfo<new_page_case>& info) {
      // The case name becomes the test name suffix, so it must be a valid gtest identifier.
      return std::string(info.param.name);
    });

TEST(PsColourTable, HoldsTheNineteenFixedColours) {
  // 57 values are 19 colours of three components each, matching Col00 to Col18 in
  // colour_procedures. The float literals must compare exactly, so the table has to hold the very
  // same float values.
  const float expected[57] = {0,    0,    0,    1,    1,    1,    1,    0,    0,    0,    1, 0,
                              0,    0,    1,    1,    1,    0,    0.8f, 0.5f, 0,    0.5f, 1, 0,
                              0.5f, 0,    1,    0.5f, 1,    1,    1,    0.5f, 1,    0,    0.5f, 1,
                              1,    1,    0.7f, 0,    1,    1,    1,    0,    1,    0.8f, 0,    0,
                              0.5f, 0,    0,    0.97f, 0.97f, 0.97f, 1,  1,    1};
  int maxcolor = 0;
  // The table is released through colour_table even if a later expectation fails.
  colour_table table(set_rgb(&maxcolor));
  EXPECT_EQ(maxcolor, 19);
  for (int i = 0; i < 57; ++i)
    EXPECT_EQ(table[i], expected[i]) << "value " << i;
  colour_table other = new_table();
  // Two calls must not share storage; otherwise one of the two owners would free the other's
  // table.
  EXPECT_NE(other.get(), table.get());
}

// The resources of the prolog.

std::string resources() { return written_by(psresource_new); }

TEST(PsResources, ReEncodingProcedureIsItsOwnResource) {
  // An empty `from` takes the text from the start, up to the encoding resource.
  std::vector<std::string> lines =
      lines_of(between(resources(), "", "%%BeginResource: latin1_encoding"));
  // At least six lines, so lines[2] and the last two lines are distinct lines.
  ASSERT_GT(lines.size(), 5u);
  EXPECT_EQ(lines[0], "%%BeginResource: latin1_prolog");
  // The second line is a single blank.
  EXPECT_EQ(lines[1], " ");
  EXPECT_EQ(lines[2], "% ReEncodeSmall from Adobe Postscript Tutorial and Cookbook");
  EXPECT_EQ(lines[lines.size() - 2], "}def");
  EXPECT_EQ(lines.back(), "%%EndResource");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "/reencsmalldict 12 dict def"), lines.end());
}

// The rows of the encoding array, without its opening "/encode_vector [" and closing "] def".
std::vector<std::string> encoding_rows() {
  return lines_of(between(resources(),
                          "%%BeginResource: latin1_encoding\n/encode_vector [\n",
                          "] def\n%%EndResource\n"));
}

// Codes 040 to 0176 are 95 entries and 0240 to 0377 are 96, which makes 191 = 63 rows of three
// plus one row of two, so 64 rows.
TEST(PsResources, EncodingVectorHasSixtyFourRowsOfFixedWidth) {
  std::vector<std::string> rows = encoding_rows();
  ASSERT_EQ(rows.size(), 64u);
  for (size_t i = 0; i + 1 < rows.size(); ++i)
    EXPECT_EQ(rows[i].size(), 63u) << "row " << i + 1 << ": " << rows[i];
  EXPECT_EQ(rows.back().size(), 49u);
  EXPECT_EQ(rows.front(), "8#040  /space        8#041  /exclam       8#042  /quotedbl     ");
  EXPECT_EQ(rows.back().substr(0, 38), "8#376  /thorn        8#377  /ydieresis");
}

TEST(PsResources, EncodingVectorGivesEveryCodeItsLatinOneName) {
  std::vector<int> codes;
  std::map<int, std::string> names;
  int rows_with_three = 0;
  for (const std::string& row : encoding_rows()) {
    // A row is nothing but pairs "8#ooo  /name" and the blanks between them.
    std::vector<std::string> words = words_of(row);
    // An odd count would mean a code without a name, or stray text in the row.
    ASSERT_EQ(words.size() % 2, 0u) << row;
    for (size_t i = 0; i < words.size(); i += 2) {
      const std::string& code = words[i];
      // A code is "8#" followed by exactly three octal digits.
      ASSERT_TRUE(code.size() == 5 && code.compare(0, 2, "8#") == 0 &&
                  code.find_first_not_of("01234567", 2) == std::string::npos)
          << row;
      ASSERT_EQ(words[i + 1][0], '/') << row;
      // Code and name are separated by exactly two blanks, which words_of alone would not show.
      ASSERT_NE(row.find(code + "  " + words[i + 1]), std::string::npos) << row;
      // Base 8: "8#040" gives 32.
      codes.push_back(std::stoi(code.substr(2), nullptr, 8));
      names[codes.back()] = words[i + 1].substr(1);
    }
    // Counts the rows that hold three pairs (six words).
    rows_with_three += words.size() == 6;
  }
  EXPECT_EQ(rows_with_three, 63);
  std::vector<int> expected_codes;
  for (int c = 040; c <= 0176; ++c)
    expected_codes.push_back(c);
  for (int c = 0240; c <= 0377; ++c)
    expected_codes.push_back(c);
  // The codes come in ascending order with no gaps or repeats, and 0177 to 0237 are left out.
  EXPECT_EQ(codes, expected_codes);
  // Both 040 and 0240 map to space, while 055 is minus and 0255 is hyphen.
  const std::map<int, std::string> samples = {
      {040, "space"},     {047, "quoteright"},    {055, "minus"},         {0101, "A"},
      {0140, "quoteleft"}, {0176, "tilde"},       {0240, "space"},        {0253, "guillemotleft"},
      {0255, "hyphen"},   {0263, "threesuperior"}, {0267, "bullet"},       {0271, "dotlessi"},
      {0273, "guillemotright"}, {0351, "eacute"}, {0377, "ydieresis"}};
  for (const auto& sample : samples)
    EXPECT_EQ(names[sample.first], sample.second) << "code " << sample.first;
}

TEST(PsResources, RadicalFontHasItsFixedLines) {
  // The font follows the last resource comment.
  std::string text = resources();
  // 14 is the length of "%%EndResource\n", so the lines start just after the last resource.
  std::vector<std::string> lines = lines_of(text.substr(text.rfind("%%EndResource\n") + 14));
  ASSERT_GT(lines.size(), 40u);
  EXPECT_EQ(lines[0], " %!PS-Adobe-3.0 Resource-Font");
  EXPECT_EQ(lines[1], "   %Title: cmex10");
  // The third and fourth lines are single-'%' comments whose text is not fixed.
  for (int i : {2, 3})
    EXPECT_TRUE(lines[i].size() > 1 && lines[i][0] == '%' && lines[i][1] != '%') << lines[i];
  const std::vector<std::string> fixed = {
      "25 dict begin",
      "/_d{bind def}bind def",
      "/_m{moveto}_d",
      "/_l{lineto}_d",
      "/_cl{closepath eofill}_d",
      "/_c{curveto}_d",
      "/_sc{7 -1 roll{setcachedevice}{pop pop pop pop pop pop}ifelse}_d",
      "/_e{exec}_d",
      "/FontName /Cmex10 def",
      "/PaintType 0 def",
      "/FontMatrix[.001 0 0 .001 0 0]def",
      "/FontBBox[-23 -2959 1454 772]def",
      "/FontType 3 def",
      "/Encoding StandardEncoding def",
      "/FontInfo 10 dict dup begin",
      "/FamilyName (cmex10) def",
      "/FullName (cmex10) def"};
  // The fixed dictionary lines follow those four lines directly.
  ASSERT_TRUE(std::equal(fixed.begin(), fixed.end(), lines.begin() + 4));
  size_t notice = 4 + fixed.size();
  const std::string& notice_line = lines[notice];
  // The notice must have no parenthesis or backslash inside. The first of "()\\" found from
  // position 9 must be the closing parenthesis, five characters from the end.
  EXPECT_TRUE(notice_line.compare(0, 9, "/Notice (") == 0 &&
              notice_line.compare(notice_line.size() - 5, 5, ") def") == 0 &&
              notice_line.find_first_of("()\\", 9) == notice_line.size() - 5)
      << notice_line;
  const std::vector<std::string> info_end = {
      "/Weight (Regular) def",    "/Version (1.1/12-Nov-94) def",
      "/ItalicAngle 0.0 def",     "/isFixedPitch false def",
      "/UnderlinePosition -133 def", "/UnderlineThickness 20 def",
      "end readonly def",         "/CharStrings 1 dict dup begin",
      "/radicalbig{1000 0 110 -1159 1020 40 _sc"};
  // The info lines continue right after the notice, ending with the glyph's header line.
  ASSERT_TRUE(std::equal(info_end.begin(), info_end.end(), lines.begin() + notice + 1));
  const std::vector<std::string> tail = {"_cl}_d",
                                         "end readonly def",
                                         "/BuildGlyph",
                                         " {exch begin",
                                         " CharStrings exch",
                                         " 2 copy known not{pop /.notdef}if",
                                         " true 3 1 roll get exec",
                                         " end}_d",
                                         "/BuildChar {",
                                         " 1 index /Encoding get exch get",
                                         " 1 index /BuildGlyph get exec",
                                         "}_d",
                                         "FontName currentdict end definefont pop",
                                         "%EOF"};
  // Compared from the end with reverse iterators, so the outline between can vary in length.
  ASSERT_TRUE(std::equal(tail.rbegin(), tail.rend(), lines.rbegin()));
}

// Checks the outline lines between the glyph header and its closing "_cl}_d".
TEST(PsResources, RadicalGlyphIsOneOutlineInsideItsBox) {
  std::string text = resources();
  std::vector<std::string> outline =
      lines_of(between(text, "/radicalbig{1000 0 110 -1159 1020 40 _sc\n", "_cl}_d\n"));
  ASSERT_GE(outline.size(), 3u);
  for (size_t i = 0; i < outline.size(); ++i) {
    std::vector<std::string> words = words_of(outline[i]);
    ASSERT_FALSE(words.empty());
    const std::string& op = words.back();
    ASSERT_TRUE(op == "_m" || op == "_l" || op == "_c") << outline[i];
    // Only the first line may be a moveto, so the glyph is a single closed subpath.
    EXPECT_EQ(op == "_m", i == 0) << "one moveto, at the start: " << outline[i];
    std::vector<int> values;
    for (size_t k = 0; k + 1 < words.size(); ++k) {
      size_t used = 0;
      values.push_back(std::stoi(words[k], &used));
      // `used` must reach the end of the word, so "12.5" or "12x" fail instead of being cut to 12.
      EXPECT_EQ(used, words[k].size()) << outline[i];
    }
    // A curveto takes three points, while a moveto or lineto takes one.
    EXPECT_EQ(values.size(), op == "_c" ? 6u : 2u) << outline[i];
    for (size_t k = 0; k + 1 < values.size(); k += 2) {
      // x must lie between llx 110 and urx 1020, and y between lly -1159 and ury 40.
      EXPECT_TRUE(values[k] >= 110 && values[k] <= 1020) << outline[i];
      EXPECT_TRUE(values[k + 1] >= -1159 && values[k + 1] <= 40) << outline[i];
    }
  }
}

// The drawing and text writers.

struct writer_case {
  // Becomes the test name suffix through writer_name.
  const char* name;
  writer_fn write;
  // The stream's exact contents, including whether the output ends with a line break.
  std::string expected;
};

void PrintTo(const writer_case& c, std::ostream* os) { *os << c.name; }

class PsWriter : public ::testing::TestWithParam<writer_case> {};

// written_by also expects each writer to return 1.
TEST_P(PsWriter, WritesItsLines) { EXPECT_EQ(written_by(GetParam().write), GetParam().expected); }

// Three points as interleaved x,y pairs.
const float triangle[] = {1, 2, 3, 4, 5, 6};
// Printed with two decimals, 10.126 becomes "10.13".
const float one_point[] = {10.126f, 20};
const colour_table& shared_table() {
  // A function-local static is built once on first use and shared by all colour cases.
  static const colour_table table = new_table();
  return table;
}

std::string writer_name(const ::testing::TestParamInfo<writer_case>& info) {
  return info.param.name;
}

// Positions are rounded to whole points in fields seven wide (57.4 gives 57 and 760.6 gives 761).
// The size is printed as %4.1f. Bold and symbol text move down by a quarter of the size:
// 100.6-2.5=98.1 gives 98, and 30-2=28. Centred and rotated texts write the string twice, once to
// measure and once to print, and the rotated ones wrap everything in gsave and grestore.
INSTANTIATE_TEST_SUITE_P(
    Texts, PsWriter,
    ::testing::Values(
        writer_case{"text_rounds_to_whole_points",
                    [](FILE* f) { return pstext(f, 57.4f, 760.6f, 10, "Title"); },
                    "     57    761 moveto\n(Title)\n10.0 Print\n"},
        writer_case{"text_small_size", [](FILE* f) { return pstext(f, 57.4f, 760.6f, 8, "a"); },
                    "     57    761 moveto\n(a)\n 8.0 Print\n"},
        writer_case{"bold_text_lowered_by_a_quarter",
                    [](FILE* f) { return psbtext(f, 100, 100.6f, 10, "Bold"); },
                    "    100     98 moveto\n(Bold)\n10.0 Bprint\n"},
        writer_case{"symbol_text_lowered_by_a_quarter",
                    [](FILE* f) { return pssymbol(f, 20, 30, 8, "abc"); },
                    "     20     28 moveto\n(abc)\n 8.0 Gprint\n"},
        writer_case{"centred_text", [](FILE* f) { return psctext(f, 290, 690, 12, "Mid"); },
                    "    290    690 moveto\n(Mid)\n12.0 Center\n(Mid)\n12.0 Print\n"},
        writer_case{"upward_text", [](FILE* f) { return psrottext(f, 72, 400, 12, "Up"); },
                    "gsave\n     72    400 moveto\n(Up)\n12.0 UncenterRot90 Rot90\n(Up)\n"
                    "12.0 Print\nstroke\ngrestore\n"},
        writer_case{"upward_centred_text",
                    [](FILE* f) { return psrotctext(f, 72, 400, 12, "Up"); },
                    "gsave\n     72    400 moveto\n(Up)\n12.00 CenterRot90 Rot90\n(Up)\n"
                    "12.00 Print\nstroke\ngrestore\n"}),
    writer_name);

// Several writers end without a line break (the dash, Pl3, Pline3 and Pl4), so whatever is written
// next continues on the same line. Line ends are rounded like text (20.6 gives 21 and 400.2 gives
// 400), while the disk keeps five decimals. The x marker defines a procedure o on every call and
// then calls it at the point.
INSTANTIATE_TEST_SUITE_P(
    Lines, PsWriter,
    ::testing::Values(
        writer_case{"line_width", [](FILE* f) { return pslwidth(f, 0.5f); },
                    " 0.50 setlinewidth\n"},
        writer_case{"dash_on_off", [](FILE* f) { return psdash(f, 3); }, " [ 3  3 ]  0 setdash"},
        writer_case{"dash_two_digits", [](FILE* f) { return psdash(f, 12); },
                    " [12 12 ]  0 setdash"},
        writer_case{"dash_solid", [](FILE* f) { return psdash(f, 0); }, "[]  0 setdash"},
        writer_case{"line", [](FILE* f) { return psline(f, 10.4f, 20.6f, 300, 400.2f); },
                    "     10     21    300    400 L\n"},
        writer_case{"circle", [](FILE* f) { return pscircle(f, 200, 500, 30); },
                    "    200    500     30 Circle\n"},
        writer_case{"disk", [](FILE* f) { return psdisk(f, 1.5f, 2.25f, 3); },
                    "   1.50000    2.25000    3.00000 D\n"},
        writer_case{"x_marker", [](FILE* f) { return psx(f, 100, 200, 5, 1.5f); },
                    " gsave\n/o {\n1.500000 setlinewidth\n0.000 setgray\nnewpath\ntranslate\n"
                    "-5.000000 -5.000000 m\n5.000000 5.000000 l\n-5.000000 5.000000 m\n"
                    "5.000000 -5.000000 l\n} bind def\n100.000000 200.000000 o\nstroke\n"
                    "grestore\n"},
        writer_case{"filled_triangle", [](FILE* f) { return psutriangle(f, 1, 2, 3, 4, 5, 6); },
                    "      1      2      3      4      5      6 Pl3"},
        writer_case{"outlined_triangle",
                    [](FILE* f) { return pstriangle(f, 1, 2, 3, 4, 5, 6); },
                    "      1      2      3      4      5      6 Pline3"},
        writer_case{"filled_box", [](FILE* f) { return psubox(f, 1, 2, 3, 4, 5, 6, 7, 8); },
                    "      1      2      3      4      5      6      7      8 Pl4"},
        writer_case{"outlined_box", [](FILE* f) { return psbbox(f, 1, 2, 3, 4, 5, 6, 7, 8); },
                    "      1      2      3      4      5      6      7      8 Pline4\n"}),
    writer_name);

// The last argument names the path procedure, so 7 gives /p7. Points are printed with two
// decimals: the first as m, the rest as l. With no points the procedure holds only newpath. The
// filled path sets the colour from its three components before fill and stroke.
INSTANTIATE_TEST_SUITE_P(
    Paths, PsWriter,
    ::testing::Values(
        writer_case{"path_of_no_points",
                    [](FILE* f) { return pspath(f, nullptr, 0, 1.5f, 7); },
                    "gsave\n/p7 {\nnewpath\n} bind def\n1.500000 setlinewidth\n0 setlinecap\n"
                    "p7\nstroke\ngrestore\n"},
        writer_case{"path_of_one_point", [](FILE* f) { return pspath(f, one_point, 1, 2, 0); },
                    "gsave\n/p0 {\nnewpath\n10.13 20.00 m\n} bind def\n2.000000 setlinewidth\n"
                    "0 setlinecap\np0\nstroke\ngrestore\n"},
        writer_case{"path_of_three_points",
                    [](FILE* f) { return pspath(f, triangle, 3, 0.25f, 101); },
                    "gsave\n/p101 {\nnewpath\n1.00 2.00 m\n3.00 4.00 l\n5.00 6.00 l\n} bind def\n"
                    "0.250000 setlinewidth\n0 setlinecap\np101\nstroke\ngrestore\n"},
        writer_case{"filled_path",
                    [](FILE* f) { return psfilledpath(f, triangle, 3, 100, 1, 0.5f, 0); },
                    "gsave\n/p100 {\nnewpath\n1.00 2.00 m\n3.00 4.00 l\n5.00 6.00 l\n} bind def\n"
                    "0 setlinecap\n1.000000 0.500000 0.000000 setrgbcolor\ngsave\np100\nfill\n"
                    "stroke\ngrestore\n"},
        writer_case{"filled_path_of_no_points",
                    [](FILE* f) { return psfilledpath(f, nullptr, 0, 3, 0, 0, 1); },
                    "gsave\n/p3 {\nnewpath\n} bind def\n0 setlinecap\n"
                    "0.000000 0.000000 1.000000 setrgbcolor\ngsave\np3\nfill\nstroke\ngrestore\n"}),
    writer_name);

// pscolor picks entry 2 of the shared table, components 6 to 8, which are 1 0 0. The b variants
// write the colour without gsave. With a table, psshade writes only the procedure name Col03,
// without a break. Without a table it writes a grey level taken from its first argument.
INSTANTIATE_TEST_SUITE_P(
    Colours, PsWriter,
    ::testing::Values(
        writer_case{"table_colour_red",
                    [](FILE* f) { return pscolor(f, shared_table().get(), 2); },
                    "gsave   1.0000  0.0000  0.0000 Col\n"},
        writer_case{"table_colour_orange",
                    [](FILE* f) { return pscolor(f, shared_table().get(), 6); },
                    "gsave   0.8000  0.5000  0.0000 Col\n"},
        writer_case{"rgb_colour", [](FILE* f) { return psrgbcolor(f, 0.1f, 0.2f, 0.3f); },
                    "gsave   0.1000  0.2000  0.3000 Col\n"},
        writer_case{"table_colour_without_save",
                    [](FILE* f) { return pscolorb(f, shared_table().get(), 17); },
                    "  0.9700  0.9700  0.9700 Col\n"},
        writer_case{"rgb_colour_without_save",
                    [](FILE* f) { return psrgbcolorb(f, 1, 0.5f, 0); },
                    "  1.0000  0.5000  0.0000 Col\n"},
        writer_case{"shade_as_colour_procedure",
                    [](FILE* f) { return psshade(f, 0.5f, 3, shared_table().get(), 19, 1); },
                    "Col03"},
        writer_case{"shade_as_grey", [](FILE* f) { return psshade(f, 0.25f, 3, nullptr, 0, 0); },
                    "gsave 0.2500 setgray\n"}),
    writer_name);

// Type 1 is a rectangle with half width 10 and half height 5 around 100,100: 90 to 110 by 95 to
// 105. Type 2 is a circle of radius 10, type 3 a disk, and type 4 a triangle. Types 0 and 5 write
// nothing but still return 1. psmarkers defines PT with its sixth argument as the disk radius, as
// in 2.00 and 0.75.
INSTANTIATE_TEST_SUITE_P(
    Markers, PsWriter,
    ::testing::Values(
        writer_case{"marker_rectangle",
                    [](FILE* f) { return psmarker(f, 100, 100, 1, 10, 5); },
                    "     90     95     90    105    110    105    110     95 Pline4\n"},
        writer_case{"marker_circle", [](FILE* f) { return psmarker(f, 100, 100, 2, 10, 5); },
                    "    100    100     10 Circle\n"},
        writer_case{"marker_disk", [](FILE* f) { return psmarker(f, 100, 100, 3, 10, 5); },
                    " 100.00000  100.00000   10.00000 D\n"},
        writer_case{"marker_triangle", [](FILE* f) { return psmarker(f, 100, 100, 4, 10, 10); },
                    "     90     94    110     94    100    112 Pline3"},
        writer_case{"marker_none", [](FILE* f) { return psmarker(f, 100, 100, 0, 10, 10); }, ""},
        writer_case{"marker_unknown", [](FILE* f) { return psmarker(f, 100, 100, 5, 10, 10); },
                    ""},
        writer_case{"markers_of_no_points",
                    [](FILE* f) { return psmarkers(f, nullptr, nullptr, 0, 1, 2, 3); },
                    "/PT {MB 0 0  2.00 FC ME} bind def\n\n"},
        writer_case{"markers_of_two_points",
                    [](FILE* f) {
                      // Mixed signs and fractions show the %10.5f fields for each point.
                      const float x[] = {1, 2.5f}, y[] = {-3, 40};
                      return psmarkers(f, x, y, 2, 4, 0.75f, 9);
                    },
                    "/PT {MB 0 0  0.75 FC ME} bind def\n"
                    "   1.00000   -3.00000 PT    2.50000   40.00000 PT \n"}),
    writer_name);

// Ten markers a line, and one line more: a line break after the last full line too.
TEST(PsMarkers, WritesTenMarkersALine) {
  // per_line lists the markers on each line after the PT definition. A trailing 0 is the empty
  // line left when the count is a multiple of ten.
  const struct {
    int n;
    std::vector<int> per_line;
  } cases[] = {{0, {0}}, {9, {9}}, {10, {10, 0}}, {25, {10, 10, 5}}, {30, {10, 10, 10, 0}}};
  std::vector<float> x(30), y(30);
  for (int i = 0; i < 30; ++i) {
    x[i] = float(i);
    y[i] = 2.0f * float(i);
  }
  for (const auto& c : cases) {
    std::vector<std::string> lines = lines_of(
        written_by([&](FILE* f) { return psmarkers(f, x.data(), y.data(), c.n, 1, 1, 1); }));
    // One more line than per_line, for the PT definition.
    ASSERT_EQ(lines.size(), c.per_line.size() + 1) << c.n << " points";
    EXPECT_EQ(lines[0], "/PT {MB 0 0  1.00 FC ME} bind def");
    int point = 0;
    for (size_t k = 0; k < c.per_line.size(); ++k) {
      std::string expected;
      for (int i = 0; i < c.per_line[k]; ++i, ++point) {
        char pair[40];
        // Builds each pair with the writer's own format: point 3 gives "   3.00000    6.00000 PT
        // ".
        std::snprintf(pair, sizeof pair, "%10.5f %10.5f PT ", double(point), 2.0 * point);
        expected += pair;
      }
      EXPECT_EQ(lines[k + 1], expected) << c.n << " points, line " << k;
    }
  }
}

// Texts: every text writer escapes backslash and parentheses and passes other bytes.

struct text_writer {
  const char* name;
  std::function<int(FILE*, const char*)> write;
  // The centred and rotated writers write the text once to measure it and once to show it.
  int text_lines;  // how often the writer puts the text into the document
};

const text_writer text_writers[] = {
    {"pstext", [](FILE* f, const char* t) { return pstext(f, 1, 2, 10, t); }, 1},
    {"psbtext", [](FILE* f, const char* t) { return psbtext(f, 1, 2, 10, t); }, 1},
    {"pssymbol", [](FILE* f, const char* t) { return pssymbol(f, 1, 2, 10, t); }, 1},
    {"psctext", [](FILE* f, const char* t) { return psctext(f, 1, 2, 10, t); }, 2},
    {"psrottext", [](FILE* f, const char* t) { return psrottext(f, 1, 2, 10, t); }, 2},
    {"psrotctext", [](FILE* f, const char* t) { return psrotctext(f, 1, 2, 10, t); }, 2}};

// Every backslash is doubled and every parenthesis is escaped, even when balanced. Bytes above 127
// and "%%EOF" inside the text pass through unchanged.
TEST(PsTextEscaping, EveryTextWriterEscapesBackslashAndParentheses) {
  const struct {
    const char* text;
    // The exact text line, including the enclosing parentheses.
    const char* written;
  } texts[] = {{"plain words", "(plain words)"},
               {"", "()"},
               {"f(x) = (a)", "(f\\(x\\) = \\(a\\))"},
               {"unbalanced )(", "(unbalanced \\)\\()"},
               {"C:\\dir\\", "(C:\\\\dir\\\\)"},
               {"\\) %%EOF", "(\\\\\\) %%EOF)"},
               {"caf\xe9 \xb0 \xb7 \xff", "(caf\xe9 \xb0 \xb7 \xff)"}};
  for (const text_writer& writer : text_writers)
    for (const auto& t : texts) {
      std::vector<std::string> lines =
          lines_of(written_by([&](FILE* f) { return writer.write(f, t.text); }));
      int found = 0;
      for (const std::string& line : lines)
        if (!line.empty() && line[0] == '(') {
          EXPECT_EQ(line, t.written) << writer.name;
          ++found;
        }
      // Checks that no text line was missed, and that none was written more often than the
      // writer's count.
      EXPECT_EQ(found, writer.text_lines) << writer.name << " with " << t.text;
    }
}

}  // namespace
