// Writes the EPS document frame, its prolog with the embedded resources, and the drawing
// and text operations, as PostScript text.
#include "pslib.h"

#include <algorithm>  // for copy, max, min
#include <string>
#include <vector>

namespace {

// Number of colours in colour_table. set_rgb reports it through maxcolor, and
// write_colour_procedures writes one ColNN procedure per index.
constexpr int colour_count = 19;

// Red, green, blue of each colour index.
constexpr float colour_table[3 * colour_count] = {
    0, 0, 0,          1, 1, 1,          1, 0, 0,     0, 1, 0,     0, 0, 1,
    1, 1, 0,          0.8f, 0.5f, 0,    0.5f, 1, 0,  0.5f, 0, 1,  0.5f, 1, 1,
    1, 0.5f, 1,       0, 0.5f, 1,       1, 1, 0.7f,  0, 1, 1,     1, 0, 1,
    0.8f, 0, 0,       0.5f, 0, 0,       0.97f, 0.97f, 0.97f,      1, 1, 1};

// ReEncodeSmall, with which the setup makes Times-Roman-Extd for the text writers.
const char* const reencode_resource = R"ps(%%BeginResource: latin1_prolog
 
% ReEncodeSmall from Adobe Postscript Tutorial and Cookbook
/reencsmalldict 12 dict def
% basefontname newfontname [code /name ...] ReEncodeSmall -
/ReEncodeSmall
{ reencsmalldict begin
  /newcodesandnames exch def
  /newfontname exch def
  /basefontname exch def
  /basefontdict basefontname findfont def
  /newfont basefontdict maxlength dict def
  basefontdict
  { 1 index /FID eq
    { pop pop }
    { 1 index /Encoding eq { dup length array copy } if
      newfont 3 1 roll put }
    ifelse
  } forall
  newfont /FontName newfontname put
  0 2 newcodesandnames length 1 sub
  { dup newcodesandnames exch get
    exch 1 add newcodesandnames exch get
    newfont /Encoding get 3 1 roll put
  } for
  newfontname newfont definefont pop
  end
}def
%%EndResource
)ps";

