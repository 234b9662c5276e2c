// The PostScript writer: free functions that write an Encapsulated PostScript document,
// as text, to a C stream. psopen writes the header, the prolog and the start of the first
// page; the drawing writers add to the page; psnewpage starts another page; psclose ends
// the document. Every writer but psopen and psclose returns 1 and checks no write.
//
// Page coordinates are PostScript points, origin bottom left. A page box is given as
// left, right, bottom, top. Point arrays hold x and y alternating, n points in 2n floats.
// Colour tables come from set_rgb: 19 red, green, blue triples, entry c at 3c .. 3c+2.
//
// Texts are plain: the text writers escape backslash and parentheses themselves, every
// other byte goes through unchanged (bytes 0240-0377 show through the Latin-1 vector).
//
// Graphics states: the colour writers with a save (pscolor, psrgbcolor) open a state and
// the triangle and box writers (psutriangle, pstriangle, psubox, psbbox) close it again;
// psfilledpath, psrottext and psrotctext leave one open. The page's closing restore in
// psnewpage and psclose discards whatever is still open.
//
// psdash, psutriangle, pstriangle and psubox (and psmarker 4) end without a line break:
// the next writer continues their line, so it must be one whose text starts with a blank
// (pstext, psline, pscircle, psbbox, psx ...), not with a word (pspath, pscolor, psclose).
#ifndef WVUNEK_PSLIB_H
#define WVUNEK_PSLIB_H

#include <cstdio>  // for FILE

// Document frame.

// Creates fname ("w") and writes the header, the prolog (with the colour procedures
// Col00 .. Col18 when incol is 1), the setup and the start of page current_page; with
// incol the page gets the background colour bakcol and a black frame. Sets *maxcolor to
// 19. rgb and ierr are not read. Returns null, having written nothing, when the file
// cannot be created.
FILE* psopen(const char* fname, int bboxx1, int bboxx2, int bboxy1, int bboxy2, int* maxcolor,
             const float* rgb, int incol, int bakcol, int ierr, int total_pages,
             int current_page);
// Writes what psopen writes to the file it creates, to a stream already open (a page made in
// memory, say).
int psstart(FILE* psfile, int bboxx1, int bboxx2, int bboxy1, int bboxy2, int* maxcolor,
            const float* rgb, int incol, int bakcol, int ierr, int total_pages,
            int current_page);
// The re-encoding procedure, the Latin-1 vector and the one-glyph font Cmex10.
int psresource_new(FILE* psfile);
// Ends the page and starts the next (advancing *current_page), with its background but
// no frame when incol is set. rgb, *maxcolor and ierr are not read.
int psnewpage(FILE* psfile, int bboxx1, int bboxx2, int bboxy1, int bboxy2, int* maxcolor,
              const float* rgb, int incol, int bakcol, int ierr, int total_pages,
              int* current_page);
// Ends the page, writes the trailer with the page box widened by a point, closes the stream.
// Returns 1, or 0 when any write to the stream or its closing failed: the document is then
// incomplete.
int psclose(FILE* psfile, int bboxx1, int bboxx2, int bboxy1, int bboxy2);

// A new colour table of 19 entries (0 black, 1 white, 2 red, ...), allocated with new[]:
// the caller releases it with delete[]. Sets *maxcolor to 19.
float* set_rgb(int* maxcolor);

// With incol: "ColNN" for the colour index, no line break, for a shape writer to close
// on the same line; without: a saved grey level. rgb and mxcolr are not read.
int psshade(FILE* psfile, float shade, int colour, const float* rgb, int mxcolr, int incol);
// The quadrilateral filled in the current colour, closing the colour's state, and outlined
// in the colour so restored.
int psbbox(FILE* psfile, float x1, float y1, float x2, float y2, float x3, float y3, float x4,
           float y4);

// Paths. Each is written as the procedure "p<path_no>" and called at once.

// The open polyline, stroked in the current colour with butt caps.
int pspath(FILE* psfile, const float* points, int n, float lwidth, int path_no);
// The polygon filled in the given colour; leaves that colour's state open.
int psfilledpath(FILE* psfile, const float* points, int n, int path_no, float r, float g,
                 float b);

// Texts.

// Times-Roman (Latin-1) with its baseline starting at (x, y).
int pstext(FILE* psfile, float x, float y, float size, const char* text);
// Times-Bold, baseline a quarter of the size below y.
int psbtext(FILE* psfile, float x, float y, float size, const char* text);
// Symbol, baseline a quarter of the size below y.
int pssymbol(FILE* psfile, float x, float y, float size, const char* text);
// Centred on x, baseline a third of the size below y.
int psctext(FILE* psfile, float x, float y, float size, const char* text);
// Reading upwards from (x, y); leaves a state open and three numbers on the stack.
int psrottext(FILE* psfile, float x, float y, float size, const char* text);
// Reading upwards, centred on y, baseline a third of the size right of x; leaves a state open.
int psrotctext(FILE* psfile, float x, float y, float size, const char* text);

// Lines and shapes.

int pslwidth(FILE* psfile, float lwidth);
// Dashes of onoff points on and off; 0 for a solid line. No line break.
int psdash(FILE* psfile, int onoff);
int psline(FILE* psfile, float x1, float y1, float x2, float y2);
// Leaves three numbers on the stack.
int pscircle(FILE* psfile, float x, float y, float radius);
// Filled in the current colour; leaves three numbers on the stack.
int psdisk(FILE* psfile, float x, float y, float radius);
// A black X from (x - size, y - size) to (x + size, y + size) and across; size >= 0.
int psx(FILE* psfile, float x, float y, float size, float lwidth);
// Filled, no outline; closes the colour's state. No line break.
int psutriangle(FILE* psfile, float x1, float y1, float x2, float y2, float x3, float y3);
// Filled and outlined; closes the colour's state. No line break.
int pstriangle(FILE* psfile, float x1, float y1, float x2, float y2, float x3, float y3);
// Filled, no outline; closes the colour's state. No line break.
int psubox(FILE* psfile, float x1, float y1, float x2, float y2, float x3, float y3, float x4,
           float y4);

// Colours: with a graphics-state save (pscolor, psrgbcolor) or without (the "b" forms).
int pscolor(FILE* psfile, const float* rgb, int color);
int psrgbcolor(FILE* psfile, float r, float g, float b);
int pscolorb(FILE* psfile, const float* rgb, int color);
int psrgbcolorb(FILE* psfile, float r, float g, float b);

// Markers.

// 1 rectangle of half-widths widthx, widthy; 2 circle and 3 disk of radius widthx;
// 4 upward triangle; any other marker draws nothing.
int psmarker(FILE* psfile, float x, float y, int marker, float widthx, float widthy);
// A disk of radius 5 widthx around each point, ten points a line; marker and widthy
// are not read.
int psmarkers(FILE* psfile, const float* x, const float* y, int n, int marker, float widthx,
              float widthy);

#endif
