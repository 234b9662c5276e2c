// The run driver: banner, command line, input cards, the run sequence and its end.
#include "wvunek.h"

#include <fcntl.h>     // for fcntl, open
#include <malloc.h>    // for mallopt, malloc_trim
#include <sys/mman.h>  // for madvise
#include <sys/stat.h>  // for fstat
#include <unistd.h>    // for sbrk, STDIN_FILENO

#include <ext/stdio_sync_filebuf.h>  // for stdio_sync_filebuf

#include <cerrno>
#include <cstdint>  // for uintptr_t
#include <cstdio>   // for printf, puts, fflush, fopencookie, setvbuf
#include <cstdlib>  // for getenv
#include <cstring>  // for strerror
#include <iostream>
#include <new>  // for bad_alloc
#include <sstream>

#include <ccp4/ccp4_general.h>  // for ccperror

#include "wvunek_child_process.h"  // for ignore_file_size_signal, write_all
#include "wvunek_funcs.h"
#include "wvunek_parallel.h"  // for end_idle_helpers_when_memory_runs_out

namespace {

constexpr int run_exit_status = 1;
constexpr const char* blanks_and_tabs = " \t";

const char* const usage_line =
    "Usage: wvunek -mtzin <filename>  -f <F column label> -sigf <sigF column label> "
    "-mode <vunek|wunek> -phaser <output filename> -psout <output filename>";

struct run_settings {
  std::ostringstream mtzin_filename;
  std::ostringstream labin_FPlabel;
  std::ostringstream labin_SIGFPlabel;
  std::ostringstream psout_filename;
  std::ostringstream phaser_root;
  std::ostringstream program_mode;
  int use_vunek = -3;
  int phaser_enhanced_mode = 0;
};

void print_banner() {
  std::printf("\n\n ------------------------------------------------------------------------------\n");
  std::printf("  WUNEK/VUNEK version 5.1/20.11.2011%31s\n\n", "");
  std::printf("  If this program helps your work, please acknowledge its use when you publish.\n");
}

void append_keyword_line_words(const std::string& raw_line, std::vector<std::string>& words) {
  std::string line = raw_line;
  // Keyword files written on other systems end their lines with a carriage return.
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  std::string::size_type start = line.find_first_not_of(blanks_and_tabs);
  if (start == std::string::npos || line[start] == '#')
    return;
  std::string::size_type key_end = line.find_first_of(blanks_and_tabs, start);
  std::string key = line.substr(start, key_end == std::string::npos ? std::string::npos
                                                                    : key_end - start);
  words.push_back(key[0] == '-' ? key : "-" + key);
  if (key_end == std::string::npos)
    return;
  std::string::size_type rest_start = line.find_first_not_of(blanks_and_tabs, key_end);
  if (rest_start == std::string::npos)
    return;
  std::string::size_type rest_end = line.find_last_not_of(blanks_and_tabs);
  words.push_back(line.substr(rest_start, rest_end - rest_start + 1));
}

// The value of the option at `iarg`, when the next word is one; advances past it.
bool take_value(const std::vector<std::string>& words, std::size_t& iarg, std::string& value) {
  if (iarg + 1 >= words.size() || (!words[iarg + 1].empty() && words[iarg + 1][0] == '-'))
    return false;
  value = words[++iarg];
  return true;
}

void scan_options(const std::vector<std::string>& words, run_settings& settings) {
  for (std::size_t iarg = 1; iarg < words.size(); ++iarg) {
    const std::string& option = words[iarg];
    std::ostringstream* text = nullptr;
    if (option == "-mtzin")
      text = &settings.mtzin_filename;
    else if (option == "-f")
      text = &settings.labin_FPlabel;
    else if (option == "-sigf")
      text = &settings.labin_SIGFPlabel;
    else if (option == "-phaser")
      text = &settings.phaser_root;
    else if (option == "-psout")
      text = &settings.psout_filename;
    else if (option != "-mode")
      continue;
    if (option == "-phaser")
      settings.phaser_enhanced_mode = 1;
    std::string value;
    if (!take_value(words, iarg, value))
      continue;
    if (text) {
      *text << value;
    } else if (value == "vunek") {
      settings.program_mode << "VUNEK";
      settings.use_vunek = 1;
    } else if (value == "wunek") {
      settings.program_mode << "WUNEK";
      settings.use_vunek = 0;
    }
  }
  if (settings.use_vunek == 0)
    settings.phaser_enhanced_mode = 0;
}

const char* first_failed_check(std::size_t word_count, const run_settings& settings) {
  if (word_count < 2)
    return usage_line;
  if (settings.mtzin_filename.str().empty())
    return "ERROR: No input file given.";
  if (settings.use_vunek < 0)
    return "ERROR: Program MODE not specified.";
  if (settings.labin_FPlabel.str().empty() || settings.labin_SIGFPlabel.str().empty())
    return "ERROR: Error in label assignments in LABIN.";
  return nullptr;
}

void print_card(const char* label, const std::string& text) {
  std::cout << label << text << std::endl;
}

void print_input_cards(const run_settings& settings) {
  const std::string mode = settings.program_mode.str();
  std::printf("%s  %s Input cards\n\n", vunek_section_rule, mode.c_str());
  print_card("    MTZIN   ", settings.mtzin_filename.str());
  print_card("    FP      ", settings.labin_FPlabel.str());
  print_card("    SIGFP   ", settings.labin_SIGFPlabel.str());
  if (!settings.psout_filename.str().empty())
    print_card("    PSOUT   ", settings.psout_filename.str());
  if (settings.phaser_enhanced_mode == 1)
    print_card("    PHASER  ", settings.phaser_root.str());
  print_card("    MODE    ", mode);
  if (settings.phaser_enhanced_mode == 1) {
    std::cout << std::endl
              << "    VUNEK will use PHASER fast rotation function to enhance prediction reliability."
              << std::endl;
    if (settings.phaser_root.str().empty())
      std::cout << std::endl
                << "    WARNING: No root name for PHASER output files given. VUNEK will create one "
                   "from MTZIN base."
                << std::endl;
  }
}

// The heap is grown once by this much address space, which is marked for huge pages; the
// pages themselves come as they are touched.
void ask_huge_pages_for_heap() {
  constexpr std::size_t huge_page = 2 * 1024 * 1024;
  constexpr int heap_reach = 512 * 1024 * 1024;
  constexpr int default_top_pad = 128 * 1024;
  mallopt(M_TOP_PAD, heap_reach);
  void* block = std::malloc(huge_page);  // more than the heap holds: it grows by the pad
  const auto from = (reinterpret_cast<std::uintptr_t>(block) + huge_page - 1) & ~(huge_page - 1);
  const auto to = reinterpret_cast<std::uintptr_t>(sbrk(0)) & ~(huge_page - 1);
  // Only where the block lies in the heap's reach: an allocator of its own (a sanitizer's)
  // serves it elsewhere.
  if (block && from < to && to - from <= heap_reach + huge_page)
    madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  std::free(block);
  mallopt(M_TOP_PAD, default_top_pad);
}

// The one place where a failure of a library, or exhausted memory, inside a step becomes
// that step's result.
template <typename Step>
Vunek_Error* guarded(Step step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return new Vunek_Error(vunek_text::out_of_memory, 1);
  } catch (...) {
    return new Vunek_Error(vunek_text::library_failure, 1);
  }
}

