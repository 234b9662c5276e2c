// Runs of the built binary that write a report, for the tests of the report's file and of
// how it reaches its name.
#ifndef WVUNEK_TEST_REPORT_RUNS_H
#define WVUNEK_TEST_REPORT_RUNS_H

#include <algorithm>  // for sort
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mtz_fixtures.h"
#include "run_binary.h"

namespace report_runs {

inline const std::string source_data = std::string(WVUNEK_SOURCE_DIR) + "/data";
// What lies at the report's name before a run.
constexpr const char* earlier_text = "previous\n";
// Logged once the report was begun.
constexpr const char* svm_start = "Starting Support Vector Machine";

// An installation root with a copy of the project's data directory.
inline std::string copied_installation(const std::string& name) {
  const std::string root = make_temp_dir(name);
  std::filesystem::copy(source_data, root + "/data", std::filesystem::copy_options::recursive);
  return root;
}

inline std::string written_mtz(const std::string& dir, const mtz_fixture& crystal = mtz_fixture()) {
  const std::string mtz = dir + "/x.mtz";
  write_mtz(mtz, crystal, wilson_amplitudes(3));
  return mtz;
}

inline std::vector<std::string> run_args(const std::string& mtz,
                                         const std::string& mode = "vunek") {
  return {"-mtzin", mtz, "-f", "FP", "-sigf", "SIGFP", "-mode", mode};
}

inline std::vector<std::string> report_args(const std::string& mtz, const std::string& psout,
                                            const std::string& mode = "vunek") {
  std::vector<std::string> args = run_args(mtz, mode);
  args.insert(args.end(), {"-psout", psout});
  return args;
}

inline run_result run_with_report(const std::string& root, const std::string& mtz,
                                  const std::string& psout, const std::string& workdir = "") {
  return run_wvunek(report_args(mtz, psout), {{"WVUNEK", root}}, "", workdir);
}

// The arguments of /bin/sh running `script`, in which "$0" "$@" stands for the built binary
// and `args`.
inline std::vector<std::string> shell_words(const std::string& script,
                                            const std::vector<std::string>& args) {
  std::vector<std::string> words{"-c", script, WVUNEK_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// The built binary with `args`, started by /bin/sh running `script`.
inline run_result run_through_shell(const std::string& script,
                                    const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env,
                                    const std::string& workdir = "") {
  return run_program("/bin/sh", shell_words(script, args), env, "", workdir);
}

inline std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The document from its header comment to its end, and nothing else.
inline bool is_whole_report(const std::string& doc) {
  return doc.rfind("%!PS-Adobe", 0) == 0 && doc.find("%%Trailer\n") != std::string::npos &&
         ends_with(doc, "%%EOF\n");
}

}  // namespace report_runs

#endif