// Glyph names of the codes 040-0176 and 0240-0377: those of ISOLatin1Encoding, but for
// tilde (0176), bullet (0267) and dotlessi (0271).
constexpr int lower_first_code = 040;
// Names are listed in code order from lower_first_code, so the name at position k pairs with code
// 040 + k. The 95 names run from space to tilde, which ends at 0176.
const char* const lower_glyphs[] = {
    "space", "exclam", "quotedbl", "numbersign", "dollar", "percent", "ampersand", "quoteright",
    "parenleft", "parenright", "asterisk", "plus", "comma", "minus", "period", "slash", "zero",
    "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "colon",
    "semicolon", "less", "equal", "greater", "question", "at", "A", "B", "C", "D", "E", "F",
    "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X",
    "Y", "Z", "bracketleft", "backslash", "bracketright", "asciicircum", "underscore",
    "quoteleft", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p",
    "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "braceleft", "bar", "braceright", "tilde"};
// Codes resume here after a gap. ReEncodeSmall overwrites only the codes it is given, so codes
// 0177 to 0237 keep the base font's encoding.
constexpr int upper_first_code = 0240;
// As with lower_glyphs, the name at position k pairs with code 0240 + k, and encoding_pairs
// depends on that order.
const char* const upper_glyphs[] = {
    "space", "exclamdown", "cent", "sterling", "currency", "yen", "brokenbar", "section",
    "dieresis", "copyright", "ordfeminine", "guillemotleft", "logicalnot", "hyphen",
    "registered", "macron", "degree", "plusminus", "twosuperior", "threesuperior", "acute",
    "mu", "paragraph", "bullet", "cedilla", "dotlessi", "ordmasculine", "guillemotright",
    "onequarter", "onehalf", "threequarters", "questiondown", "Agrave", "Aacute", "Acircumflex",
    "Atilde", "Adieresis", "Aring", "AE", "Ccedilla", "Egrave", "Eacute", "Ecircumflex",
    "Edieresis", "Igrave", "Iacute", "Icircumflex", "Idieresis", "Eth", "Ntilde", "Ograve",
    "Oacute", "Ocircumflex", "Otilde", "Odieresis", "multiply", "Oslash", "Ugrave", "Uacute",
    "Ucircumflex", "Udieresis", "Yacute", "Thorn", "germandbls", "agrave", "aacute",
    "acircumflex", "atilde", "adieresis", "aring", "ae", "ccedilla", "egrave", "eacute",
    "ecircumflex", "edieresis", "igrave", "iacute", "icircumflex", "idieresis", "eth", "ntilde",
    "ograve", "oacute", "ocircumflex", "otilde", "odieresis", "divide", "oslash", "ugrave",
    "uacute", "ucircumflex", "udieresis", "yacute", "thorn", "ydieresis"};

// Layout of the vector: three pairs a row at 21-column stops; rows of fixed widths.
constexpr size_t pairs_per_row = 3;
// A pair's column stop is its place in the row times this width, so stops fall at 0, 21 and 42.
constexpr size_t pair_column_width = 21;
// Three 21-column stops make 63 columns. Every row except the one that reaches the last pair is
// padded to this width.
constexpr size_t full_row_width = 63;
// The 95 + 96 = 191 pairs make 63 full rows of three and a last row of two. Its second pair starts
// at stop 21, and the row is padded to 49 columns.
constexpr size_t last_row_width = 49;

// A one-glyph Type 3 font: the large radical sign that the map's axis label shows by
// name. Glyph coordinates are in a 1000-unit em.
const char* const radical_font_resource = R"ps( %!PS-Adobe-3.0 Resource-Font
   %Title: cmex10
%Notice: a single large radical sign, drawn for the wvunek report; free to copy and use.
%Converted to a Type 3 font by the wvunek PostScript writer.
25 dict begin
/_d{bind def}bind def
/_m{moveto}_d
/_l{lineto}_d
/_cl{closepath eofill}_d
/_c{curveto}_d
/_sc{7 -1 roll{setcachedevice}{pop pop pop pop pop pop}ifelse}_d
/_e{exec}_d
/FontName /Cmex10 def
/PaintType 0 def
/FontMatrix[.001 0 0 .001 0 0]def
/FontBBox[-23 -2959 1454 772]def
/FontType 3 def
/Encoding StandardEncoding def
/FontInfo 10 dict dup begin
/FamilyName (cmex10) def
/FullName (cmex10) def
/Notice (A single large radical sign drawn for the wvunek report; free to copy and use.) def
/Weight (Regular) def
/Version (1.1/12-Nov-94) def
/ItalicAngle 0.0 def
/isFixedPitch false def
/UnderlinePosition -133 def
/UnderlineThickness 20 def
end readonly def
/CharStrings 1 dict dup begin
/radicalbig{1000 0 110 -1159 1020 40 _sc
110 -648 _m
250 -580 _l
590 -1000 _l
980 40 _l
1020 40 _l
570 -1159 _l
160 -655 _l
132 -668 114 -666 110 -648 _c
_cl}_d
end readonly def
/BuildGlyph
 {exch begin
 CharStrings exch
 2 copy known not{pop /.notdef}if
 true 3 1 roll get exec
 end}_d
/BuildChar {
 1 index /Encoding get exch get
 1 index /BuildGlyph get exec
}_d
FontName currentdict end definefont pop
%EOF
)ps";

// DSC header of an EPS file. The bounding box is deferred with (atend), and psclose supplies it in
// the trailer.
const char* const document_header =
    "%!PS-Adobe-3.0 EPSF-3.0\n"
    "%%Creator: VUNEK PostScriptLib\n"
    "%%DocumentNeededResources: font Times-Roman Symbol Times-Bold\n"
    "%%BoundingBox: (atend)\n";

// The procedures before the colour procedures Col00 .. Col18.
const char* const line_and_colour_procedures =
    "/L { moveto lineto stroke } bind def\n"
    "/Col { setrgbcolor } bind def\n";

