/*
 * Reads a deposited RNA duplex, keeps the Watson-Crick pairs that stack on a neighbouring pair,
 * and fits one helical screw to the backbones of all such steps. If the fitted rise and twist are
 * close to A-form, the inner pairs are superposed onto a central reference pair and expressed in
 * the helix frame. Then pairs are kept greedily while every two-pair stack among them stays sane.
 * build_duplex restacks the chosen pairs by the ideal rise and twist. check_geometry builds on z
 * and measures links and contacts; its labelling loop must visit atoms in exactly the order
 * build_duplex emits them.
 */
#include "aform_duplex.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "amplitude_simulation.h"  // for read_minimol

namespace aform {

namespace {

constexpr double degree = M_PI / 180.0;
constexpr double pairing_distance = 3.3;  // A, purine N1 to pyrimidine N3 in a Watson-Crick pair
constexpr double rise_tolerance = 0.6;
constexpr double twist_tolerance_deg = 6.0;
// Bond lengths and contacts that a sane duplex keeps: O3'-P is 1.61 A; atoms that no bond
// joins come no closer than a hydrogen bond.
constexpr double o3p_bond = 1.61;
// Bounds that the greedy selection in read_template applies to the extremes of every kept two-pair
// stack.
constexpr double shortest_sane_link = 1.4, longest_sane_link = 2.0, closest_sane_contact = 2.5;

// The order in which match_backbones appends atoms, so both lists it fills correspond atom for
// atom; O2' makes it an RNA backbone.
const char* const backbone[] = {"P", "OP1", "OP2", "O5'", "C5'", "C4'", "O4'",
                                "C3'", "O3'", "C2'", "O2'", "C1'"};

// Accepts both current and older PDB names for the phosphate oxygens.
bool is_phosphate(const std::string& name) {
  return name == "P" || name == "OP1" || name == "OP2" || name == "O1P" || name == "O2P";
}

// The atoms next to an O3'-P link, whose distances across it are set by the bond angles.
bool is_link_side(const std::string& name, bool three_prime_side) {
  if (three_prime_side) return name == "O3'" || name == "C3'";
  return is_phosphate(name) || name == "O5'";
}

// polymer and index are positions in the MiniMol, used to find a neighbour at index + 1. atoms is
// for lookup by name (a repeated name keeps the last coordinate); list keeps every heavy atom in
// file order for copying.
struct nucleotide {
  char base;
  int polymer, index;
  std::map<std::string, clipper::Coord_orth> atoms;
  std::vector<named_atom> list;
};

// Only the two Watson-Crick pairs count; a G-U wobble is not complementary here.
bool complementary(char a, char b) {
  return (a == 'A' && b == 'U') || (a == 'U' && b == 'A') || (a == 'G' && b == 'C') ||
         (a == 'C' && b == 'G');
}

bool is_purine(char base) { return base == 'A' || base == 'G'; }

std::vector<nucleotide> read_nucleotides(const std::string& path) {
  const clipper::MiniMol mol = wvunek_training::read_minimol(path);
  std::vector<nucleotide> nucleotides;
  for (int p = 0; p < mol.size(); ++p)
    for (int r = 0; r < mol[p].size(); ++r) {
      const std::string type = mol[p][r].type().trim();
      // Skips any residue whose trimmed type is not a single A, C, G or U, such as DNA or modified
      // residues.
      if (type.size() != 1 || std::string("ACGU").find(type[0]) == std::string::npos) continue;
      nucleotide n{type[0], p, r, {}, {}};
      for (int a = 0; a < mol[p][r].size(); ++a) {
        const clipper::MAtom& atom = mol[p][r][a];
        const std::string element = atom.element().trim();
        // Hydrogens and deuteriums are dropped, so templates and built duplexes hold heavy atoms
        // only.
        if (element == "H" || element == "D") continue;
        named_atom named{atom.id().trim(), clipper::Atom(atom)};
        n.atoms[named.name] = atom.coord_orth();
        n.list.push_back(named);
      }
      nucleotides.push_back(n);
    }
  return nucleotides;
}

double distance(const clipper::Coord_orth& a, const clipper::Coord_orth& b) {
  return std::sqrt((a - b).lengthsq());
}

bool watson_crick(const nucleotide& a, const nucleotide& b) {
  // Requires different polymers, so bases within one chain never pair. Since the bases are
  // complementary, exactly one is a purine.
  if (a.polymer == b.polymer || !complementary(a.base, b.base)) return false;
  const nucleotide& purine = is_purine(a.base) ? a : b;
  const nucleotide& pyrimidine = is_purine(a.base) ? b : a;
  auto n1 = purine.atoms.find("N1"), n3 = pyrimidine.atoms.find("N3");
  return n1 != purine.atoms.end() && n3 != pyrimidine.atoms.end() &&
         distance(n1->second, n3->second) < pairing_distance;
}

// A rotation of angle about the unit vector u, applied to v (Rodrigues).
clipper::Coord_orth rotate(const clipper::Coord_orth& v, const clipper::Coord_orth& u,
                           double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  const clipper::Coord_orth cross(clipper::Vec3<>::cross(u, v));
  return clipper::Coord_orth(v * c + cross * s + u * (clipper::Vec3<>::dot(u, v) * (1 - c)));
}

// Two unit vectors that make a right-handed frame with the unit vector u.
void perpendicular_pair(const clipper::Coord_orth& u, clipper::Coord_orth& e1,
                        clipper::Coord_orth& e2) {
  // The helper is chosen far from parallel to u, so the cross product never vanishes. e2 = u x e1
  // is already a unit vector, making (e1, e2, u) right-handed.
  const clipper::Coord_orth helper = std::fabs(u.x()) < 0.9 ? clipper::Coord_orth(1, 0, 0)
                                                            : clipper::Coord_orth(0, 1, 0);
  e1 = clipper::Coord_orth(clipper::Vec3<>::cross(u, helper).unit());
  e2 = clipper::Coord_orth(clipper::Vec3<>::cross(u, e1));
}

typedef std::pair<const nucleotide*, const nucleotide*> pair_of;

// The backbone atoms that two nucleotides share, appended in the same order to each list.
void match_backbones(const nucleotide& a, const nucleotide& b, std::vector<clipper::Coord_orth>& in_a,
                     std::vector<clipper::Coord_orth>& in_b) {
  for (const char* name : backbone) {
    auto x = a.atoms.find(name), y = b.atoms.find(name);
    if (x == a.atoms.end() || y == b.atoms.end()) continue;
    in_a.push_back(x->second);
    in_b.push_back(y->second);
  }
}

// Unweighted mean of all heavy atoms of both nucleotides.
clipper::Coord_orth pair_centre(const pair_of& p) {
  clipper::Coord_orth sum(0, 0, 0);
  for (const named_atom& a : p.first->list) sum = sum + a.atom.coord_orth();
  for (const named_atom& a : p.second->list) sum = sum + a.atom.coord_orth();
  return clipper::Coord_orth(sum * (1.0 / (p.first->list.size() + p.second->list.size())));
}

}  // namespace

duplex_template read_template(const std::string& path) {
  const std::vector<nucleotide> nucleotides = read_nucleotides(path);
  // The first nucleotide of a pair is the one in the earlier polymer.
  std::map<std::pair<int, int>, const nucleotide*> partner;
  std::vector<pair_of> pairs;
  for (std::size_t i = 0; i < nucleotides.size(); ++i)
    for (std::size_t j = i + 1; j < nucleotides.size(); ++j)
      if (watson_crick(nucleotides[i], nucleotides[j])) {
        partner[{nucleotides[i].polymer, nucleotides[i].index}] = &nucleotides[j];
        pairs.push_back({&nucleotides[i], &nucleotides[j]});
      }

  // A step: pair (a_i, b_j) followed by (a_i+1, b_j-1); its backbone atoms map onto the
  // next pair's by the helical step.
  std::vector<clipper::Coord_orth> from, to;
  std::map<pair_of, pair_of> steps;  // a pair and the one stacked on it
  for (const pair_of& p : pairs) {
    // A stack needs the next residue of the first chain paired with the previous residue of the
    // partner's chain, which is antiparallel stacking.
    auto next = partner.find({p.first->polymer, p.first->index + 1});
    if (next == partner.end() || next->second->polymer != p.second->polymer ||
        next->second->index != p.second->index - 1)
      continue;
    // This scan always succeeds, because the partner map was keyed by an existing nucleotide at
    // this position.
    const nucleotide* next_first = nullptr;
    for (const nucleotide& n : nucleotides)
      if (n.polymer == p.first->polymer && n.index == p.first->index + 1) next_first = &n;
    // The atoms of all steps go into one from/to list, so one rigid transform is fitted to every
    // step at once.
    match_backbones(*p.first, *next_first, from, to);
    match_backbones(*p.second, *next->second, from, to);
    steps[p] = {next_first, next->second};
  }
  if (steps.size() < 2) throw std::runtime_error("fewer than two stacked pairs in " + path);

  // The least-squares superposition of each pair's backbone onto the next pair's. Its translation
  // along the rotation axis is the rise.
  const clipper::RTop_orth step(from, to);
  const clipper::Coord_orth screw = step.screw_translation();
  duplex_template t;
  t.fitted_rise = std::sqrt(screw.lengthsq());
  const clipper::Coord_orth u(screw.unit());
  clipper::Coord_orth e1, e2;
  perpendicular_pair(u, e1, e2);
  // The twist is the signed angle by which the rotation turns e1 about u. For a 32.7 degree turn,
  // turned = cos e1 + sin e2, so atan2 gives 32.7.
  const clipper::Coord_orth turned(step.rot() * e1);
  t.fitted_twist_deg =
      std::atan2(clipper::Vec3<>::dot(clipper::Vec3<>::cross(e1, turned), u),
                 clipper::Vec3<>::dot(e1, turned)) / degree;
  if (std::fabs(t.fitted_rise - rise) > rise_tolerance ||
      std::fabs(t.fitted_twist_deg - twist_deg) > twist_tolerance_deg)
    throw std::runtime_error("the duplex in " + path + " is not A-form");

  clipper::Coord_orth centroid(0, 0, 0);
  for (const clipper::Coord_orth& c : from) centroid = centroid + c;
  centroid = clipper::Coord_orth(centroid * (1.0 / from.size()));
  // Takes the axis point near the backbone centroid as the helix origin.
  const clipper::Coord_orth origin = step.axis_coordinate_near(centroid);

  // The pairs inside the stacks (the end pairs are often frayed) are each superposed by
  // their backbones onto the one nearest the duplex's middle, which the fitted axis puts
  // into the helix frame at height 0.
  std::map<pair_of, bool> is_stacked_on;
  // Pairs that begin a step and are also stacked on by another step are neither end of a stack.
  for (const auto& s : steps) is_stacked_on[s.second] = true;
  std::vector<pair_of> inside;
  for (const auto& s : steps)
    if (is_stacked_on.count(s.first)) inside.push_back(s.first);
  if (inside.empty()) throw std::runtime_error("no pair inside a stack in " + path);
  auto off_centre = [&](const pair_of& p) { return (pair_centre(p) - centroid).lengthsq(); };
  // The reference is the inner pair whose atom centre lies nearest the centroid.
  const pair_of reference = *std::min_element(
      inside.begin(), inside.end(),
      [&](const pair_of& x, const pair_of& y) { return off_centre(x) < off_centre(y); });
  const double height = clipper::Vec3<>::dot(pair_centre(reference) - origin, u);
  // Undoes the twist that the reference's height accumulates. For example, a height of 5.6 A with
  // rise 2.8 and twist 32.7 gives -65.4 degrees.
  const double turn = -height / t.fitted_rise * t.fitted_twist_deg * degree;
  for (const pair_of& p : inside) {
    std::vector<clipper::Coord_orth> own, target;
    match_backbones(*p.first, *reference.first, own, target);
    match_backbones(*p.second, *reference.second, own, target);
    // Superposes each inner pair onto the reference by the backbone atoms the two share. Then each
    // atom is lowered by the reference height, turned back, and written in (e1, e2, u)
    // coordinates, so the pair sits at z about 0.
    const clipper::RTop_orth onto_reference(own, target);
    auto to_frame = [&](const std::vector<named_atom>& atoms) {
      std::vector<named_atom> out;
      for (named_atom a : atoms) {
        const clipper::Coord_orth moved(onto_reference * a.atom.coord_orth());
        const clipper::Coord_orth v =
            rotate(clipper::Coord_orth(moved - origin - u * height), u, turn);
        a.atom.set_coord_orth(clipper::Coord_orth(clipper::Vec3<>::dot(v, e1),
                                                  clipper::Vec3<>::dot(v, e2),
                                                  clipper::Vec3<>::dot(v, u)));
        out.push_back(a);
      }
      return out;
    };
    t.pairs.push_back({std::string{p.first->base, p.second->base}, to_frame(p.first->list),
                       to_frame(p.second->list)});
  }

  // Any pair may follow any other in a random sequence, and the ideal step does not suit
  // every pair's backbone: the pairs are kept, best self-stacking first, while every step
  // among the kept ones stays sane.
  const std::vector<base_pair> candidates = std::move(t.pairs);
  std::vector<std::pair<double, std::size_t> > by_fit;
  // Scores each pair alone by stacking it on itself (choice {0, 0}), as the worst deviation of its
  // O3'-P links from 1.61 A.
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    t.pairs = {candidates[k]};
    const geometry self = check_geometry(t, {0, 0});
    by_fit.push_back({std::max(std::fabs(self.shortest_link - o3p_bond),
                               std::fabs(self.longest_link - o3p_bond)), k});
  }
  std::sort(by_fit.begin(), by_fit.end());
  t.pairs.clear();
  // Sentinel extremes, replaced by the first real measurement.
  t.steps = {1e9, 0, 1e9};
  for (const auto& candidate : by_fit) {
    t.pairs.push_back(candidates[candidate.second]);
    const int added = static_cast<int>(t.pairs.size()) - 1;
    geometry g = t.steps;
    // The new pair is checked on both sides of every kept pair, itself included. t.steps ends up
    // with the extremes over all two-pair stacks of the kept pairs.
    for (int k = 0; k <= added; ++k)
      for (const geometry& step : {check_geometry(t, {k, added}), check_geometry(t, {added, k})}) {
        g.shortest_link = std::min(g.shortest_link, step.shortest_link);
        g.longest_link = std::max(g.longest_link, step.longest_link);
        g.closest_contact = std::min(g.closest_contact, step.closest_contact);
      }
    // Any out-of-bounds step rejects the newly added pair; pairs kept earlier stay.
    if (g.shortest_link < shortest_sane_link || g.longest_link > longest_sane_link ||
        g.closest_contact < closest_sane_contact)
      t.pairs.pop_back();
    else
      t.steps = g;
  }
  if (t.pairs.empty())
    throw std::runtime_error("no pair of " + path + " stacks into a sane duplex");
  return t;
}

