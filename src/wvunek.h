// The run driver: command line, run sequence and the end of the run.
#ifndef WVUNEK_H
#define WVUNEK_H

#include <istream>
#include <string>
#include <vector>

// The words of a run: the process arguments, with "-stdin" replaced by the words of the
// keyword lines read from `keyword_input`.
std::vector<std::string> collect_command_words(int argc, char** argv, std::istream& keyword_input);

// The run's memory policy, set before any big list is made: freed big blocks stay in the
// heap, which takes huge pages where the system lends them.
void keep_freed_memory();

// One whole run; returns the process's exit status, which is 1 in every case.
int wvunek_run(int argc, char** argv);

#endif