Vunek_Error* run_sequence(const run_settings& settings, vunek_dataset& dataset,
                          vunek_scores& scores, vunek_output& output) {
  const std::string mtzin = settings.mtzin_filename.str();
  const std::string fp = settings.labin_FPlabel.str();
  const std::string sigfp = settings.labin_SIGFPlabel.str();
  const std::string psout = settings.psout_filename.str();
  Vunek_Error* result = guarded(
      [&] { return dataset.read_mtzfile(mtzin.c_str(), fp.c_str(), sigfp.c_str()); });
  auto next = [&result](Vunek_Error* replacement) {
    delete result;
    result = replacement;
  };
  // What the reading freed lies in pieces too small for the lists to come: it goes back.
  malloc_trim(0);
  if (result->Number() == 0)
    next(guarded([&] { return output.check_data_resolution(); }));
  if (result->Number() == 0)
    next(guarded([&] { return scores.calculate_all_averages(); }));
  if (result->Number() == 0 && settings.phaser_enhanced_mode == 1)
    next(guarded(
        [&] { return scores.run_phaser(mtzin.c_str(), fp.c_str(), settings.phaser_root.str()); }));
  if (result->Number() == 0)
    next(guarded([&] { return output.create_output(psout.c_str()); }));
  return result;
}

// The argument at `i`, an option written with two dashes taken as with one.
std::string command_word(char** argv, int i) {
  std::string word = argv[i];
  if (i > 0 && word.size() > 2 && word.compare(0, 2, "--") == 0)
    word.erase(0, 1);
  return word;
}