std::vector<named_atom> build_duplex(const duplex_template& t, const std::vector<int>& choice,
                                     const placement& where) {
  const clipper::Coord_orth u(where.axis.unit());
  clipper::Coord_orth e1, e2;
  perpendicular_pair(u, e1, e2);
  const int n = static_cast<int>(choice.size());
  std::vector<named_atom> atoms;
  for (int m = 0; m < n; ++m) {
    const base_pair& pair = t.pairs.at(choice[m]);
    // Pair m is turned by m twists about z. Heights are centred: for n = 3 they are -2.8, 0 and
    // 2.8 A.
    const double angle = (where.phase_deg + m * twist_deg) * degree;
    const double height = (m - 0.5 * (n - 1)) * rise;
    auto place = [&](const std::vector<named_atom>& nucleotide, bool five_prime_end) {
      for (named_atom a : nucleotide) {
        if (five_prime_end && is_phosphate(a.name)) continue;
        const clipper::Coord_orth& p = a.atom.coord_orth();
        const double c = std::cos(angle), s = std::sin(angle);
        const double x = c * p.x() - s * p.y(), y = s * p.x() + c * p.y();
        a.atom.set_coord_orth(
            clipper::Coord_orth(where.centre + e1 * x + e2 * y + u * (p.z() + height)));
        atoms.push_back(a);
      }
    };
    place(pair.first, m == 0);
    // The second strand runs towards -z, so its 5' end is at the last pair and drops its phosphate
    // there. Atoms are appended pair by pair, first strand then second.
    place(pair.second, m == n - 1);
  }
  return atoms;
}

