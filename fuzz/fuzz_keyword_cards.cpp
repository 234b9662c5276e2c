// The keyword lines of "-stdin" on arbitrary text, between words of the command line.
#include <cstdint>
#include <cstdlib>  // for abort
#include <sstream>

#include "wvunek.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::istringstream keyword_input(std::string(reinterpret_cast<const char*>(data), size));
  char program[] = "wvunek", mode[] = "-mode", stdin_word[] = "-stdin", vunek[] = "vunek";
  char* argv[] = {program, mode, stdin_word, vunek, nullptr};
  const std::vector<std::string> words = collect_command_words(4, argv, keyword_input);
  // The process's own words stay in place around the keyword words.
  if (words.size() < 3 || words.front() != "wvunek" || words[1] != "-mode" ||
      words.back() != "vunek")
    std::abort();
  // A keyword line gives an option and at most one value, neither holding a line break.
  for (std::size_t i = 2; i + 1 < words.size(); ++i)
    if (words[i].empty() || words[i].find('\n') != std::string::npos)
      std::abort();
  return 0;
}
