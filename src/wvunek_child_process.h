// Running a piece of work in a child process that may crash, end the process or hang:
// its reply and its diagnostics come back on two pipes, and a child that runs too long,
// waits for itself or talks without end is stopped.
#ifndef WVUNEK_CHILD_PROCESS_H
#define WVUNEK_CHILD_PROCESS_H

#include <cstddef>
#include <functional>
#include <string>

#include <sys/types.h>  // for pid_t

struct child_outcome {
  std::string reply;
  std::string diagnostics;  // the child's standard output and error, the start of them
  int wait_status = 0;
  bool started = false;
  int start_errno = 0;  // why the child could not be started
  bool timed_out = false;  // stopped by the parent, or by the child itself a little later
  bool deadlocked = false;
  bool endless_diagnostics = false;
  bool stopped() const { return timed_out || deadlocked || endless_diagnostics; }
};

// Runs `work` in a child with the reply pipe's write end; the child ends when it returns, or
// with this process, however that ends. A crash of the child writes no core file.
// `on_reply` sees the reply each time it has grown, while the child still works; an
// exception from it stops the child and reaches the caller once the child is gone.
child_outcome run_in_child(const std::function<void(int reply_fd)>& work, int time_limit_seconds,
                           const std::function<void(std::string& reply)>& on_reply);

// In a child just forked, with system calls only (the parent may have had other threads):
// `signal` reaches the child when `parent`, the thread that forked, ends, and a parent gone
// already ends the child at once, as it would send no signal.
void end_with_parent(pid_t parent, int signal);

// For the whole run: a write beyond the file size limit fails, as on a full disk, where the
// signal would end the run without a word and with a core file.
void ignore_file_size_signal();
// In a child just forked, before it runs another program: the file size signal as the run
// was given it, with system calls only.
void restore_file_size_signal();

// Waits for the child to end, through interruptions; its wait status.
int wait_for_child(pid_t pid);

// Writes all of `bytes`, through interruptions; false when the pipe is gone.
bool write_all(int fd, const char* bytes, std::size_t size);

#endif