geometry check_geometry(const duplex_template& t, const std::vector<int>& choice) {
  placement on_z{clipper::Coord_orth(0, 0, 0), clipper::Coord_orth(0, 0, 1), 0};
  // Built on z with no phase, so heights and positions match the labels below.
  const std::vector<named_atom> built = build_duplex(t, choice, on_z);
  // Label every atom with its nucleotide: position m, strand 0 (towards +z) or 1.
  struct labelled {
    const named_atom* a;
    int position, strand;
  };
  std::vector<labelled> atoms;
  std::size_t k = 0;
  for (std::size_t m = 0; m < choice.size(); ++m) {
    const base_pair& pair = t.pairs.at(choice[m]);
    for (int strand = 0; strand < 2; ++strand) {
      const std::vector<named_atom>& source = strand == 0 ? pair.first : pair.second;
      // Skips the same terminal phosphates as build_duplex, so k walks the built atoms in step.
      const bool five_prime_end = strand == 0 ? m == 0 : m + 1 == choice.size();
      for (const named_atom& a : source)
        if (!(five_prime_end && is_phosphate(a.name)))
          atoms.push_back({&built.at(k++), static_cast<int>(m), strand});
    }
  }
  geometry g{1e9, 0, 1e9};
  for (std::size_t i = 0; i < atoms.size(); ++i)
    for (std::size_t j = i + 1; j < atoms.size(); ++j) {
      const labelled &a = atoms[i], &b = atoms[j];
      if (a.position == b.position && a.strand == b.strand) continue;
      // Along strand 0 the 3' side of a link is the lower position, along strand 1 the higher.
      const bool linked = a.strand == b.strand && std::abs(a.position - b.position) == 1;
      // three is the nucleotide on the 3' side of a possible link: the lower position on strand 0
      // and the higher on strand 1. For unlinked atoms the choice does not matter.
      const labelled& three = (a.strand == 0) == (a.position < b.position) ? a : b;
      const labelled& five = &three == &a ? b : a;
      const double d =
          distance(a.a->atom.coord_orth(), b.a->atom.coord_orth());
      if (linked && three.a->name == "O3'" && five.a->name == "P") {
        g.shortest_link = std::min(g.shortest_link, d);
        g.longest_link = std::max(g.longest_link, d);
      } else if (!(linked && is_link_side(three.a->name, true) &&
                   is_link_side(five.a->name, false))) {
        g.closest_contact = std::min(g.closest_contact, d);
      }
    }
  return g;
}

}  // namespace aform
