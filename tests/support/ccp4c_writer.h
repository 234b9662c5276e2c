// MTZ files written by libccp4's own C writer, as CCP4's C programs write them.
#ifndef WVUNEK_TEST_CCP4C_WRITER_H
#define WVUNEK_TEST_CCP4C_WRITER_H

#include <string>

#include "mtz_fixtures.h"

// The fixture's reflections with H, K, L in the base dataset and F, sigF in a dataset of
// their own, and `batches` batch headers, as a file merged from images may keep them; false
// when libccp4 refuses to write.
bool write_mtz_with_libccp4(const std::string& path, const mtz_fixture& fixture,
                            const amplitude_fn& amplitude, int batches = 0);

#endif
