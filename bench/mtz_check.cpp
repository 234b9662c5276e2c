// The MTZ structural check alone, to show its share of a run: mtz_check FILE.mtz
#include <cstdio>
#include <string>

#include "wvunek_mtz_check.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s file.mtz\n", argv[0]);
    return 2;
  }
  std::string reason;
  const bool ok = mtz_file_is_consistent(argv[1], &reason);
  std::printf("%s%s\n", ok ? "consistent" : "refused: ", reason.c_str());
  return ok ? 0 : 1;
}
