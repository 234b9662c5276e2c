// The B-DNA duplex generator: names, pairing, bond lengths and placement.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>

#include "bdna_duplex.h"

namespace {

using bdna::duplex_atom;
using bdna::vec3;

double distance(const vec3& a, const vec3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

double dot(const vec3& a, const vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The atoms by chain, residue number and name.
typedef std::map<std::string, const duplex_atom*> residue_atoms;
// Groups each atom by (chain, residue number) and then by atom name. The map holds pointers into
// `atoms`, so that vector must outlive the result. If one residue has two atoms of the same name,
// the last one wins.
std::map<std::pair<char, int>, residue_atoms> by_residue(const std::vector<duplex_atom>& atoms) {
  std::map<std::pair<char, int>, residue_atoms> residues;
  for (const duplex_atom& a : atoms)
    residues[{a.chain, a.residue_number}][a.name] = &a;
  return residues;
}

const std::string sequence = "ACGTTGCAAGCTAGCTGATC";  // 20 base pairs, every step kind

TEST(BdnaDuplex, ResiduesHaveStandardNamesInPdbOrder) {
  const std::map<std::string, std::vector<std::string>> base_atoms = {
      {"DA", {"N9", "C8", "N7", "C5", "C6", "N6", "N1", "C2", "N3", "C4"}},
      {"DG", {"N9", "C8", "N7", "C5", "C6", "O6", "N1", "C2", "N2", "N3", "C4"}},
      {"DC", {"N1", "C2", "O2", "N3", "C4", "N4", "C5", "C6"}},
      {"DT", {"N1", "C2", "O2", "N3", "C4", "O4", "C5", "C7", "C6"}}};
  const std::vector<std::string> backbone = {"P",   "OP1", "OP2", "O5'", "C5'", "C4'",
                                             "O4'", "C3'", "O3'", "C2'", "C1'"};
  const std::vector<duplex_atom> atoms = bdna::build_duplex("ACGT");
  // Unlike by_residue, this keeps each residue's atoms in the order the generator emitted them,
  // which is the order the test compares against.
  std::map<std::pair<char, int>, std::vector<const duplex_atom*>> residues;
  for (const duplex_atom& a : atoms)
    residues[{a.chain, a.residue_number}].push_back(&a);
  // The four letters of "ACGT" give four residues on each chain, eight in all.
  ASSERT_EQ(residues.size(), 8u);
  for (const auto& r : residues) {
    const std::string& name = r.second.front()->residue_name;
    // Residue 1 of each chain starts at O5' (backbone index 3) because its 5' end carries no P,
    // OP1 or OP2.
    std::vector<std::string> expected(backbone.begin() + (r.first.second == 1 ? 3 : 0),
                                      backbone.end());
    expected.insert(expected.end(), base_atoms.at(name).begin(), base_atoms.at(name).end());
    std::vector<std::string> got;
    for (const duplex_atom* a : r.second) {
      got.push_back(a->name);
      EXPECT_EQ(a->residue_name, name);
      // The element is the first letter of the name, which holds for every C, N, O and P name
      // listed above.
      EXPECT_EQ(a->element, a->name.substr(0, 1));
    }
    EXPECT_EQ(got, expected) << r.first.first << r.first.second;
  }
}

TEST(BdnaDuplex, ChainBIsTheReverseComplement) {
  // Lower-case letters are accepted. Chain B reads "AACGT" complemented to "TTGCA" and then
  // reversed, giving "ACGTT".
  const std::vector<duplex_atom> atoms = bdna::build_duplex("aacgT");
  std::string chain_a, chain_b;
  for (const auto& r : by_residue(atoms)) {
    // residue_name is "DA", "DG", "DC" or "DT", so character 1 is the base letter; any atom of the
    // residue gives the same name. The map visits chain A before B, and residues in ascending
    // number, so letters are appended in residue order.
    const char letter = r.second.begin()->second->residue_name[1];
    (r.first.first == 'A' ? chain_a : chain_b) += letter;
  }
  EXPECT_EQ(chain_a, "AACGT");
  EXPECT_EQ(chain_b, "ACGTT");
}

TEST(BdnaDuplex, BackboneLinksMeasureTheFibreValue) {
  const std::vector<duplex_atom> atoms = bdna::build_duplex(sequence);
  auto residues = by_residue(atoms);
  int links = 0;
  // There are 20 residues per chain, so 19 O3'–P links per chain and 38 in all. The ++links in the
  // loop step counts each one.
  for (char chain : {'A', 'B'})
    for (int i = 1; i < static_cast<int>(sequence.size()); ++i, ++links) {
      const vec3& o3 = residues[{chain, i}].at("O3'")->xyz;
      const vec3& p = residues[{chain, i + 1}].at("P")->xyz;
      EXPECT_NEAR(distance(o3, p), 1.59, 0.01) << chain << i;
    }
  EXPECT_EQ(links, 38);
}

TEST(BdnaDuplex, BasesPairAcrossTheHelix) {
  const std::vector<duplex_atom> atoms = bdna::build_duplex(sequence);
  auto residues = by_residue(atoms);
  const int n = static_cast<int>(sequence.size());
  for (int i = 1; i <= n; ++i) {
    const residue_atoms& a = residues[{'A', i}];
    // Chain B is numbered from its own 5' end, so A residue i pairs with B residue n+1-i; with n =
    // 20, A1 pairs with B20.
    const residue_atoms& b = residues[{'B', n + 1 - i}];
    // Purine N1 to pyrimidine N3, whichever strand holds the purine.
    const bool purine_on_a = a.count("N9") != 0;
    const vec3& n1 = (purine_on_a ? a : b).at("N1")->xyz;
    const vec3& n3 = (purine_on_a ? b : a).at("N3")->xyz;
    EXPECT_GE(distance(n1, n3), 2.90) << i;
    EXPECT_LE(distance(n1, n3), 2.96) << i;
    EXPECT_NEAR(distance(a.at("C1'")->xyz, b.at("C1'")->xyz), 10.86, 0.01) << i;
  }
}

TEST(BdnaDuplex, EveryAtomIsBondedAndNoneClash) {
  const std::vector<duplex_atom> atoms = bdna::build_duplex(sequence);
  // Each atom's nearest neighbour must lie between 1.2 and 1.6 Å. This catches an atom with no
  // bonded partner as well as two atoms that clash.
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    double nearest = 1e9;
    for (std::size_t j = 0; j < atoms.size(); ++j)
      if (j != i)
        nearest = std::min(nearest, distance(atoms[i].xyz, atoms[j].xyz));
    EXPECT_GE(nearest, 1.2) << atoms[i].name << " " << atoms[i].chain << atoms[i].residue_number;
    EXPECT_LE(nearest, 1.6) << atoms[i].name << " " << atoms[i].chain << atoms[i].residue_number;
  }
}

TEST(BdnaDuplex, RightHandedTenPairsPerTurn) {
  const std::vector<duplex_atom> atoms = bdna::build_duplex(sequence);
  auto residues = by_residue(atoms);
  // The loop starts at residue 2 because residue 1 has no P.
  for (int i = 2; i < static_cast<int>(sequence.size()); ++i) {
    const vec3& p = residues[{'A', i}].at("P")->xyz;
    const vec3& next = residues[{'A', i + 1}].at("P")->xyz;
    // The remainder wraps the angle difference into [-π, π], so a step across ±180° still reads as
    // 36°. Ten such steps make 360°, and a positive turn with rising z is right-handed.
    const double turn =
        std::remainder(std::atan2(next[1], next[0]) - std::atan2(p[1], p[0]), 2 * M_PI);
    EXPECT_NEAR(turn * 180 / M_PI, 36.0, 1e-9) << i;
    EXPECT_NEAR(next[2] - p[2], 3.38, 1e-9) << i;  // chain A climbs the default axis z
  }
}

TEST(BdnaDuplex, PlacementPutsTheAxisWhereAsked) {
  const std::vector<duplex_atom> standard = bdna::build_duplex(sequence);
  bdna::helix_placement placement;
  placement.centre = {{10, -20, 30}};
  placement.axis = {{1, 2, -2}};  // length 3
  const std::vector<duplex_atom> placed = bdna::build_duplex(sequence, placement);
  ASSERT_EQ(placed.size(), standard.size());
  // This is the requested axis (1, 2, -2) divided by its length 3.
  const vec3 axis{{1.0 / 3, 2.0 / 3, -2.0 / 3}};
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const vec3 rel{{placed[i].xyz[0] - 10, placed[i].xyz[1] + 20, placed[i].xyz[2] - 30}};
    const double height = dot(rel, axis);
    // This is the distance from the axis, by Pythagoras. Matching height and radius to the
    // standard helix's z and its distance from the z axis shows the placement is a rigid move of z
    // onto the axis and of the origin onto the centre.
    const double radius = std::sqrt(dot(rel, rel) - height * height);
    EXPECT_NEAR(height, standard[i].xyz[2], 1e-9);
    EXPECT_NEAR(radius, std::hypot(standard[i].xyz[0], standard[i].xyz[1]), 1e-9);
  }
  // The middle of the helix is on the centre: the mean height of the atoms is near 0.
  double mean_height = 0;
  for (const duplex_atom& a : standard)
    mean_height += a.xyz[2] / standard.size();
  EXPECT_LT(std::fabs(mean_height), 0.5);
}

TEST(BdnaDuplex, PhaseTurnsAboutTheAxis) {
  const std::vector<duplex_atom> standard = bdna::build_duplex("GATC");
  bdna::helix_placement placement;
  placement.phase_deg = 90;
  const std::vector<duplex_atom> turned = bdna::build_duplex("GATC", placement);
  for (std::size_t i = 0; i < turned.size(); ++i) {
    // A phase of 90° maps (x, y) to (-y, x), a counter-clockwise turn about z; z is unchanged.
    EXPECT_NEAR(turned[i].xyz[0], -standard[i].xyz[1], 1e-9);
    EXPECT_NEAR(turned[i].xyz[1], standard[i].xyz[0], 1e-9);
    EXPECT_NEAR(turned[i].xyz[2], standard[i].xyz[2], 1e-9);
  }
}

TEST(BdnaDuplex, AxisDownZIsHalfATurnAboutX) {
  const std::vector<duplex_atom> standard = bdna::build_duplex("GATC");
  bdna::helix_placement placement;
  // Only the direction counts, not the length 5. Reversing z gives (x, -y, -z), a half turn about
  // x.
  placement.axis = {{0, 0, -5}};
  const std::vector<duplex_atom> flipped = bdna::build_duplex("GATC", placement);
  for (std::size_t i = 0; i < flipped.size(); ++i) {
    EXPECT_NEAR(flipped[i].xyz[0], standard[i].xyz[0], 1e-9);
    EXPECT_NEAR(flipped[i].xyz[1], -standard[i].xyz[1], 1e-9);
    EXPECT_NEAR(flipped[i].xyz[2], -standard[i].xyz[2], 1e-9);
  }
}

TEST(BdnaDuplex, RefusesWhatItCannotBuild) {
  // An empty sequence, U (not a DNA base) and a zero axis, which has no direction, are all
  // refused.
  EXPECT_THROW(bdna::build_duplex(""), std::invalid_argument);
  EXPECT_THROW(bdna::build_duplex("ACGU"), std::invalid_argument);
  bdna::helix_placement no_axis;
  no_axis.axis = {{0, 0, 0}};
  EXPECT_THROW(bdna::build_duplex("ACGT", no_axis), std::invalid_argument);
}

TEST(BdnaDuplex, PdbRecordsInFixedColumns) {
  const std::string records = bdna::pdb_atom_records(bdna::build_duplex("A"));
  const std::string first = records.substr(0, records.find('\n'));
  // Residue 1 of chain A starts at O5'. Each line is 78 columns wide, ending with the element
  // symbol.
  EXPECT_EQ(first,
            "ATOM      1  O5'  DA A   1       0.270  -7.725  -1.830  1.00 20.00           O");
  EXPECT_EQ(first.size(), 78u);
  // DA has 8 backbone atoms from O5' plus 10 base atoms, so serials 1–18 are followed by TER 19,
  // and chain B starts at 20. DT's 17 atoms take serials 20–36, so its TER is 37.
  EXPECT_NE(records.find("\nTER      19       DA A   1\nATOM     20  O5'  DT B   1"),
            std::string::npos);
  EXPECT_EQ(records.substr(records.size() - 27), "TER      37       DT B   1\n");
}

}  // namespace
