// Level curves of a field given on a logically rectangular mesh, returned as polylines.
// Two passes over one record: a counting pass tells how many points each curve has, so the
// caller can allocate exactly; a filling pass traces the same curves in the same order and
// writes their points. Only the one-level mode is built: zlevel[1] is taken to equal
// zlevel[0], and the region mask and chunking are ignored.
#ifndef WVUNEK_CNTR_H
#define WVUNEK_CNTR_H

#include <cstdint>  // for uint16_t

// The flag word of one mesh point.
typedef std::uint16_t Cdata;

constexpr Cdata level_class = 0x0003;      // 0: at or below the level (or not a number), 1: above
constexpr Cdata zone_exists = 0x0004;      // the zone whose upper-right corner is this point
constexpr Cdata i_edge_boundary = 0x0008;  // the edge to the point below is on the outline
constexpr Cdata j_edge_boundary = 0x0010;  // the edge to the point on the left is on the outline
constexpr Cdata start_i_minus = 0x0020;    // a curve may start on the i-edge, heading -i
constexpr Cdata start_i_plus = 0x0040;     // ... on the i-edge, heading +i
constexpr Cdata start_j_minus = 0x0080;    // ... on the j-edge, heading -j
constexpr Cdata start_j_plus = 0x0100;     // ... on the j-edge, heading +j
constexpr Cdata jump_mark = 0x0200;        // where the search for the next start jumps to
constexpr Cdata slit_top = 0x0400;         // two-level mode only
constexpr Cdata slit_bottom = 0x0800;      // two-level mode only
constexpr Cdata provisional_start = 0x1000;  // an interior start whose curve was counted in parts
constexpr Cdata search_end = 0x2000;       // the search for starts ends here
constexpr Cdata any_start = start_i_minus | start_i_plus | start_j_minus | start_j_plus;

// Point (i, j) has the index i + j*imax. Zone p is the quadrilateral whose upper-right corner
// is point p. A position on a curve is an edge (named by its upper or right end) and `left`,
// the step into the zone about to be entered: +-1 across an i-edge, +-imax across a j-edge.
// The caller owns the record and every array it points to.
struct Csite {
  long edge;
  long left;
  long imax;
  long jmax;
  long n;      // points of the curve being traced so far
  long count;  // start marks still to be visited in the counting pass
  double zlevel[2];
  short* triangle;  // saddle decisions per zone (imax*jmax, zeroed for a new level), or null
  char* reg;        // region mask; ignored
  Cdata* data;      // imax*(jmax+1)+1 flag words
  long edge0, left0;  // where the current curve started
  int level0;         // start kind of the current curve: 0 interior, 2 boundary
  long edge00;        // start of the last curve marked for the filling pass
  const double* x;  // coordinates and values, imax*jmax each
  const double* y;
  const double* z;
  double* xcp;  // where the filling pass writes the next curve
  double* ycp;
  // Points the filling pass may still write: the counting pass's total less what the filling
  // pass has written. A record whose marks changed between the passes thus cannot write past
  // point arrays sized by the counting pass.
  long points_left;
};

// Sets the flag array for zlevel[0] and resets the tracing state. Returns 1, or 0 when the
// record's sizes or arrays are unusable.
int data_init(Csite* site, int region, long nchunk);

// The next curve: n > 0 points (written to xcp and ycp in the filling pass, pass2 non-zero);
// n < 0 in the counting pass for a curve whose |n| points count towards the total but which
// comes back as part of another curve in the filling pass; 0 when no curve is left, and also
// when the record is found inconsistent.
long curve_tracer(Csite* site, int pass2);

// Continues the curve at (edge, left) zone by zone; updates edge, left and n. `level` 0 is
// the one level. Returns 3 when the curve closed, 4 at the outline or at a provisional start,
// -1 for an inconsistent record.
int zone_crosser(Csite* site, int level, int pass2);

// Debug dump of the record and its flag array, top row first.
void print_Csite(const Csite* site);

#endif
