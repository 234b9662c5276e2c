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

class report_file {
 public:
  report_file() = default;
  ~report_file();
  report_file(const report_file&) = delete;
  report_file& operator=(const report_file&) = delete;

  // Decides how the report reaches `name`, and whether it can: false, with errno set, when
  // the file could not be created or written. Nothing at the name is touched, but a device
  // or FIFO, which is opened.
  bool choose(const std::string& name);
  // The stream that the page is written to, in memory; null when none can be made. The
  // page is complete once the stream has been closed.
  FILE* page_stream();
  // Hands the page, once its stream is closed, to its file; false when it could not be
  // written whole. Only a file written in place (where no temporary could replace it) may
  // then hold part of it.
  bool deliver();

 private:
  enum class way {
    undecided,
    through_descriptor,  // one of the run's own, left open
    opened,              // a device or FIFO opened by choose
    replaced,            // a regular file or a free name
  };
  enum class replacement { done, not_possible, failed };
  replacement replace();
  bool write_in_place() const;

  way way_ = way::undecided;
  int fd_ = -1;
  std::string target_;  // the file that the name leads to through its links
  bool had_earlier_ = false;
  struct stat earlier_ = {};
  char* page_ = nullptr;  // open_memstream's buffer
  std::size_t page_size_ = 0;
};

#endif