// The procedures after them: shapes, markers and texts.
const char* const drawing_procedures = R"ps( /m { moveto } bind def
/l { lineto } bind def
/clipbox {
box
clip
newpath
} bind def
/Poly3 { moveto lineto lineto fill grestore } bind def
/Pl3 { 6 copy Poly3 moveto moveto moveto closepath stroke } bind def
/Pline3 { 6 copy Poly3 moveto lineto lineto closepath stroke } bind def
/Poly4 { moveto lineto lineto lineto fill grestore } bind def
/Pl4 { 8 copy Poly4 moveto moveto moveto moveto closepath stroke } bind def
/Pline4 { 8 copy Poly4 moveto lineto lineto lineto closepath stroke } bind def
/D {gsave 1 setlinewidth 2 setlinecap 0 setlinejoin newpath 3 copy 0 360 arc fill grestore} bind def
/Circle { gsave newpath 3 copy 0 360 arc stroke grestore } bind def
/MB {gsave translate MFAC dup scale 1 setlinewidth 2 setlinecap 0 setlinejoin newpath} bind def
/FC {0 360 arc fill} bind def
/ME /grestore load def
/MFAC      5.00 def
/Print { /Times-Roman-Extd findfont exch scalefont setfont show } bind def
/Bprint { /Times-Bold findfont exch scalefont setfont show } bind def
/Gprint { /Symbol findfont exch scalefont setfont show } bind def
/Center {
  dup /Times-Roman-Extd findfont exch scalefont setfont
  exch stringwidth pop -2 div exch -3 div rmoveto
 } bind def
/CenterRot90 {
  dup /Times-Roman-Extd findfont exch scalefont setfont
  exch stringwidth pop -2 div exch 3 div exch rmoveto
 } bind def
/UncenterRot90 {
  dup /Times-Roman-Extd findfont exch scalefont setfont
  exch stringwidth } bind def
/Rot90 { gsave currentpoint translate 90 rotate } bind def
%%EndProlog
)ps";

// Runs after the prolog, so ReEncodeSmall and encode_vector already exist when Times-Roman-Extd is
// built. Print, Center and the rotated-text procedures look that font up by name.
const char* const document_setup =
    "%%BeginPageSetup\n"
    "  1.000000  1.000000 scale\n"
    "%%EndPageSetup\n"
    "%%BeginSetup\n"
    "1 setlinecap 1 setlinejoin 1 setlinewidth 0 setgray [ ] 0 setdash newpath\n"
    "/Times-Roman /Times-Roman-Extd encode_vector ReEncodeSmall\n"
    "%%EndSetup\n";

// Closes the page box's state (stroking its saved path) and whatever the page left open.
const char* const page_end =
    "grestore stroke\n"
    "PSLibSave restore\n"
    "showpage\n";

// Writes one code as a PostScript radix-8 number followed by a glyph name. For example, code 0240
// with "space" gives "8#240  /space".
std::string encoding_pair(int code, const char* glyph) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "8#%03o  /%s", static_cast<unsigned>(code), glyph);
  return buffer;
}

// Builds every pair in the order the vector lists them: the lower range from 040, then the upper
// range from 0240, adding one to the code for each name.
std::vector<std::string> encoding_pairs() {
  std::vector<std::string> pairs;
  int code = lower_first_code;
  for (const char* glyph : lower_glyphs)
    pairs.push_back(encoding_pair(code++, glyph));
  // Restarts the count at 0240, so the two ranges stay apart even though the lists sit back to
  // back.
  code = upper_first_code;
  for (const char* glyph : upper_glyphs)
    pairs.push_back(encoding_pair(code++, glyph));
  return pairs;
}

// One row of the vector, `width` characters: each pair at its column stop, moved by a
// column where a long name would touch the next pair or run past the row's end.
std::string encoding_row(const std::vector<std::string>& pairs, size_t width) {
  // First pass, left to right: each pair starts at its column stop, or one space after the
  // previous pair if that pair overruns its column. For example, a 22-character pair at 0 pushes
  // the next pair from 21 to 23.
  std::vector<size_t> start(pairs.size());
  for (size_t j = 0; j < pairs.size(); ++j) {
    start[j] = j * pair_column_width;
    if (j > 0)
      start[j] = std::max(start[j], start[j - 1] + pairs[j - 1].size() + 1);
  }
  // Second pass, right to left: a pair that would run into the space before the next pair, or past
  // width for the last pair, is moved left to end exactly there. For example, a 23-character pair
  // at stop 42 in a 63-column row moves to 40.
  for (size_t j = pairs.size(); j-- > 0;) {
    size_t end = j + 1 < pairs.size() ? start[j + 1] - 1 : width;
    if (start[j] + pairs[j].size() > end)
      start[j] = end - pairs[j].size();
  }
  // Builds the row by padding with spaces up to each computed start and then appending the pair.
  std::string row;
  for (size_t j = 0; j < pairs.size(); ++j) {
    row.append(start[j] - row.size(), ' ');
    row += pairs[j];
  }
  // Pads the row to width. std::min keeps the pad count at zero when the pairs already fill the
  // width.
  row.append(width - std::min(width, row.size()), ' ');
  return row;
}

