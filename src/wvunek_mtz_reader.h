// Reading F and sigF from an MTZ file in a child process. libccp4 crashes, aborts the
// process, hangs or leaks on some damaged files; in a child all of that ends the child
// only, and the run reports the file as unreadable, with the reason.
#ifndef WVUNEK_MTZ_READER_H
#define WVUNEK_MTZ_READER_H

#include <string>

#include "wvunek_funcs.h"  // for vunek_fsigf_data

enum class mtz_read_status { read, cannot_read, missing_column, library_failure, out_of_memory };

struct mtz_read_outcome {
  mtz_read_status status;
  std::string reason;  // one line for standard error; empty after a read
};

struct mtz_columns {
  std::string f_label;
  std::string sigf_label;
  std::string path;  // the column path handed to Clipper, "*/*/[F SIGF]"
};

// The file that libccp4 reads for an MTZ file name: a name that is set as an environment
// variable is a logical name, and the variable holds the path.
std::string mtz_path_read(const std::string& name);

// Makes Clipper's reading calls on `file` in child processes: lists in `hkls` the indices of
// the header that the first one read, and puts in `fsigf` the values that the first one
// read into a list of its own (a file of few reflections) or a second one into this list.
mtz_read_outcome read_fsigf_in_child(const std::string& file, const mtz_columns& columns,
                                     clipper::HKL_info& hkls, vunek_fsigf_data& fsigf);

#endif
