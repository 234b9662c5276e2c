// The contour tracer: flag setup, the search for starts, and the zone-by-zone walk.
#include "cntr.h"

#include <algorithm>  // for max, min
#include <climits>    // for LONG_MAX
#include <cmath>      // for isnan
#include <cstdio>     // for printf

namespace {

// Codes of zone_crosser.
constexpr int curve_inconsistent = -1;
constexpr int curve_closed = 3;
constexpr int curve_at_end = 4;  // the outline, or a provisional start in the counting pass

constexpr int interior_start = 0;
constexpr int boundary_start = 2;

// Sizes whose products below stay far from overflowing a long.
bool sizes_are_usable(const Csite* site) {
  if (site == nullptr || site->data == nullptr || site->imax < 1 || site->jmax < 1)
    return false;
  constexpr long limit = LONG_MAX / 4;
  return site->jmax < limit && site->imax <= limit / (site->jmax + 1);
}

long mesh_points(const Csite* site) { return site->imax * site->jmax; }

long flag_words(const Csite* site) { return site->imax * (site->jmax + 1) + 1; }

// Meshes without a zone have no curve.
bool can_trace(const Csite* site, int pass2) {
  if (!sizes_are_usable(site) || site->z == nullptr || site->imax < 2 || site->jmax < 2)
    return false;
  return !pass2 || (site->x && site->y && site->xcp && site->ycp);
}

bool is_zone(const Csite* site, long p) {
  return p >= 0 && p < mesh_points(site) && p % site->imax >= 1 && p / site->imax >= 1;
}

bool is_direction(const Csite* site, long left) {
  return left == 1 || left == -1 || left == site->imax || left == -site->imax;
}

// Whether (edge, left) enters a zone of the mesh; then its edge, both ends and the far
// corners all lie in the mesh.
bool is_position(const Csite* site, long edge, long left) {
  return edge >= 0 && edge < mesh_points(site) && is_direction(site, left) &&
         is_zone(site, edge + std::max(left, 0L));
}

bool is_j_direction(const Csite* site, long left) {
  return left == site->imax || left == -site->imax;
}

// The step along the edge with the entered zone on its left-hand side.
long forward_of(const Csite* site, long left) {
  if (left == 1) return -site->imax;
  if (left == -1) return site->imax;
  return left > 0 ? 1 : -1;
}

Cdata start_mark_of(long left) {
  if (left == 1) return start_i_plus;
  if (left == -1) return start_i_minus;
  return left > 0 ? start_j_plus : start_j_minus;
}

// The start marks that come after `left0` in the order in which one point's starts are taken.
Cdata later_starts(const Csite* site, long left0) {
  if (left0 == 1) return start_i_minus | start_j_plus | start_j_minus;
  if (left0 == -1) return start_j_plus | start_j_minus;
  if (left0 == site->imax) return start_j_minus;
  return 0;
}

// The first of `marks` in that order.
long first_start(const Csite* site, Cdata marks) {
  if (marks & start_i_plus) return 1;
  if (marks & start_i_minus) return -1;
  if (marks & start_j_plus) return site->imax;
  return -site->imax;
}

void clear_start(Csite* site, long p, Cdata mark) {
  if (site->data[p] & mark) {
    site->data[p] &= static_cast<Cdata>(~mark);
    --site->count;
  }
}

int popcount(Cdata marks) {
  int bits = 0;
  for (; marks; marks &= static_cast<Cdata>(marks - 1)) ++bits;
  return bits;
}

// The start marks of point (i, j); the level classes and zones of the whole mesh are set.
// With one level an interior i-edge gets at most one start, heading so that the values above
// the level lie on the curve's left; boundary edges get a start into every zone beside them.
Cdata start_marks_at(const Csite* site, long i, long j) {
  const long imax = site->imax;
  const Cdata* data = site->data;
  const long p = i + j * imax;
  auto c = [&](long q) { return data[q] & level_class; };
  auto zone = [&](long q) { return (data[q] & zone_exists) != 0; };
  Cdata marks = 0;
  if (j >= 1 && c(p) != c(p - imax)) {
    const Cdata up = c(p), down = c(p - imax);
    if (data[p] & i_edge_boundary) {
      if (zone(p)) marks |= start_i_minus;
      if (zone(p + 1)) marks |= start_i_plus;
    } else {
      if (up != 1 && c(p - 1) != up && !(c(p + 1) == up && c(p + 1 - imax) == up) && zone(p))
        marks |= start_i_minus;
      if (down != 1 && c(p - 1) == down && (c(p + 1) == down || c(p + 1 - imax) == down) &&
          zone(p + 1))
        marks |= start_i_plus;
    }
  }
  if (i >= 1 && (data[p] & j_edge_boundary) && c(p) != c(p - 1)) {
    if (zone(p)) marks |= start_j_minus;
    if (zone(p + imax)) marks |= start_j_plus;
  }
  return marks;
}

// Where the level crosses the edge from p0 to p1. A value that is not a number has no place
// to interpolate to; like a value at the level, it then takes the crossing onto itself.
void write_crossing(Csite* site, long p0, long p1, double zlevel, long n) {
  const double z0 = site->z[p0], z1 = site->z[p1];
  double t = (zlevel - z0) / (z1 - z0);
  if (std::isnan(t)) t = (site->data[p0] & level_class) == 0 ? 0.0 : 1.0;
  site->xcp[n] = site->x[p0] + t * (site->x[p1] - site->x[p0]);
  site->ycp[n] = site->y[p0] + t * (site->y[p1] - site->y[p0]);
}

// The saddle rule: the first crossing of a saddle zone fixes which corners its curves cut
// off, so that every later crossing, in either pass, agrees with it.
bool saddle_turns_left(Csite* site, long zone, bool entered_by_j_edge, bool keep_left) {
  if (site->triangle == nullptr) return keep_left;
  short& entry = site->triangle[zone];
  if (entry == 0) entry = keep_left != entered_by_j_edge ? 1 : -1;
  return (entry > 0) != entered_by_j_edge;
}

// A curve crosses every edge at most once; more points than edges means a loop that cannot
// come from a consistent record.
long max_curve_points(const Csite* site) {
  return site->imax * (site->jmax - 1) + (site->imax - 1) * site->jmax + 1;
}

// A state that data_init and the passes can reach: the search stands in the mesh, behind
// the last marked start, and the counters are far from overflowing.
bool search_state_is_valid(const Csite* site) {
  const long points = mesh_points(site);
  return site->edge0 >= 0 && site->edge0 < points && site->edge00 >= 0 &&
         site->edge00 <= site->edge0 && (site->left0 == 0 || is_direction(site, site->left0)) &&
         site->points_left >= 0 && site->points_left <= LONG_MAX / 2 &&
         site->count >= LONG_MIN / 2;
}

}  // namespace