// Writes encode_vector as a prolog resource, three pairs per line. document_setup passes it to
// ReEncodeSmall.
void write_encoding_vector(FILE* f) {
  std::fputs("%%BeginResource: latin1_encoding\n/encode_vector [\n", f);
  std::vector<std::string> pairs = encoding_pairs();
  // Each line takes up to three pairs. The line that reaches the final pair gets last_row_width;
  // the others get full_row_width.
  for (size_t first = 0; first < pairs.size(); first += pairs_per_row) {
    size_t last = std::min(first + pairs_per_row, pairs.size());
    size_t width = last == pairs.size() ? last_row_width : full_row_width;
    std::vector<std::string> row(pairs.begin() + first, pairs.begin() + last);
    std::fprintf(f, "%s\n", encoding_row(row, width).c_str());
  }
  std::fputs("] def\n%%EndResource\n", f);
}

// Defines Col00, Col01 and so on from rgb triples. Each procedure opens a gsave before setting its
// colour, so the fill that follows must close it, as the grestore in Poly3 and Poly4 does.
void write_colour_procedures(FILE* f, const float* rgb, int count) {
  for (int c = 0; c < count; ++c)
    std::fprintf(f, "/Col%02i {gsave %8.4f%8.4f%8.4f setrgbcolor } def\n", c, rgb[3 * c],
                 rgb[3 * c + 1], rgb[3 * c + 2]);
}

// The page box as the current path, saved so that the page end can stroke it; then the
// box painted white and made the clipping path.
void write_page_start(FILE* f, int bboxx1, int bboxx2, int bboxy1, int bboxy2) {
  // Saves the VM state so that the PSLibSave restore in page_end discards what the page defined or
  // changed.
  std::fputs("/PSLibSave save def\n", f);
  // Traces the box from corner (x1, y1) through (x2, y1) and (x2, y2) to (x1, y2). The gsave after
  // closepath keeps this path in a saved state, and the grestore in page_end brings it back so it
  // can be stroked.
  std::fprintf(f, "%7.0f%7.0f moveto%7.0f%7.0f lineto%7.0f%7.0f lineto\n", double(bboxx1),
               double(bboxy1), double(bboxx2), double(bboxy1), double(bboxx2), double(bboxy2));
  std::fprintf(f, "%7.0f%7.0f lineto closepath gsave\n", double(bboxx1), double(bboxy2));
  // The inner gsave/grestore paints the box white without consuming the path, so clip can still
  // use it. newpath then clears the path for drawing.
  std::fputs("gsave 1.0000 setgray fill grestore\nclip newpath\n", f);
}

// A text as a PostScript string on a line of its own.
void write_text(FILE* f, const char* text) {
  // Backslashes and parentheses get a backslash first, so a(b) goes out as (a\(b\)). A null text
  // gives ().
  std::fputc('(', f);
  for (const char* c = text; c && *c; ++c) {
    if (*c == '\\' || *c == '(' || *c == ')')
      std::fputc('\\', f);
    std::fputc(*c, f);
  }
  std::fputs(")\n", f);
}

// The procedure p<path_no> tracing the points from a moveto.
void write_path_procedure(FILE* f, const float* points, int n, int path_no) {
  // Defines procedure p<path_no> instead of drawing at once, so the caller can set the width or
  // colour before running it. The first point is a moveto, the rest are linetos, at two decimals.
  // Reusing a path number replaces the earlier definition.
  std::fprintf(f, "/p%i {\nnewpath\n", path_no);
  for (int i = 0; i < n; ++i)
    std::fprintf(f, "%.2f %.2f %s\n", points[2 * i], points[2 * i + 1], i == 0 ? "m" : "l");
  std::fputs("} bind def\n", f);
}

