// The report's way to its file. The page is made in memory and handed over whole once it is
// complete, so that a run that stops before, however it stops, leaves the file at the name
// as it was: a regular file is replaced at once by a whole temporary beside it, a device or
// FIFO is written, and a name that reaches one of the run's own descriptors (/dev/stdout, a
// file that the log is redirected to) is written through that descriptor.
#ifndef WVUNEK_REPORT_FILE_H
#define WVUNEK_REPORT_FILE_H

#include <sys/stat.h>   // for struct stat
#include <sys/types.h>  // for dev_t, ino_t

#include <cstddef>  // for size_t
#include <cstdio>   // for FILE
#include <string>

// One file, whatever names it.
struct file_id {
  dev_t device;
  ino_t inode;
  bool operator==(const file_id& other) const {
    return device == other.device && inode == other.inode;
  }
};

// The file that `path` names, following links; false when it names none.
bool file_id_of(const std::string& path, file_id& id);
// The file open on the descriptor; false when the descriptor is not open.
bool file_id_of(int fd, file_id& id);

// Whether `name` leads, through a link of the run's descriptors (/dev/stdin, /dev/fd/N,
// /proc/self/fd/N), to a file of any kind that the run has open for reading alone: a report
// written there would replace what the run reads, or fill a pipe, FIFO or socket that only
// the run reads and wait for ever for it to be read.
bool names_a_file_the_run_only_reads(const std::string& name);

class report_file {
 public:
  report_file() = default;
  ~report_file();
  report_file(const report_file&) = delete;
  report_file& operator=(const report_file&) = delete;

  // Decides how the report reaches `name`, and whether it can: false, with error() set, when
  // the file could not be created or written. Nothing at the name is touched, but a device
  // or FIFO, which is opened.
  bool choose(const std::string& name);
  // The stream that the page is written to, in memory; null, with error() set, when none can
  // be made. The page is complete once the stream has been closed.
  FILE* page_stream();
  // Hands the page, once its stream is closed, to its file; false, with error() set, when it
  // could not be written whole. The file at the name then holds what it held, but for a
  // device or FIFO, and for a file of the run's own descriptors that failed while written.
  bool deliver();
  // The system's error number of the failure.
  int error() const { return error_; }
  // Records a failure of the page's stream, by errno.
  void page_failed();

 private:
  enum class way {
    undecided,
    through_descriptor,  // one of the run's own, left open
    opened,              // a device or FIFO opened by choose
    replaced,            // a regular file or a free name
  };
  enum class replacement { done, not_possible, failed };
  bool failed();  // records errno as the failure's
  replacement replace();
  // Whether, by errno, the file may be written in place where the replacement failed.
  replacement replacement_failed();
  bool write_in_place();
  bool write_through_descriptor();

  way way_ = way::undecided;
  int fd_ = -1;
  std::string name_;    // as the run was given it
  std::string target_;  // the file that the name leads to through its links
  bool had_earlier_ = false;
  struct stat earlier_ = {};
  char* page_ = nullptr;  // open_memstream's buffer
  std::size_t page_size_ = 0;
  int error_ = 0;
};

#endif