int data_init(Csite* site, int /*region*/, long /*nchunk*/) {
  if (site == nullptr) return 0;
  site->edge = site->left = site->n = site->count = 0;
  site->edge0 = site->left0 = site->edge00 = 0;
  site->level0 = 0;
  site->points_left = 0;
  if (!sizes_are_usable(site) || site->z == nullptr) return 0;

  const long imax = site->imax, jmax = site->jmax;
  Cdata* data = site->data;
  const double zlevel = site->zlevel[0];
  std::fill(data, data + flag_words(site), Cdata(0));
  for (long j = 0; j < jmax; ++j)
    for (long i = 0; i < imax; ++i) {
      Cdata flags = site->z[i + j * imax] > zlevel ? 1 : 0;  // not a number: below
      if (i >= 1 && j >= 1) flags |= zone_exists;
      if (i == 0 || i == imax - 1) flags |= i_edge_boundary;
      if (j == 0 || j == jmax - 1) flags |= j_edge_boundary;
      data[i + j * imax] = flags;
    }

  long count = 0;
  bool row_marked = false;
  for (long j = 0; j < jmax; ++j) {
    for (long i = 0; i < imax; ++i) {
      const Cdata marks = start_marks_at(site, i, j);
      data[i + j * imax] |= marks;
      count += popcount(marks);
    }
    // The first search of the counting pass jumps by whole rows to the first row with a start.
    if (count != 0 && !row_marked) {
      data[j * imax] |= jump_mark;
      row_marked = true;
    }
  }
  if (count == 0) data[0] |= search_end;
  site->count = count;
  return 1;
}

