// The parts of the Phaser rotation-search step that need no Phaser: the root name, the
// keyword script and the reading of Phaser's summary file and rotation list.
#ifndef WVUNEK_PHASER_H
#define WVUNEK_PHASER_H

#include <istream>
#include <string>
#include <vector>

namespace vunek_phaser {

// The root of Phaser's output files: `given_root` when it is not empty, else the MTZ file
// name up to its first ".mtz", so that the files lie beside the MTZ file.
std::string root_name(const std::string& hklin_fname, const std::string& given_root);

// The fourteen keyword lines of the fast rotation search with the installation's B-DNA model.
std::string keyword_script(const std::string& hklin_fname, const std::string& FP_label,
                           const std::string& root, const std::string& installation_root);

// The gain under the last table header of the summary that is followed by a value, or
// `gain` when no table gives one.
float read_summary_gain(std::istream& summary, float gain);

// Prints THETA and PHI of every solution line of the rotation list and appends its three
// Euler angles, in radians, to `euler_angles`.
void read_rotation_list(std::istream& rotation_list, std::vector<float>& euler_angles);

// Whether the three Euler angles of a solution are finite numbers: "nan", "inf" or a
// value beyond single precision, such as 1e300, gives an orientation that cannot be drawn.
bool is_finite_solution(const float* euler_angles);

}  // namespace vunek_phaser

#endif
