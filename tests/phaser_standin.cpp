// A stand-in for Phaser in the tests. Like Phaser it reads its keyword script from standard
// input to the end and writes the ".sum" and ".rlist" files of the script's ROOT; what it
// does is chosen by the test through the environment, which it inherits from wvunek:
//   PHASER_STANDIN_UNREAD          when set, standard input is closed unread
//   PHASER_STANDIN_SCRIPT_COPY     file that receives the script exactly as read
//   PHASER_STANDIN_ARGUMENTS       file that receives the number of arguments it was given
//   PHASER_STANDIN_LAUNCH          file that receives how it was started: its argv[0] and the
//                                  command line of its parent, one word a line
//   PHASER_STANDIN_SUM             file copied to ROOT.sum (no summary written when unset)
//   PHASER_STANDIN_RLIST           file copied to ROOT.rlist (no rotation list when unset)
//   PHASER_STANDIN_STDOUT, _STDERR texts written to standard output and standard error
//   PHASER_STANDIN_EXIT            exit status, 0 when unset
#include <unistd.h>  // for close, getppid

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

const char* setting(const char* name) { return std::getenv(name); }

void write_text(const char* path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void copy_file(const char* from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream(to, std::ios::binary) << in.rdbuf();
}

// The root of the last ROOT line, as Phaser would take it; empty when there is none.
std::string root_of(const std::string& script) {
  std::istringstream lines(script);
  std::string line, root;
  while (std::getline(lines, line))
    if (line.compare(0, 5, "ROOT ") == 0)
      root = line.substr(5);
  return root;
}

// The parent's command line, one word a line: that of wvunek when it started the stand-in
// itself, that of a shell when one came between.
std::string parent_command_line() {
  std::ifstream in("/proc/" + std::to_string(getppid()) + "/cmdline", std::ios::binary);
  std::string words(std::istreambuf_iterator<char>(in), {});
  for (char& c : words)
    if (c == '\0')
      c = '\n';
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script;
  if (setting("PHASER_STANDIN_UNREAD"))
    close(0);
  else
    script.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  if (const char* path = setting("PHASER_STANDIN_SCRIPT_COPY"))
    write_text(path, script);
  if (const char* path = setting("PHASER_STANDIN_ARGUMENTS"))
    write_text(path, std::to_string(argc - 1));
  if (const char* path = setting("PHASER_STANDIN_LAUNCH"))
    write_text(path, std::string(argv[0]) + "\n" + parent_command_line());
  if (const char* text = setting("PHASER_STANDIN_STDOUT"))
    std::fputs(text, stdout);
  if (const char* text = setting("PHASER_STANDIN_STDERR"))
    std::fputs(text, stderr);
  const std::string root = root_of(script);
  if (!root.empty()) {
    if (const char* path = setting("PHASER_STANDIN_SUM"))
      copy_file(path, root + ".sum");
    if (const char* path = setting("PHASER_STANDIN_RLIST"))
      copy_file(path, root + ".rlist");
  }
  const char* status = setting("PHASER_STANDIN_EXIT");
  return status ? std::atoi(status) : 0;
}
