// A-form RNA duplexes of any length: the Watson-Crick base pairs of a deposited RNA duplex,
// each moved back onto the duplex's helix axis, stacked again by the ideal A-form step
// (rise 2.8 A, twist 32.7 degrees), so that a sequence of any length can be built from them.
#ifndef WVUNEK_AFORM_DUPLEX_H
#define WVUNEK_AFORM_DUPLEX_H

#include <string>
#include <vector>

#include <clipper/clipper.h>

namespace aform {

struct named_atom {
  std::string name;  // PDB name, e.g. "P", "O3'", "N1"
  clipper::Atom atom;
};

// One base pair in the helix frame (axis along z through the origin, the pair at z = 0):
// the nucleotide of the strand that runs towards +z, then its partner.
struct base_pair {
  std::string bases;  // e.g. "AU": the first strand's base, then the partner's
  std::vector<named_atom> first, second;
};

// Geometry of a built duplex: the O3'-P links of both strands and the closest approach of
// atoms in different nucleotides that no link joins.
struct geometry {
  double shortest_link, longest_link, closest_contact;
};

// The pairs of a template duplex, the helical step fitted to it, and the geometry of every
// two-pair duplex that its pairs build.
struct duplex_template {
  std::vector<base_pair> pairs;
  double fitted_rise, fitted_twist_deg;
  geometry steps;
};

constexpr double rise = 2.8;          // A per base pair
constexpr double twist_deg = 32.7;

// Reads a PDB or mmCIF file holding an RNA duplex and takes every Watson-Crick pair that
// stacks on a neighbouring pair; throws std::runtime_error without at least two such steps,
// when the fitted step is far from A-form, or when some two pairs do not stack sanely.
duplex_template read_template(const std::string& path);

struct placement {
  clipper::Coord_orth centre;  // the axis point midway between the end pairs
  clipper::Coord_orth axis;    // towards the last pair; need not be of unit length
  double phase_deg = 0;        // a turn of the whole duplex about its axis
};

// The duplex of template pairs `choice` (indices into t.pairs, the first strand 5' to 3'),
// without the 5'-terminal phosphate of either strand, as in deposited structures.
std::vector<named_atom> build_duplex(const duplex_template& t, const std::vector<int>& choice,
                                     const placement& where);

geometry check_geometry(const duplex_template& t, const std::vector<int>& choice);

}  // namespace aform

#endif
