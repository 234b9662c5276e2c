// Amplitudes computed from atoms, straight into a run's dataset, for the physics tests.
#ifndef WVUNEK_TEST_ATOM_AMPLITUDES_H
#define WVUNEK_TEST_ATOM_AMPLITUDES_H

#include <clipper/clipper.h>

#include "wvunek_funcs.h"

// Fills the dataset's reflection list (P 1, the given cell, to the given limit) and F/sigF
// with the atoms' amplitudes; sigF = F / 20 + 0.01.
void fill_with_amplitudes_of(vunek_dataset& dataset, const clipper::Atom_list& atoms,
                             const clipper::Cell& cell, double resolution);

#endif
