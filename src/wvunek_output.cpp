// PLACEHOLDER until the output stage lands.
#include "wvunek_funcs.h"

vunek_output::vunek_output(vunek_dataset* input)
    : vunek_dataset_input_(input),
      local_error_(nullptr),
      psfile_(nullptr),
      rgb_(nullptr),
      maxcolor_(0),
      psfilename_(nullptr) {}

vunek_output::~vunek_output() {}

Vunek_Error* vunek_output::create_output(const char*) {
  return new Vunek_Error(vunek_text::normal_termination, 0);
}