// A text shown by a prolog procedure at (x, y).
int write_shown_text(FILE* f, float x, float y, float size, const char* text,
                     const char* procedure) {
  // Writes three lines: the rounded anchor, the string, then the size and the procedure that sets
  // the font and shows the string from the anchor.
  std::fprintf(f, "%7.0f%7.0f moveto\n", x, y);
  write_text(f, text);
  std::fprintf(f, "%4.1f %s\n", size, procedure);
  return 1;
}

// Upward text: the first procedure places the anchor, Rot90 turns the user space there.
int write_turned_text(FILE* f, float x, float y, const char* text, const char* size_format,
                      float size, const char* placing) {
  // The string is written twice. The placing procedure takes the first copy and the size to
  // measure the text and move the anchor. Rot90 then turns user space 90 degrees at that point,
  // and Print shows the second copy running upward.
  std::fprintf(f, "gsave\n%7.0f%7.0f moveto\n", x, y);
  write_text(f, text);
  std::fprintf(f, size_format, size);
  std::fprintf(f, " %s Rot90\n", placing);
  write_text(f, text);
  std::fprintf(f, size_format, size);
  std::fputs(" Print\nstroke\ngrestore\n", f);
  return 1;
}

}  // namespace

// Returns a new[] copy of colour_table, which the caller frees with delete[]. If maxcolor is
// given, it receives the count of 19.
float* set_rgb(int* maxcolor) {
  if (maxcolor)
    *maxcolor = colour_count;
  float* rgb = new float[3 * colour_count]();
  std::copy(colour_table, colour_table + 3 * colour_count, rgb);
  return rgb;
}

// Writes the re-encoding procedure, encode_vector and the one-glyph radical font into the prolog.
// psstart calls this before the setup that uses them.
int psresource_new(FILE* psfile) {
  std::fputs(reencode_resource, psfile);
  write_encoding_vector(psfile);
  std::fputs(radical_font_resource, psfile);
  return 1;
}

// Opens fname for writing and starts the document through psstart. If the name is null or the open
// fails, it writes nothing and returns null, but still sets maxcolor to colour_count.
FILE* psopen(const char* fname, int bboxx1, int bboxx2, int bboxy1, int bboxy2, int* maxcolor,
             const float* rgb, int incol, int bakcol, int ierr, int total_pages,
             int current_page) {
  FILE* f = fname ? std::fopen(fname, "w") : nullptr;
  if (!f) {
    if (maxcolor)
      *maxcolor = colour_count;
    return nullptr;
  }
  psstart(f, bboxx1, bboxx2, bboxy1, bboxy2, maxcolor, rgb, incol, bakcol, ierr, total_pages,
          current_page);
  return f;
}

// Writes the header, prolog and setup, then opens the first page. Call it once per file before any
// drawing; later pages come from psnewpage and the end from psclose. Colours come from set_rgb's
// table, and the rgb argument is not read.
int psstart(FILE* psfile, int bboxx1, int bboxx2, int bboxy1, int bboxy2, int* maxcolor,
            const float* /*rgb*/, int incol, int bakcol, int /*ierr*/, int total_pages,
            int current_page) {
  float* table = set_rgb(maxcolor);
  std::fputs(document_header, psfile);
  // In the format, %%%% prints %%, the prefix of every DSC comment.
  std::fprintf(psfile, "%%%%Pages:%3i\n%%%%EndComments\n%%%%BeginProlog\n", total_pages);
  psresource_new(psfile);
  std::fputs(line_and_colour_procedures, psfile);
  // Col00 to Col18 are written here only when incol is 1. psshade calls them by name in colour
  // mode.
  if (incol == 1)
    write_colour_procedures(psfile, table, colour_count);
  std::fputs(drawing_procedures, psfile);
  std::fputs(document_setup, psfile);
  std::fprintf(psfile, "%%%%Page:%5i%5i\n", current_page, total_pages);
  write_page_start(psfile, bboxx1, bboxx2, bboxy1, bboxy2);
  // In colour mode, psshade selects colour bakcol inside a gsave. The fill in Pline4 closes that
  // gsave and paints the page, and Pline4 then strokes the box outline in the restored colour.
  if (incol) {
    psshade(psfile, 0, bakcol, table, colour_count, incol);
    psbbox(psfile, bboxx1, bboxy1, bboxx2, bboxy1, bboxx2, bboxy2, bboxx1, bboxy2);
  }
  // The table was needed only for the colour procedures and the background, so it is freed before
  // returning.
  delete[] table;
  return 1;
}

