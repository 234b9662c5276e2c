#include "bdna_duplex.h"

#include <cctype>  // for toupper
#include <cmath>
#include <cstdio>     // for snprintf
#include <stdexcept>  // for invalid_argument

namespace bdna {
namespace {

// Cylindrical coordinates of one nucleotide of the fibre model (Arnott & Hukins 1972,
// Table 5): radius (A), azimuth (degrees), height (A). In the table's own frame the strand
// runs 5' to 3' towards -z and step k along it is at azimuth + 36 k, height + 3.38 k; the
// complementary strand is the dyad mate (azimuth, height) -> (-azimuth, -height).
struct fibre_site {
  const char* name;
  double radius, azimuth_deg, height;
};

constexpr double twist_deg = 36.0;
constexpr double rise = 3.38;
constexpr double pi = 3.14159265358979323846;

// The table's O1 is the O3' of the strand's next residue towards +z, so a residue's own
// O3' lies one step back along the strand from it.
const fibre_site o3_prime_of_previous_step = {"O3'", 8.75, 97.4, 3.63};

// In PDB order; the first three form the phosphate that a 5' end lacks. The table's old
// names: P1, O2, O3, O4, C5, C4, O5, C3, C2, C1.
const fibre_site phosphate_and_sugar[] = {
    {"P", 8.91, 95.2, 2.08},   {"OP1", 10.20, 91.1, 1.86}, {"OP2", 8.82, 103.3, 1.29},
    {"O5'", 7.73, 88.0, 1.83}, {"C5'", 7.70, 79.8, 2.77},  {"C4'", 7.59, 69.9, 2.04},
    {"O4'", 6.22, 66.0, 1.83}, {"C3'", 8.20, 69.9, 0.64},  {"C2'", 7.04, 73.2, -0.24},
    {"C1'", 5.86, 67.4, 0.47},
};
constexpr int phosphate_sites = 3;
constexpr int o3_prime_position = 8;  // after C3' in PDB order

const fibre_site adenine[] = {
    {"N9", 4.63, 76.6, 0.42}, {"C8", 4.84, 93.0, 0.50}, {"N7", 3.95, 105.4, 0.43},
    {"C5", 2.74, 94.0, 0.28}, {"C6", 1.41, 107.2, 0.15}, {"N6", 1.83, 154.0, 0.14},
    {"N1", 0.86, 40.1, 0.03}, {"C2", 2.17, 30.6, 0.04},  {"N3", 3.24, 47.0, 0.16},
    {"C4", 3.33, 70.5, 0.28},
};
const fibre_site guanine[] = {
    {"N9", 4.63, 76.6, 0.42}, {"C8", 4.82, 93.2, 0.50},  {"N7", 3.92, 105.7, 0.42},
    {"C5", 2.70, 94.0, 0.28}, {"C6", 1.39, 109.3, 0.15}, {"O6", 1.71, 154.6, 0.13},
    {"N1", 0.92, 37.9, 0.03}, {"C2", 2.28, 28.7, 0.03},  {"N2", 3.01, 4.2, -0.10},
    {"N3", 3.29, 46.7, 0.16}, {"C4", 3.33, 70.3, 0.28},
};
const fibre_site cytosine[] = {
    {"N1", 4.63, 76.6, 0.42},  {"C2", 3.40, 67.4, 0.27},  {"O2", 3.69, 47.9, 0.18},
    {"N3", 2.31, 83.9, 0.22},  {"C4", 2.94, 110.0, 0.32}, {"N4", 2.76, 136.6, 0.27},
    {"C5", 4.35, 107.0, 0.47}, {"C6", 4.99, 92.2, 0.52},
};
// The table's Me is the methyl carbon C7.
const fibre_site thymine[] = {
    {"N1", 4.63, 76.6, 0.42},  {"C2", 3.42, 67.3, 0.27},  {"O2", 3.64, 47.8, 0.18},
    {"N3", 2.36, 85.2, 0.23},  {"C4", 2.98, 111.9, 0.32}, {"O4", 2.82, 136.3, 0.27},
    {"C5", 4.38, 106.9, 0.47}, {"C7", 5.40, 119.8, 0.58}, {"C6", 5.01, 92.3, 0.52},
};

struct base_kind {
  char letter;
  char partner;
  const char* residue_name;
  const fibre_site* sites;
  int site_count;
};

template <int N>
constexpr int count_of(const fibre_site (&)[N]) {
  return N;
}

const base_kind base_kinds[] = {
    {'A', 'T', "DA", adenine, count_of(adenine)},
    {'C', 'G', "DC", cytosine, count_of(cytosine)},
    {'G', 'C', "DG", guanine, count_of(guanine)},
    {'T', 'A', "DT", thymine, count_of(thymine)},
};

const base_kind& kind_of(char letter) {
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (const base_kind& kind : base_kinds)
    if (kind.letter == upper)
      return kind;
  throw std::invalid_argument(std::string("not a DNA base letter: ") + letter);
}

// Rotation taking z onto the unit vector `a` by the shortest way, so that the default
// axis leaves the model as built.
struct rotation {
  double m[3][3];
  vec3 apply(const vec3& v) const {
    vec3 r;
    for (int i = 0; i < 3; ++i)
      r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
    return r;
  }
};

rotation z_onto(const vec3& a) {
  const double c = a[2];
  if (c < -1.0 + 1e-12)  // antiparallel: half a turn about x
    return rotation{{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
  // Rodrigues' formula with v = z x a: R = I + [v]x + [v]x^2 / (1 + c).
  const double vx = -a[1], vy = a[0];
  const double k = 1.0 / (1.0 + c);
  return rotation{{{1 - k * vy * vy, k * vx * vy, vy},
                   {k * vx * vy, 1 - k * vx * vx, -vx},
                   {-vy, vx, c}}};
}

// Places the sites of the duplex: chain A runs 5' to 3' towards +z in the building frame,
// which is the table's frame turned half a turn about x. In it the table's own strand is
// chain B, and chain A is the dyad mate.
class duplex_frame {
 public:
  duplex_frame(int base_pairs, const helix_placement& placement) {
    const double length = std::sqrt(placement.axis[0] * placement.axis[0] +
                                    placement.axis[1] * placement.axis[1] +
                                    placement.axis[2] * placement.axis[2]);
    if (!(length > 0))
      throw std::invalid_argument("the helix axis must not be zero");
    to_axis_ = z_onto({{placement.axis[0] / length, placement.axis[1] / length,
                        placement.axis[2] / length}});
    centre_ = placement.centre;
    phase_deg_ = placement.phase_deg;
    mid_height_ = 0.5 * rise * (base_pairs - 1);
  }

  // `step` is the base pair's number along chain A, from 0.
  vec3 place(const fibre_site& site, char chain, int step) const {
    const double sign = chain == 'A' ? -1.0 : 1.0;
    const double azimuth = (sign * site.azimuth_deg + twist_deg * step + phase_deg_) * pi / 180.0;
    const vec3 local{{site.radius * std::cos(azimuth), site.radius * std::sin(azimuth),
                      sign * site.height + rise * step - mid_height_}};
    vec3 xyz = to_axis_.apply(local);
    for (int i = 0; i < 3; ++i)
      xyz[i] += centre_[i];
    return xyz;
  }

 private:
  rotation to_axis_;
  vec3 centre_;
  double phase_deg_;
  double mid_height_;
};

void add_residue(const duplex_frame& frame, const base_kind& kind, char chain, int residue_number,
                 int step, bool five_prime_end, std::vector<duplex_atom>& atoms) {
  auto add = [&](const fibre_site& site, int site_step) {
    atoms.push_back(duplex_atom{std::string(1, site.name[0]), site.name, kind.residue_name, chain,
                                residue_number, frame.place(site, chain, site_step)});
  };
  // One step back along the chain: towards -z for chain A, towards +z for chain B.
  const int o3_prime_step = chain == 'A' ? step + 1 : step - 1;
  const int sugar_sites = count_of(phosphate_and_sugar);
  for (int i = five_prime_end ? phosphate_sites : 0; i < sugar_sites; ++i) {
    if (i == o3_prime_position)
      add(o3_prime_of_previous_step, o3_prime_step);
    add(phosphate_and_sugar[i], step);
  }
  for (int i = 0; i < kind.site_count; ++i)
    add(kind.sites[i], step);
}

}  // namespace

std::vector<duplex_atom> build_duplex(const std::string& sequence,
                                      const helix_placement& placement) {
  if (sequence.empty())
    throw std::invalid_argument("the sequence is empty");
  const int n = static_cast<int>(sequence.size());
  std::vector<const base_kind*> kinds;
  for (char letter : sequence)
    kinds.push_back(&kind_of(letter));
  const duplex_frame frame(n, placement);
  std::vector<duplex_atom> atoms;
  for (int i = 0; i < n; ++i)
    add_residue(frame, *kinds[i], 'A', i + 1, i, i == 0, atoms);
  // Chain B starts at the top of the helix, paired with chain A's last residue.
  for (int j = 0; j < n; ++j) {
    const int step = n - 1 - j;
    add_residue(frame, kind_of(kinds[step]->partner), 'B', j + 1, step, j == 0, atoms);
  }
  return atoms;
}

std::string pdb_atom_records(const std::vector<duplex_atom>& atoms) {
  std::string records;
  char line[96];
  int serial = 0;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const duplex_atom& a = atoms[i];
    // Names of a one-letter element start in column 14.
    std::snprintf(line, sizeof line, "ATOM  %5d  %-3s %3s %c%4d    %8.3f%8.3f%8.3f  1.00 20.00          %2s\n",
                  ++serial, a.name.c_str(), a.residue_name.c_str(), a.chain, a.residue_number,
                  a.xyz[0], a.xyz[1], a.xyz[2], a.element.c_str());
    records += line;
    if (i + 1 == atoms.size() || atoms[i + 1].chain != a.chain) {
      std::snprintf(line, sizeof line, "TER   %5d      %3s %c%4d\n", ++serial,
                    a.residue_name.c_str(), a.chain, a.residue_number);
      records += line;
    }
  }
  return records;
}

}  // namespace bdna
