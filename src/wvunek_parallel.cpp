#include "wvunek_parallel.h"

#include <pthread.h>  // for pthread_create, pthread_join, pthread_attr_setstack, pthread_atfork
#include <sched.h>    // for sched_getaffinity, CPU_COUNT
#include <sys/mman.h>  // for mmap, mprotect, munmap
#include <unistd.h>    // for sysconf

#include <algorithm>           // for min
#include <atomic>              // for atomic
#include <cctype>              // for isdigit
#include <condition_variable>  // for condition_variable
#include <cstdlib>             // for getenv, strtol
#include <exception>           // for exception_ptr, current_exception, rethrow_exception
#include <limits>              // for numeric_limits
#include <mutex>               // for mutex, unique_lock
#include <new>                 // for bad_alloc, set_new_handler
#include <thread>              // for hardware_concurrency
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

  // Whether the lowest failed chunk failed for want of memory.
  bool failed_for_memory() const {
    try {
      rethrow_first_error();
    } catch (const std::bad_alloc&) {
      return true;
    } catch (...) {
    }
    return false;
  }

  // Runs here the chunks that have not run to their end, and reports the rest in order.
  // Only once no other thread works on the queue.
  void finish_here(const std::function<void(int)>& in_order) {
    for (; reported_ < static_cast<int>(done_.size()); ++reported_) {
      if (!done_[reported_] || errors_[reported_])
        work_(reported_);
      if (in_order)
        in_order(reported_);
    }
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

// A helper's stack is mapped here rather than by the C library, which keeps the stacks of
// ended threads for threads to come: when memory runs short, it must go with its helper.
constexpr std::size_t helper_stack_size = std::size_t(1) << 20;

std::size_t guard_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
// The mapping of a helper's stack: its guard page below it.
std::size_t stack_mapping_size() { return guard_size() + helper_stack_size; }

// Threads kept for the run: starting them for every piece of work would cost more than the
// pieces of a small data set take. They wait for work until they are retired.
class helper_pool {
public:
  // Lends up to `count` helpers to drain `queue`, and returns how many will: each then
  // drains it once.
  int lend(chunk_queue& queue, int count) {
    grow_to(count);
    std::lock_guard<std::mutex> lock(mutex_);
    queue_ = &queue;
    seats_ = std::max(0, std::min(count, static_cast<int>(helpers_.size())));
    const int lent = seats_;
    work_arrived_.notify_all();
    return lent;
  }

  // Ends every helper and unmaps its stack; returns how many there were. Only while no
  // queue is lent.
  int retire() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      retiring_ = true;
    }
    work_arrived_.notify_all();
    for (const helper& h : helpers_) {
      pthread_join(h.thread, nullptr);
      munmap(h.stack, stack_mapping_size());
    }
    const int ended = static_cast<int>(helpers_.size());
    helpers_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    retiring_ = false;
    return ended;
  }

private:
  struct helper {
    pthread_t thread;
    void* stack;  // with its guard page
  };

  // Fewer helpers than asked for, where the system has no more threads or memory for them:
  // those there share the work.
  void grow_to(int count) {
    try {
      helpers_.reserve(std::max(count, 0));
    } catch (const std::bad_alloc&) {
      return;
    }
    while (static_cast<int>(helpers_.size()) < count && start_helper()) {
    }
  }

  bool start_helper() {
    void* stack = mmap(nullptr, stack_mapping_size(), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
      return false;
    // an overflow meets the guard page, not the memory below
    mprotect(stack, guard_size(), PROT_NONE);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, static_cast<char*>(stack) + guard_size(),
                          helper_stack_size);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, serve_pool, this) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
      munmap(stack, stack_mapping_size());
      return false;
    }
    helpers_.push_back({thread, stack});  // room reserved by grow_to
    return true;
  }

  static void* serve_pool(void* pool) {
    static_cast<helper_pool*>(pool)->serve();
    return nullptr;
  }

  void serve() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      work_arrived_.wait(lock, [this] { return seats_ > 0 || retiring_; });
      if (retiring_)
        return;
      --seats_;
      chunk_queue* queue = queue_;
      lock.unlock();
      queue->drain();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_arrived_;
  std::vector<helper> helpers_;  // by the lending thread only
  chunk_queue* queue_ = nullptr;
  int seats_ = 0;  // helpers still to join the queue's work
  bool retiring_ = false;
};

// Work given out inside work given out runs on its own thread, as does work from a second
// caller: one caller at a time, holding `one_caller`, has the helpers.
std::mutex one_caller;
thread_local bool giving_out = false;
helper_pool* kept_pool = nullptr;  // never destroyed: a forked child has none of its threads

// A forked child has only the thread that forked: it starts a pool of its own when it gives
// out work, and leaves the parent's alone.
void forget_parents_helpers() { kept_pool = nullptr; }

helper_pool& kept_helpers() {
  static const int registered = pthread_atfork(nullptr, nullptr, forget_parents_helpers);
  (void)registered;  // once per process; children inherit it
  if (!kept_pool)
    kept_pool = new helper_pool;
  return *kept_pool;
}

// The new-handler: memory short outside the work given out ends the idle helpers, so that a
// run on several threads has what a run on one has; with none to end, the allocation fails.
void end_idle_helpers_or_fail() {
  if (!giving_out) {
    std::unique_lock<std::mutex> caller(one_caller, std::try_to_lock);
    if (caller.owns_lock() && kept_pool && kept_pool->retire() > 0)
      return;
  }
  throw std::bad_alloc();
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

void end_idle_helpers_when_memory_runs_out() { std::set_new_handler(end_idle_helpers_or_fail); }

void run_chunks(int chunk_count, const std::function<void(int)>& work,
                const std::function<void(int)>& in_order) {
  if (giving_out)
    return run_in_order(chunk_count, work, in_order);
  // made before the helpers are taken, so that memory short here may still end idle ones
  chunk_queue queue(std::max(chunk_count, 0), work);
  std::unique_lock<std::mutex> caller(one_caller, std::try_to_lock);
  if (!caller.owns_lock())
    return run_in_order(chunk_count, work, in_order);
  giving_out = true;
  struct reset {
    ~reset() { giving_out = false; }
  } reset_on_return;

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
  // The helpers' stacks and their chunks' memory may be what was missing: without them the
  // rest is done here, as on one thread.
  if (queue.failed_for_memory() && kept_helpers().retire() > 0)
    return queue.finish_here(in_order);
  queue.rethrow_first_error();
}