// Ends the current page and opens the next with the same frame. current_page is advanced first so
// the %%Page comment carries the new number. In colour mode the box is drawn with psubox, without
// an outline.
int psnewpage(FILE* psfile, int bboxx1, int bboxx2, int bboxy1, int bboxy2, int* maxcolor,
              const float* rgb, int incol, int bakcol, int /*ierr*/, int total_pages,
              int* current_page) {
  ++*current_page;
  // page_end strokes the saved box path, restores the PSLibSave state and emits the finished page.
  std::fputs(page_end, psfile);
  std::fprintf(psfile, "%%%%Page:%3i%3i\n", *current_page, total_pages);
  write_page_start(psfile, bboxx1, bboxx2, bboxy1, bboxy2);
  if (incol) {
    psshade(psfile, 0, bakcol, rgb, maxcolor ? *maxcolor : 0, incol);
    psubox(psfile, bboxx1, bboxy1, bboxx2, bboxy1, bboxx2, bboxy2, bboxx1, bboxy2);
    // Ended here, not left open as psubox leaves it: the next page's first writer, or
    // psclose, starts with a word that would otherwise run into "Pl4".
    std::fputc('\n', psfile);
  }
  return 1;
}

int psclose(FILE* psfile, int bboxx1, int bboxx2, int bboxy1, int bboxy2) {
  // Ends the last page and writes the trailer. Its %%BoundingBox answers the header's (atend), one
  // unit wider on each side: a box from 50 to 550 is written as 49 to 551.
  std::fputs(page_end, psfile);
  std::fprintf(psfile, "%%%%Trailer\n%%%%BoundingBox:%10i%10i%10i%10i\n%%%%EOF\n", bboxx1 - 1,
               bboxy1 - 1, bboxx2 + 1, bboxy2 + 1);
  // A full disk shows only in the stream's error flag or in the close's final flush.
  const bool written = !std::ferror(psfile);
  // The file is closed whether or not an error was flagged. The function returns 1 only when both
  // checks pass.
  const bool closed = std::fclose(psfile) == 0;
  return written && closed ? 1 : 0;
}

// In colour mode, writes ColNN with no line end, so the shape that follows shares the line; colour
// 7 gives Col07. Otherwise it opens a gsave with grey level shade. Either way, a gsave is left for
// the next fill's grestore. rgb and mxcolr are not read.
int psshade(FILE* psfile, float shade, int colour, const float* /*rgb*/, int /*mxcolr*/,
            int incol) {
  if (incol)
    std::fprintf(psfile, "Col%02i", colour);
  else
    std::fprintf(psfile, "gsave%7.4f setgray\n", shade);
  return 1;
}

int psbbox(FILE* psfile, float x1, float y1, float x2, float y2, float x3, float y3, float x4,
           float y4) {
  // Pline4 fills the quadrilateral, closing the gsave left by psshade or a colour call, then
  // strokes its outline in the restored colour.
  std::fprintf(psfile, "%7.0f%7.0f%7.0f%7.0f%7.0f%7.0f%7.0f%7.0f Pline4\n", x1, y1, x2, y2, x3,
               y3, x4, y4);
  return 1;
}

// Defines p<path_no>, then strokes it with butt caps at lwidth. The surrounding gsave/grestore
// keeps that width and cap from affecting later drawing.
int pspath(FILE* psfile, const float* points, int n, float lwidth, int path_no) {
  std::fputs("gsave\n", psfile);
  write_path_procedure(psfile, points, n, path_no);
  std::fprintf(psfile, "%f setlinewidth\n0 setlinecap\np%i\nstroke\ngrestore\n", lwidth,
               path_no);
  return 1;
}

// Defines p<path_no> and fills it in the colour r, g, b, each in the 0 to 1 range that setrgbcolor
// takes.
int psfilledpath(FILE* psfile, const float* points, int n, int path_no, float r, float g,
                 float b) {
  std::fputs("gsave\n", psfile);
  write_path_procedure(psfile, points, n, path_no);
  std::fprintf(psfile, "0 setlinecap\n%f %f %f setrgbcolor\ngsave\np%i\nfill\nstroke\ngrestore\n",
               r, g, b, path_no);
  return 1;
}

