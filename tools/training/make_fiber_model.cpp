// Writes the Phaser search model: an 11-base-pair B-DNA duplex of the fibre model, after
// checking its geometry (the phosphodiester links and the Watson-Crick hydrogen bonds).
//   wvunek_make_fiber_model OUT_PDB
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bdna_duplex.h"

namespace {

// Mixed, self-complementary around its centre: every base and both kinds of pair occur.
const char* const search_model_sequence = "CGCGAATTCGC";

// Accepted ranges (A): the fibre model's own values lie well inside them.
struct distance_check {
  const char* what;
  double low, high;
};
const distance_check phosphodiester = {"O3'-P link", 1.45, 1.75};
const distance_check glycosidic = {"C1'-N glycosidic bond", 1.35, 1.60};
const distance_check watson_crick = {"N1...N3 base-pair hydrogen bond", 2.70, 3.10};
const distance_check c1_c1 = {"C1'...C1' across the pair", 10.3, 11.2};

typedef std::tuple<char, int, std::string> atom_key;  // chain, residue, name

double distance(const bdna::vec3& a, const bdna::vec3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

class geometry_checker {
 public:
  explicit geometry_checker(const std::vector<bdna::duplex_atom>& atoms) {
    for (const bdna::duplex_atom& a : atoms) {
      xyz_[atom_key(a.chain, a.residue_number, a.name)] = a.xyz;
      residue_name_[{a.chain, a.residue_number}] = a.residue_name;
    }
  }

  // Counts a failure when the distance lies outside the range or an atom is absent.
  void check(const distance_check& c, const atom_key& a, const atom_key& b) {
    auto ia = xyz_.find(a), ib = xyz_.find(b);
    double d = (ia == xyz_.end() || ib == xyz_.end()) ? NAN : distance(ia->second, ib->second);
    if (!(d >= c.low && d <= c.high)) {
      std::fprintf(stderr, "%s %c%d %s - %c%d %s: %.3f A outside %.2f-%.2f\n", c.what,
                   std::get<0>(a), std::get<1>(a), std::get<2>(a).c_str(), std::get<0>(b),
                   std::get<1>(b), std::get<2>(b).c_str(), d, c.low, c.high);
      ++failures_;
    }
  }

  bool purine(char chain, int residue) const {
    const std::string& name = residue_name_.at({chain, residue});
    return name == "DA" || name == "DG";
  }

  int failures() const { return failures_; }

 private:
  std::map<atom_key, bdna::vec3> xyz_;
  std::map<std::pair<char, int>, std::string> residue_name_;
  int failures_ = 0;
};

int check_duplex(const std::vector<bdna::duplex_atom>& atoms, int n) {
  geometry_checker checker(atoms);
  for (char chain : {'A', 'B'})
    for (int r = 1; r <= n; ++r) {
      if (r < n) checker.check(phosphodiester, atom_key(chain, r, "O3'"), atom_key(chain, r + 1, "P"));
      const char* n_glyco = checker.purine(chain, r) ? "N9" : "N1";
      checker.check(glycosidic, atom_key(chain, r, "C1'"), atom_key(chain, r, n_glyco));
    }
  for (int r = 1; r <= n; ++r) {
    const int mate = n + 1 - r;  // chain B runs 5' to 3' the other way
    bool a_purine = checker.purine('A', r);
    checker.check(watson_crick, atom_key('A', r, a_purine ? "N1" : "N3"),
                  atom_key('B', mate, a_purine ? "N3" : "N1"));
    checker.check(c1_c1, atom_key('A', r, "C1'"), atom_key('B', mate, "C1'"));
  }
  return checker.failures();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_PDB\n", argv[0]);
    return 2;
  }
  const std::string sequence = search_model_sequence;
  std::vector<bdna::duplex_atom> atoms = bdna::build_duplex(sequence);
  if (int failures = check_duplex(atoms, static_cast<int>(sequence.size()))) {
    std::fprintf(stderr, "%d geometry checks failed; no model written\n", failures);
    return 1;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::fprintf(out, "REMARK   1 B-DNA FIBRE MODEL, 11 BASE PAIRS, 5'-%s-3'\n", sequence.c_str());
  std::fprintf(out, "REMARK   1 ARNOTT & HUKINS (1972): 36 DEGREES TWIST, 3.38 A RISE\n");
  std::fputs(bdna::pdb_atom_records(atoms).c_str(), out);
  std::fputs("END\n", out);
  return std::fclose(out) == 0 ? 0 : 1;
}
