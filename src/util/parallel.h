// Work on several threads whose output keeps a sequential order.
#ifndef NATJOIN_UTIL_PARALLEL_H_
#define NATJOIN_UTIL_PARALLEL_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "util/byte_sink.h"
#include "util/tuning.h"

namespace natjoin {

// The number of worker threads worth starting here (at least 1): one per
// usable core, at most 16.
std::size_t worker_count();

// Sets the pool's poll budgets (tuning::poll_waiter_microseconds and
// poll_idle_microseconds) for the rest of the process; the defaults hold
// until then.
void set_pool_tuning(const tuning& tune);

// Calls body(part, begin, end) for parts 0 to `threads` - 1 on as many
// threads, over consecutive ranges that together cover [0, n) (part p has
// [n * p / threads, n * (p + 1) / threads)). Returns when all are done; the
// first exception a call threw is rethrown here.
// With one part, body runs right here, with nothing allocated: a document
// of millions of tiny relations calls this a few times for each of them.
template <class Body>
void parallel_ranges(std::size_t n, std::size_t threads, const Body& body);

namespace detail {
// parallel_ranges on the pool, for two parts or more.
void parallel_ranges_on_pool(
    std::size_t n, std::size_t threads,
    const std::function<void(std::size_t part, std::size_t begin, std::size_t end)>& body);
}  // namespace detail

template <class Body>
void parallel_ranges(std::size_t n, std::size_t threads, const Body& body) {
  if (threads <= 1) {
    body(std::size_t{0}, std::size_t{0}, n);
    return;
  }
  detail::parallel_ranges_on_pool(n, threads, std::cref(body));
}

// Runs a task on one of the pool's threads while the calling thread goes on.
// finish() returns once the task has run: when no pool thread has begun it
// by then (all busy, or none to be had), the calling thread runs it there.
// What the task threw is rethrown by finish(). Without finish(), the
// destructor waits for a task a pool thread has begun and drops one that no
// thread has, and what it threw. One made inside a part of parallel_ranges
// must be finished or destroyed before that part returns.
class task_beside {
 public:
  explicit task_beside(std::function<void()> task);
  ~task_beside();
  task_beside(const task_beside&) = delete;
  task_beside& operator=(const task_beside&) = delete;
  void finish();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// Runs produce(c, sink) for every chunk c in [0, chunks) on up to `threads`
// threads, the calling thread and threads of the pool that parallel_ranges
// keeps, each chunk into a buffer of its own, and writes the buffers to
// `out` in chunk order while later chunks are still being made: whichever
// thread finishes the chunk that is next to be written writes it, and the
// chunks ready after it, one thread at a time. The calling thread makes
// chunks too, so all are made when no pool thread is free. The chunks'
// bytes wait in blocks of one pool of at most tune.waiting_chunk_bytes,
// reused: a chunk that finds no block waits for one, or for its turn to be
// written, and a chunk whose bytes pass tune.hand_off_bytes is written
// straight to `out` while it is made, once it is the next to be written. So
// memory follows that bound, not the threads or the output. The first
// exception thrown (by a producer or by `out`) stops the work and is
// rethrown. `tune` also gives the blocks' size (chunk_block_bytes), the
// chunks waiting per thread at most (chunks_waiting_per_worker) and the poll
// budget of the wait for the last chunks.
// With `stands`, the thread about to write the first bytes of chunk c that
// were made into blocks asks stands(c) whether they still stand; when they
// do not, they are let go and produce(c, ...) runs again on that thread,
// straight into `out`. stands(c) is asked once every chunk before c is
// written, and a chunk made straight out is made once every chunk before it
// is written, so a producer may make a chunk on what it knows so far and
// leave stands() to judge it once the chunks before it are all made.
// Chunks made on one thread in order are never asked about.
void ordered_chunks(std::size_t chunks, std::size_t threads,
                    const std::function<void(std::size_t chunk, byte_sink& sink)>& produce,
                    byte_sink& out, const tuning& tune = tuning{},
                    const std::function<bool(std::size_t chunk)>& stands = nullptr);

// The same, but each chunk's bytes go through deliver(c, bytes, out), in
// chunk order and on one thread at a time (the one that writes), which
// writes to `out` what it keeps of them. Every chunk is made into a buffer,
// also when no thread can be had; the chunk next to be written takes blocks
// past the bound when it needs them.
void ordered_chunks(
    std::size_t chunks, std::size_t threads,
    const std::function<void(std::size_t chunk, byte_sink& sink)>& produce,
    const std::function<void(std::size_t chunk, const std::string& bytes, byte_sink& out)>& deliver,
    byte_sink& out, const tuning& tune = tuning{});

}  // namespace natjoin

#endif  // NATJOIN_UTIL_PARALLEL_H_
