// Work spread over the cores the process may use. The results never depend on the number
// of threads or on their scheduling: the work is cut into chunks whose bounds depend on its
// size alone, each chunk keeps its own partial results, and the callers combine those in
// chunk order.
#ifndef WVUNEK_PARALLEL_H
#define WVUNEK_PARALLEL_H

#include <functional>  // for function
#include <vector>

// The environment variable that sets the number of threads.
constexpr const char* thread_count_variable = "WVUNEK_THREADS";
constexpr int max_threads = 256;

// The number of threads to use: WVUNEK_THREADS when it holds a whole number from 1 on
// (capped at `max_threads`), otherwise the number of cores that the process may run on.
int worker_thread_count();

// Runs work(chunk) for every chunk in [0, chunk_count) on up to worker_thread_count()
// threads, and calls in_order(chunk), when given, on the calling thread for chunk 0, 1, ...
// as soon as that chunk and all before it have run. An exception from a chunk stops the
// chunks not yet started; once the running ones end, the exception of the lowest failed
// chunk is thrown to the caller, after in_order has seen only the chunks before it. When
// that exception is std::bad_alloc and helpers ran, the helpers are ended and the chunks
// that did not run to their end run again on the calling thread, in order: work must have
// what it allocates before it changes what outlives it.
void run_chunks(int chunk_count, const std::function<void(int)>& work,
                const std::function<void(int)>& in_order = nullptr);

// Installs the new-handler that, when memory runs out outside run_chunks, ends the idle
// helper threads and frees their stacks before the allocation is tried again; helpers are
// started anew when work is given out next.
void end_idle_helpers_when_memory_runs_out();

// The chunk bounds of `count` items in chunks of `chunk_size`: chunk c holds
// [c * chunk_size, min(count, (c + 1) * chunk_size)).
struct chunking {
  long count;
  long chunk_size;
  int chunks() const { return static_cast<int>((count + chunk_size - 1) / chunk_size); }
  long begin(int chunk) const { return chunk * chunk_size; }
  long end(int chunk) const {
    const long e = (chunk + 1) * chunk_size;
    return e < count ? e : count;
  }
};

// Sums over the items [0, chunks.count): add(sums, item) adds an item to the `Sums` of its
// chunk, which starts value-initialised; the chunks' sums are then added to `total` in
// chunk order.
template <class Sums, class Add> void sum_in_chunks(const chunking& chunks, Sums& total, Add add) {
  std::vector<Sums> partial(chunks.chunks());
  run_chunks(chunks.chunks(), [&](int chunk) {
    // Summed on the thread's own stack: neighbouring chunks' sums share cache lines, and
    // threads adding into them item by item would take those lines from one another.
    Sums sums{};
    for (long item = chunks.begin(chunk); item < chunks.end(chunk); ++item)
      add(sums, item);
    partial[chunk] = sums;
  });
  for (const Sums& sums : partial)
    total += sums;
}

#endif
