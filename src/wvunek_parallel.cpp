#include "wvunek_parallel.h"

#include <sched.h>  // for sched_getaffinity, CPU_COUNT

#include <algorithm>           // for min
#include <atomic>              // for atomic
#include <cctype>              // for isdigit
#include <condition_variable>  // for condition_variable
#include <cstdlib>             // for getenv, strtol
#include <exception>           // for exception_ptr, current_exception, rethrow_exception
#include <limits>              // for numeric_limits
#include <mutex>               // for mutex, unique_lock
#include <system_error>        // for system_error
#include <thread>              // for thread, hardware_concurrency
#include <vector>

namespace {

int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return CPU_COUNT(&set);
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// The shared state of one run_chunks call.
class chunk_queue {
public:
  chunk_queue(int chunk_count, const std::function<void(int)>& work)
      : work_(work), done_(chunk_count, false), errors_(chunk_count) {}

  // Takes and runs chunks until none is left or one has failed; `after_each` runs after
  // each of them, on this thread.
  void drain(const std::function<void()>& after_each = nullptr) {
    for (;;) {
      // Chunks are taken in order, so every chunk before a failed one has been taken and
      // runs to its end: the lowest failure is the same whatever the threads.
      const int chunk = next_.fetch_add(1);
      if (chunk >= static_cast<int>(done_.size()) || chunk > last_to_start_.load())
        break;
      std::exception_ptr error;
      try {
        work_(chunk);
      } catch (...) {
        error = std::current_exception();
        int last = last_to_start_.load();
        while (chunk < last && !last_to_start_.compare_exchange_weak(last, chunk)) {
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_[chunk] = true;
        errors_[chunk] = error;
      }
      changed_.notify_all();
      if (after_each)
        after_each();
    }
    // Under the lock: once it is released the caller may see the last drain ended and
    // the queue go.
    std::lock_guard<std::mutex> lock(mutex_);
    ++drained_;
    changed_.notify_all();
  }

  // No chunk starts after this.
  void stop() { last_to_start_.store(-1); }

  // Reports the chunks done so far in order, up to the first failed one.
  void report(const std::function<void(int)>& in_order) {
    std::unique_lock<std::mutex> lock(mutex_);
    report_locked(lock, in_order);
  }

  // Reports the chunks in order while `drainers` threads drain the queue, and returns once
  // they all have.
  void follow(int drainers, const std::function<void(int)>& in_order) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      report_locked(lock, in_order);
      if (drained_ == drainers)
        break;
      changed_.wait(lock);
    }
    report_locked(lock, in_order);
  }

  void rethrow_first_error() const {
    for (const std::exception_ptr& e : errors_)
      if (e)
        std::rethrow_exception(e);
  }

private:
  void report_locked(std::unique_lock<std::mutex>& lock, const std::function<void(int)>& in_order) {
    while (reported_ < static_cast<int>(done_.size()) && done_[reported_] && !errors_[reported_]) {
      const int chunk = reported_++;
      if (in_order) {
        lock.unlock();
        in_order(chunk);
        lock.lock();
      }
    }
  }

  const std::function<void(int)>& work_;
  std::atomic<int> next_{0};
  std::atomic<int> last_to_start_{std::numeric_limits<int>::max()};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> done_;
  std::vector<std::exception_ptr> errors_;
  int drained_ = 0;
  int reported_ = 0;  // by the calling thread only
};

// Threads kept for the whole run: starting them for every piece of work would cost more
// than the pieces of a small data set take. They wait for work until the process ends.
class helper_pool {
public:
  // Lends up to `count` helpers to drain `queue`, and returns how many will: each then
  // drains it once.
  int lend(chunk_queue& queue, int count) {
    grow_to(count);
    std::lock_guard<std::mutex> lock(mutex_);
    queue_ = &queue;
    seats_ = std::max(0, std::min(count, static_cast<int>(threads_.size())));
    const int lent = seats_;
    work_arrived_.notify_all();
    return lent;
  }

private:
  void grow_to(int count) {
    try {
      while (static_cast<int>(threads_.size()) < count)
        threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      // the threads already there share the work
    }
  }

  void serve() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      work_arrived_.wait(lock, [this] { return seats_ > 0; });
      --seats_;
      chunk_queue* queue = queue_;
      lock.unlock();
      queue->drain();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_arrived_;
  std::vector<std::thread> threads_;
  chunk_queue* queue_ = nullptr;
  int seats_ = 0;  // helpers still to join the queue's work
};

helper_pool& kept_helpers() {
  static helper_pool* pool = new helper_pool;  // never destroyed: its threads never end
  return *pool;
}

void run_in_order(int chunk_count, const std::function<void(int)>& work,
                  const std::function<void(int)>& in_order) {
  for (int chunk = 0; chunk < chunk_count; ++chunk) {
    work(chunk);
    if (in_order)
      in_order(chunk);
  }
}

}  // namespace

int worker_thread_count() {
  if (const char* setting = std::getenv(thread_count_variable)) {
    char* end = nullptr;
    const long n = std::strtol(setting, &end, 10);
    if (std::isdigit(static_cast<unsigned char>(setting[0])) && *end == '\0' && n >= 1)
      return static_cast<int>(std::min<long>(n, max_threads));
  }
  return std::min(usable_cores(), max_threads);
}

void run_chunks(int chunk_count, const std::function<void(int)>& work,
                const std::function<void(int)>& in_order) {
  // Work given out inside work given out runs on its own thread, as does work from a second
  // caller: one caller at a time has the helpers.
  thread_local bool giving_out = false;
  static std::mutex one_caller;
  std::unique_lock<std::mutex> caller(one_caller, std::defer_lock);
  if (giving_out || !caller.try_lock())
    return run_in_order(chunk_count, work, in_order);
  giving_out = true;
  struct reset {
    ~reset() { giving_out = false; }
  } reset_on_return;

  chunk_queue queue(std::max(chunk_count, 0), work);
  const int helpers = kept_helpers().lend(queue, std::min(worker_thread_count(), chunk_count) - 1);
  bool drained_here = false;
  try {
    queue.drain([&] { queue.report(in_order); });
    drained_here = true;
    queue.follow(helpers + 1, in_order);
  } catch (...) {
    // from in_order: the helpers must be done with the queue before it goes
    queue.stop();
    queue.follow(helpers + (drained_here ? 1 : 0), nullptr);
    throw;
  }
  queue.rethrow_first_error();
}
