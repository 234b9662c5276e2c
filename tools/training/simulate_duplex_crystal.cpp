// Simulated crystals of nucleic-acid duplexes, for classes that have few deposited entries.
// Duplexes lie end to end along one cell axis, as oligonucleotides pack in their crystals:
// the stack repeats with the lattice, so it forms a pseudo-continuous helix.
//   wvunek_simulate_duplex_crystal FORM SPACEGROUP A B C ALPHA BETA GAMMA AXIS SEED VARIANTS
//                                  OUT_PREFIX DMIN [DMIN...]
// FORM "bdna": B-DNA of the project's fibre-model generator; "arna=FILE": A-form RNA built
// from the base pairs of the RNA duplex in FILE. AXIS 0, 1 or 2 is the cell axis of the
// stack. The sequence, the stack's position and turn and the B-factors come from SEED; then
// the data sets are those of wvunek_simulate_amplitudes.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <clipper/clipper.h>

#include "amplitude_simulation.h"
#include "aform_duplex.h"
#include "bdna_duplex.h"

namespace {

constexpr double longest_duplex = 45.0;      // A; a longer axis holds several duplexes
constexpr double eight_pi_squared = 78.95683520871486;
constexpr double bdna_rise = 3.38, bdna_twist_deg = 36.0;  // per base pair of the fibre model

// Where the duplexes come from: the B-DNA generator, or the pairs of an A-form template.
struct duplex_form {
  bool rna;
  aform::duplex_template rna_pairs;
  double rise() const { return rna ? aform::rise : bdna_rise; }
  double twist_deg() const { return rna ? aform::twist_deg : bdna_twist_deg; }
};

// The template's figures on standard error: what the pairs were checked against.
void report_template(const aform::duplex_template& t) {
  std::string bases;
  for (const aform::base_pair& p : t.pairs) bases += " " + p.bases;
  std::fprintf(stderr,
               "A-form template: %zu pairs (%s), fitted rise %.2f A, twist %.1f deg; every "
               "two-pair step rebuilt: O3'-P %.2f to %.2f A, closest contact %.2f A\n",
               t.pairs.size(), bases.c_str() + 1, t.fitted_rise, t.fitted_twist_deg,
               t.steps.shortest_link, t.steps.longest_link, t.steps.closest_contact);
}

duplex_form read_form(const std::string& word) {
  const std::string rna_prefix = "arna=";
  if (word == "bdna") return {false, {}};
  if (word.compare(0, rna_prefix.size(), rna_prefix) == 0) {
    duplex_form form{true, aform::read_template(word.substr(rna_prefix.size()))};
    report_template(form.rna_pairs);
    return form;
  }
  throw std::runtime_error("FORM is bdna or arna=FILE, not " + word);
}

clipper::Atom make_atom(const std::string& element, const clipper::Coord_orth& xyz,
                        double b_factor) {
  clipper::Atom atom;
  atom.set_element(element);
  atom.set_coord_orth(xyz);
  atom.set_occupancy(1.0);
  atom.set_u_iso(b_factor / eight_pi_squared);
  atom.set_u_aniso_orth(clipper::U_aniso_orth(clipper::U_aniso_orth::null()));
  return atom;
}

// The atoms of one duplex of random sequence, with B-factors scattered about crystal_b.
void add_duplex(const duplex_form& form, int base_pairs, const clipper::Coord_orth& centre,
                const clipper::Coord_orth& axis, double phase_deg, double crystal_b,
                wvunek_training::noise_source& noise, clipper::Atom_list& atoms) {
  auto b_factor = [&] { return crystal_b * (0.8 + 0.4 * noise.uniform()); };
  if (form.rna) {
    std::vector<int> choice;
    const int n_pairs = static_cast<int>(form.rna_pairs.pairs.size());
    for (int i = 0; i < base_pairs; ++i)
      choice.push_back(static_cast<int>(n_pairs * noise.uniform()) % n_pairs);
    for (const aform::named_atom& a :
         aform::build_duplex(form.rna_pairs, choice, {centre, axis, phase_deg}))
      atoms.push_back(make_atom(a.atom.element(), a.atom.coord_orth(), b_factor()));
    return;
  }
  static const char bases[] = "ACGT";
  std::string sequence;
  for (int i = 0; i < base_pairs; ++i) sequence += bases[static_cast<int>(4 * noise.uniform()) % 4];
  bdna::helix_placement placement;
  placement.centre = {{centre.x(), centre.y(), centre.z()}};
  placement.axis = {{axis.x(), axis.y(), axis.z()}};
  placement.phase_deg = phase_deg;
  for (const bdna::duplex_atom& a : bdna::build_duplex(sequence, placement))
    atoms.push_back(make_atom(a.element, clipper::Coord_orth(a.xyz[0], a.xyz[1], a.xyz[2]),
                              b_factor()));
}

// The asymmetric unit: duplexes end to end along the axis, filling one lattice repeat.
clipper::Atom_list stacked_duplexes(const duplex_form& form, const clipper::Cell& cell, int axis,
                                    wvunek_training::noise_source& noise) {
  clipper::Coord_frac unit(axis == 0, axis == 1, axis == 2);
  clipper::Coord_orth repeat = unit.coord_orth(cell);
  const double length = std::sqrt(repeat.lengthsq());
  const int n_duplexes = static_cast<int>(std::ceil(length / longest_duplex));
  const int base_pairs =
      std::max(4, static_cast<int>(std::lround(length / n_duplexes / form.rise())));
  const clipper::Coord_frac origin(noise.uniform(), noise.uniform(), noise.uniform());
  const double phase = 360.0 * noise.uniform();
  const double crystal_b = 25.0 + 25.0 * noise.uniform();

  clipper::Atom_list atoms;
  for (int d = 0; d < n_duplexes; ++d) {
    clipper::Coord_orth centre =
        (origin + clipper::Coord_frac(unit * ((d + 0.5) / n_duplexes))).coord_orth(cell);
    // the twist runs on across the joints
    add_duplex(form, base_pairs, centre, repeat, phase + form.twist_deg() * base_pairs * d,
               crystal_b, noise, atoms);
  }
  return atoms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 14) {
    std::fprintf(stderr,
                 "usage: %s FORM SPACEGROUP A B C ALPHA BETA GAMMA AXIS SEED VARIANTS "
                 "OUT_PREFIX DMIN [DMIN...]\n",
                 argv[0]);
    return 2;
  }
  try {
    const duplex_form form = read_form(argv[1]);
    clipper::Spacegroup spacegroup{clipper::Spgr_descr(argv[2])};
    clipper::Cell cell{clipper::Cell_descr(std::atof(argv[3]), std::atof(argv[4]),
                                           std::atof(argv[5]), std::atof(argv[6]),
                                           std::atof(argv[7]), std::atof(argv[8]))};
    const int axis = std::atoi(argv[9]);
    wvunek_training::noise_source noise(std::strtoull(argv[10], nullptr, 10));
    const int variants = std::atoi(argv[11]);
    std::vector<double> limits;
    for (int i = 13; i < argc; ++i) limits.push_back(std::atof(argv[i]));
    wvunek_training::crystal_model model{spacegroup, cell,
                                         stacked_duplexes(form, cell, axis, noise)};
    wvunek_training::write_data_sets(model, limits, variants, noise, argv[12]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  } catch (const clipper::Message_fatal&) {
    std::fprintf(stderr, "the crystallographic library failed\n");
    return 1;
  }
  return 0;
}
