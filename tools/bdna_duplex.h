// Straight B-DNA duplexes of any sequence, built from the fibre model of Arnott & Hukins
// (1972): ten base pairs per turn, 3.38 A rise.
#ifndef WVUNEK_BDNA_DUPLEX_H
#define WVUNEK_BDNA_DUPLEX_H

#include <array>
#include <string>
#include <vector>

namespace bdna {

typedef std::array<double, 3> vec3;

struct duplex_atom {
  std::string element;       // "C", "N", "O" or "P"
  std::string name;          // PDB name, e.g. "C1'", "OP1", "N9"
  std::string residue_name;  // "DA", "DC", "DG" or "DT"
  char chain;                // 'A': the given sequence; 'B': its complement
  int residue_number;        // from 1, 5' to 3' along each chain
  vec3 xyz;                  // Cartesian, A
};

// Where the helix goes. The axis runs from the first base pair of chain A towards the last
// one; `centre` is the axis point midway between them. The default puts the axis on z.
struct helix_placement {
  vec3 centre{{0, 0, 0}};
  vec3 axis{{0, 0, 1}};  // need not be of unit length, must not be zero
  double phase_deg = 0;  // a turn of the whole duplex about its axis, right-handed
};

// The duplex of `sequence` (letters A, C, G, T in either case) and its complement, in
// PDB order: chain A 5' to 3', then chain B 5' to 3'. The 5'-terminal residue of each
// chain carries no phosphate, as in deposited structures. Throws std::invalid_argument
// for an empty sequence, another letter or a zero axis.
std::vector<duplex_atom> build_duplex(const std::string& sequence,
                                      const helix_placement& placement = helix_placement());

// ATOM records (occupancy 1, B 20) with a TER record after each chain.
std::string pdb_atom_records(const std::vector<duplex_atom>& atoms);

}  // namespace bdna

#endif