int zone_crosser(Csite* site, int level, int pass2) {
  if (!can_trace(site, pass2) || site->n < 0) return curve_inconsistent;
  Cdata* data = site->data;
  const Cdata low_class = level == 0 ? 0 : 2;
  const double zlevel = site->zlevel[level == 0 ? 0 : 1];
  const long max_points = max_curve_points(site);

  long edge = site->edge, left = site->left, n = site->n;
  long fwd = forward_of(site, left);
  bool on_j_edge = is_j_direction(site, left);
  bool keep_left = false;  // true after a right turn
  int code = 0;
  for (;;) {
    if (!is_position(site, edge, left) || n >= max_points ||
        (pass2 && n >= site->points_left)) {
      code = curve_inconsistent;
      break;
    }
    const long p0 = edge - std::max(fwd, 0L);  // on the left, seen into the zone
    const long p1 = edge + std::min(fwd, 0L);
    if (pass2) write_crossing(site, p0, p1, zlevel, n);
    if (code == 0 && !on_j_edge && n > 0) {
      if (!pass2 && (data[edge] & provisional_start)) {
        code = curve_at_end;  // the rest was counted with the provisional curve
        break;
      }
      if (edge == site->edge0 && left == site->left0) {
        if (site->level0 == level) code = curve_closed;
      } else if (!pass2) {
        // This curve covers any start on this edge; with one level the edge has no other.
        clear_start(site, edge, start_i_minus);
        clear_start(site, edge, start_i_plus);
      }
    }
    ++n;
    if (code != 0) break;

    auto is_low = [&](long q) { return (data[q] & level_class) == low_class; };
    const bool p0_low = is_low(p0);
    const bool far1_by_p0 = is_low(p1 + left) == p0_low;
    const bool far0_by_p0 = is_low(p0 + left) == p0_low;
    bool turn_left;
    if (!far1_by_p0 && far0_by_p0) {
      edge += left;
      turn_left = false;
    } else {
      if (far1_by_p0 != far0_by_p0)
        turn_left = saddle_turns_left(site, edge + std::max(left, 0L), on_j_edge, keep_left);
      else
        turn_left = !far1_by_p0;
      const long old_left = left;
      if (turn_left) {
        edge = p0 + std::max(left, 0L);
        left = -fwd;
        fwd = old_left;
      } else {
        edge = p1 + std::max(left, 0L);
        left = fwd;
        fwd = -old_left;
      }
      keep_left = !turn_left;
      on_j_edge = !on_j_edge;
    }

    if (data[edge] & (on_j_edge ? j_edge_boundary : i_edge_boundary)) {
      code = curve_at_end;
      left = -left;  // now the start of this curve traced backwards
      fwd = -fwd;
      if (!pass2 && !(edge == site->edge0 && left == site->left0))
        clear_start(site, edge, start_mark_of(left));
    }
  }
  site->edge = edge;
  site->left = left;
  site->n = n;
  return code;
}

long curve_tracer(Csite* site, int pass2) {
  if (!can_trace(site, pass2)) return 0;
  if (!search_state_is_valid(site)) return 0;
  const long imax = site->imax, points = mesh_points(site);
  Cdata* data = site->data;

  const Cdata further = data[site->edge0] & later_starts(site, site->left0);
  if (!pass2 && site->edge0 != 0) {
    if (site->count <= 0) {
      data[site->edge00] |= search_end;
      site->edge0 = site->edge00 = site->left0 = 0;
      return 0;
    }
    if (!further) ++site->edge0;
  } else if (!further) {
    if (data[site->edge0] & search_end) return 0;
    const long began = site->edge0;
    while (site->edge0 < points && !(data[site->edge0] & jump_mark)) site->edge0 += imax;
    if (site->edge0 >= points) return 0;
    if (!pass2) data[site->edge0 - site->edge0 % imax] &= Cdata(~jump_mark);
    if (site->edge0 == began) ++site->edge0;
  }

  long left;
  if (further) {
    left = first_start(site, further);
  } else {
    while (site->edge0 < points && !(data[site->edge0] & any_start)) ++site->edge0;
    if (site->edge0 >= points) return 0;
    left = first_start(site, data[site->edge0] & any_start);
  }
  const long start = site->edge0;

  const bool interior = !is_j_direction(site, left) && !(data[start] & i_edge_boundary);
  if (!pass2) --site->count;
  site->edge = start;
  site->left = site->left0 = left;
  site->level0 = interior ? interior_start : boundary_start;
  site->n = 0;

  const int code = zone_crosser(site, 0, pass2);
  if (code == curve_inconsistent) return 0;
  const long n = site->n;
  if (pass2) {
    site->points_left -= n;
    return n;
  }
  site->points_left += n;
  if (code > curve_closed && interior) {
    // An open curve met from inside: it comes back whole from one of its boundary ends.
    data[start] |= provisional_start;
    data[start] &= Cdata(~(left > 0 ? start_i_plus : start_i_minus));
    return -n;
  }
  data[start - (start - site->edge00) % imax] |= jump_mark;
  site->edge00 = start;
  return n;
}

void print_Csite(const Csite* site) {
  if (site == nullptr) return;
  std::printf("zlevels: %8.2lg %8.2lg\n", site->zlevel[0], site->zlevel[1]);
  std::printf("edge %ld, left %ld, n %ld, count %ld, edge0 %ld, left0 %ld\n", site->edge,
              site->left, site->n, site->count, site->edge0, site->left0);
  std::printf("  level0 %d, edge00 %ld\n", site->level0, site->edge00);
  if (sizes_are_usable(site)) {
    const long imax = site->imax;
    std::printf("%04x\n", site->data[flag_words(site) - 1]);
    for (long j = site->jmax; j >= 0; --j) {
      for (long i = 0; i < imax; ++i) std::printf("%04x ", site->data[i + j * imax]);
      std::printf("\n");
    }
  }
  std::printf("\n");
}
