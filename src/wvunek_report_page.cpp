// PLACEHOLDER until the report page lands.
#include "wvunek_funcs.h"

// Opens nothing: psfile_ stays null, so a run with a report name writes the text log only.
Vunek_Error* vunek_output::open_new_postscript_file(const char*, int) {
  return new Vunek_Error(vunek_text::normal_termination, 0);
}

Vunek_Error* vunek_output::close_postscript_file() {
  return new Vunek_Error(vunek_text::normal_termination, 0);
}

Vunek_Error* vunek_output::draw_report_plots(int) {
  return new Vunek_Error(vunek_text::normal_termination, 0);
}

void vunek_output::write_verdict_on_page(const std::vector<std::string>&) {}

void vunek_output::release_report() {}
