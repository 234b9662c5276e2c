// PLACEHOLDER until the Phaser step lands.
#include "wvunek_funcs.h"

Vunek_Error* vunek_scores::run_phaser(const char*, const char*, std::string) {
  return new Vunek_Error(vunek_text::no_phaser_gain, 0);
}
