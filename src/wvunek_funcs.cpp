// Helpers shared by the steps.
#include "wvunek_funcs.h"

void require_room(std::size_t bytes) {
  // volatile: an allocation that nothing reads may be left out by the compiler
  void* volatile block = ::operator new(bytes);
  ::operator delete(block);
}

std::vector<std::string> split_into_words(const std::string& s, const std::string& delim,
                                          bool keep_empty) {
  if (delim.empty())
    return {s};
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type found = s.find(delim, start);
    std::string::size_type end = found == std::string::npos ? s.size() : found;
    if (keep_empty || end > start)
      pieces.push_back(s.substr(start, end - start));
    if (found == std::string::npos)
      return pieces;
    start = found + delim.size();
  }
}