// Shows text from (x, y) in the re-encoded roman font at the given size. x and y are written
// rounded to whole units.
int pstext(FILE* psfile, float x, float y, float size, const char* text) {
  return write_shown_text(psfile, x, y, size, text, "Print");
}

// Bold text, lowered by a quarter of the size: at size 12, a y of 100 becomes 97.
int psbtext(FILE* psfile, float x, float y, float size, const char* text) {
  return write_shown_text(psfile, x, y - size / 4, size, text, "Bprint");
}

// Text in the Symbol font, lowered by a quarter of the size in the same way as psbtext.
int pssymbol(FILE* psfile, float x, float y, float size, const char* text) {
  return write_shown_text(psfile, x, y - size / 4, size, text, "Gprint");
}

// Center uses the first copy to move left by half the text's width and down by a third of the
// size, and Print shows the second copy from there. A text 60 units wide at size 12, anchored at
// (300, 100), starts at (270, 96).
int psctext(FILE* psfile, float x, float y, float size, const char* text) {
  std::fprintf(psfile, "%7.0f%7.0f moveto\n", x, y);
  write_text(psfile, text);
  std::fprintf(psfile, "%4.1f Center\n", size);
  write_text(psfile, text);
  std::fprintf(psfile, "%4.1f Print\n", size);
  return 1;
}

// Upward text starting at the anchor. The size is written with one decimal.
int psrottext(FILE* psfile, float x, float y, float size, const char* text) {
  return write_turned_text(psfile, x, y, text, "%4.1f", size, "UncenterRot90");
}

// CenterRot90 moves right by a third of the size and down by half the width, so the upward text is
// centred on the anchor. A text 30 units wide at size 12 from (100, 200) starts at (104, 185) and
// ends near y 215.
int psrotctext(FILE* psfile, float x, float y, float size, const char* text) {
  return write_turned_text(psfile, x, y, text, "%.2f", size, "CenterRot90");
}

// Sets the width for all later strokes until a grestore brings back an earlier width.
int pslwidth(FILE* psfile, float lwidth) {
  std::fprintf(psfile, "%5.2f setlinewidth\n", lwidth);
  return 1;
}

// A non-zero onoff gives dashes and gaps of onoff units each; 3 writes [ 3  3 ]. Zero turns
// dashing off. No line end is written, so the next output continues on the same line.
int psdash(FILE* psfile, int onoff) {
  if (onoff)
    std::fprintf(psfile, " [%2i %2i ]  0 setdash", onoff, onoff);
  else
    std::fputs("[]  0 setdash", psfile);
  return 1;
}

// Strokes one segment. L does moveto, lineto and stroke, so each call is a separate path.
int psline(FILE* psfile, float x1, float y1, float x2, float y2) {
  std::fprintf(psfile, "%7.0f%7.0f%7.0f%7.0f L\n", x1, y1, x2, y2);
  return 1;
}

// Outlines a circle inside its own gsave. Centre and radius are rounded to whole units.
int pscircle(FILE* psfile, float x, float y, float radius) {
  std::fprintf(psfile, "%7.0f%7.0f%7.0f Circle\n", x, y, radius);
  return 1;
}

// Fills a disk, writing coordinates and radius with five decimals, so a radius below 0.5 stays
// non-zero, unlike pscircle's rounding.
int psdisk(FILE* psfile, float x, float y, float radius) {
  std::fprintf(psfile, "%10.5f %10.5f %10.5f D\n", x, y, radius);
  return 1;
}

// Draws an X at (x, y). Procedure o translates to the point and draws both diagonals from -size to
// +size. Each call redefines o.
int psx(FILE* psfile, float x, float y, float size, float lwidth) {
  std::fprintf(psfile, " gsave\n/o {\n%f setlinewidth\n0.000 setgray\nnewpath\ntranslate\n",
               lwidth);
  std::fprintf(psfile, "-%f -%f m\n%f %f l\n-%f %f m\n%f -%f l\n", size, size, size, size, size,
               size, size, size);
  std::fprintf(psfile, "} bind def\n%f %f o\nstroke\ngrestore\n", x, y);
  return 1;
}