// The keyword lines come from standard input when "-stdin" is among the arguments.
bool reads_keyword_lines(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (command_word(argv, i) == "-stdin")
      return true;
  return false;
}

// A file of keyword lines on standard input is one that the report may not replace.
void note_keyword_file(vunek_dataset& dataset) {
  struct stat input = {};
  if (fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode))
    dataset.note_file_read({input.st_dev, input.st_ino});
}

// A program started with standard input, output or error closed, as schedulers and daemons
// start programs, would give their numbers to the files it opens; the reading children, which
// send their output to the run, would then lose the MTZ file's descriptor. Such a descriptor
// leads to /dev/null instead: open takes the lowest number free.
void open_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0)
      return;
}

// Why the log could not be written, from the first write that failed; 0 while none has.
int log_write_error = 0;

ssize_t write_log(void*, const char* bytes, size_t size) {
  if (!write_all(STDOUT_FILENO, bytes, size)) {
    if (log_write_error == 0)
      log_write_error = errno != 0 ? errno : EIO;
    return -1;
  }
  return static_cast<ssize_t>(size);
}

// The log reaches standard output through a writer that keeps the reason of the first
// failure: stdio keeps only that a write failed, and a full disk or the file size limit cut
// the log short without a word. Buffered as stdio buffers standard output.
void send_log_through_checked_writes() {
  cookie_io_functions_t log_writer = {};
  log_writer.write = write_log;
  FILE* log = fopencookie(nullptr, "w", log_writer);
  if (!log)
    return;
  setvbuf(log, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  stdout = log;
  // Never destroyed: the standard streams are flushed at the very end of the process.
  static auto* const log_buffer = new __gnu_cxx::stdio_sync_filebuf<char>(log);
  std::cout.rdbuf(log_buffer);
}

void say_if_log_lost() {
  std::fflush(stdout);
  if (log_write_error != 0)
    std::fprintf(stderr, "wvunek: cannot write the log to standard output: %s\n",
                 std::strerror(log_write_error));
}

void run(int argc, char** argv) {
  print_banner();
  if (!std::getenv("WVUNEK")) {
    std::fflush(stdout);
    CCP4::ccperror(1, "ERROR: Please set environmental variable WVUNEK");
    return;
  }
  const std::vector<std::string> words = collect_command_words(argc, argv, std::cin);
  run_settings settings;
  scan_options(words, settings);
  if (const char* failed = first_failed_check(words.size(), settings)) {
    std::printf("%s\n", failed);
    return;
  }
  print_input_cards(settings);

  vunek_dataset* my_dataset = new vunek_dataset(settings.use_vunek);
  if (reads_keyword_lines(argc, argv))
    note_keyword_file(*my_dataset);
  vunek_scores* my_scores = new vunek_scores(my_dataset);
  vunek_output* my_output = new vunek_output(my_dataset);
  Vunek_Error* result = run_sequence(settings, *my_dataset, *my_scores, *my_output);
  delete my_output;
  delete my_scores;
  delete my_dataset;
  if (result->Number() != 0)
    std::printf("%s\n", result->Message());
  delete result;
}

}  // namespace

// The lists of a large data set take many megabytes each, and touching fresh pages costs
// more than filling them (a fault every 4 kB). Big blocks come from the heap and freed ones
// stay there, so that the lists made and dropped by the steps reuse each other's pages; and
// where the system lends huge pages on request, the heap takes them, a fault every 2 MB.
void keep_freed_memory() {
  constexpr int kept_block_size = 256 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kept_block_size);
  // One arena for every thread: each further one holds its 64 MB of address space for good,
  // which a limit on it (ulimit -v) would take from the lists.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TRIM_THRESHOLD, 2 * kept_block_size);
  ask_huge_pages_for_heap();
}

std::vector<std::string> collect_command_words(int argc, char** argv, std::istream& keyword_input) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) {
    const std::string word = command_word(argv, i);
    if (i > 0 && word == "-stdin") {
      std::string line;
      while (std::getline(keyword_input, line))
        append_keyword_line_words(line, words);
    } else {
      words.push_back(word);
    }
  }
  return words;
}

int wvunek_run(int argc, char** argv) {
  open_closed_standard_descriptors();
  ignore_file_size_signal();
  keep_freed_memory();
  end_idle_helpers_when_memory_runs_out();
  send_log_through_checked_writes();
  run(argc, argv);
  say_if_log_lost();
  return run_exit_status;
}