// Pl3 fills the triangle and then only moves through its corners, so no outline is drawn. No line
// end is written.
int psutriangle(FILE* psfile, float x1, float y1, float x2, float y2, float x3, float y3) {
  std::fprintf(psfile, "%7.0f%7.0f%7.0f%7.0f%7.0f%7.0f Pl3", x1, y1, x2, y2, x3, y3);
  return 1;
}

// Pline3 fills the triangle, then strokes its outline in the colour restored by the fill's
// grestore.
int pstriangle(FILE* psfile, float x1, float y1, float x2, float y2, float x3, float y3) {
  std::fprintf(psfile, "%7.0f%7.0f%7.0f%7.0f%7.0f%7.0f Pline3", x1, y1, x2, y2, x3, y3);
  return 1;
}

// Pl4 fills the quadrilateral and only moves through its corners, so no outline is drawn. No line
// end is written, which is why psnewpage adds one.
int psubox(FILE* psfile, float x1, float y1, float x2, float y2, float x3, float y3, float x4,
           float y4) {
  std::fprintf(psfile, "%7.0f%7.0f%7.0f%7.0f%7.0f%7.0f%7.0f%7.0f Pl4", x1, y1, x2, y2, x3, y3,
               x4, y4);
  return 1;
}

// Opens a gsave and sets r, g, b. The grestore in the next Poly3 or Poly4 fill brings back the
// previous colour.
int psrgbcolor(FILE* psfile, float r, float g, float b) {
  std::fprintf(psfile, "gsave %8.4f%8.4f%8.4f Col\n", r, g, b);
  return 1;
}

// Looks up colour index color in a table laid out like set_rgb's, three floats per index. color
// must be below the table's count.
int pscolor(FILE* psfile, const float* rgb, int color) {
  return psrgbcolor(psfile, rgb[3 * color], rgb[3 * color + 1], rgb[3 * color + 2]);
}

// Sets the colour without a gsave, so it stays in force for later drawing until a grestore.
int psrgbcolorb(FILE* psfile, float r, float g, float b) {
  std::fprintf(psfile, "%8.4f%8.4f%8.4f Col\n", r, g, b);
  return 1;
}

// Like pscolor, but the colour is set without a gsave, through psrgbcolorb.
int pscolorb(FILE* psfile, const float* rgb, int color) {
  return psrgbcolorb(psfile, rgb[3 * color], rgb[3 * color + 1], rgb[3 * color + 2]);
}

// Kind 1 draws a box 2*widthx by 2*widthy. Kind 2 draws a circle and kind 3 a disk, both of radius
// widthx. Kind 4 draws a triangle with its base 0.6*widthy below y and its tip 1.2*widthy above.
// Any other kind writes nothing and returns 1.
int psmarker(FILE* psfile, float x, float y, int marker, float widthx, float widthy) {
  switch (marker) {
    case 1:
      return psbbox(psfile, x - widthx, y - widthy, x - widthx, y + widthy, x + widthx,
                    y + widthy, x + widthx, y - widthy);
    case 2:
      return pscircle(psfile, x, y, widthx);
    case 3:
      return psdisk(psfile, x, y, widthx);
    case 4:
      return pstriangle(psfile, x - widthx, y - 0.6f * widthy, x + widthx, y - 0.6f * widthy, x,
                        y + 1.2f * widthy);
    default:
      return 1;
  }
}

int psmarkers(FILE* psfile, const float* x, const float* y, int n, int /*marker*/, float widthx,
              float /*widthy*/) {
  constexpr int markers_per_line = 10;
  std::fprintf(psfile, "/PT {MB 0 0 %5.2f FC ME} bind def\n", widthx);
  // One line more than the full lines: a count of whole tens ends with an empty line.
  for (int line = 0; line <= std::max(n, 0) / markers_per_line; ++line) {
    // end stops the final line at n; for example, n = 23 writes lines of 10, 10 and 3 points.
    int end = std::min(n, (line + 1) * markers_per_line);
    for (int i = line * markers_per_line; i < end; ++i)
      std::fprintf(psfile, "%10.5f %10.5f PT ", x[i], y[i]);
    std::fputc('\n', psfile);
  }
  return 1;
}
