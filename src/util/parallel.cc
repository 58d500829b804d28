// Worker threads for the join: plain ranges, and chunks whose outputs are
// written in order by the calling thread.
#include "util/parallel.h"

#include "platform/system.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace natjoin {

std::size_t worker_count() {
  return std::clamp<std::size_t>(usable_cores(), 1, fixed_tuning::most_workers);
}

namespace {

// The poll budgets of the pool's threads (tuning::poll_waiter_microseconds
// and poll_idle_microseconds), process-wide: see set_pool_tuning.
std::atomic<std::size_t> poll_waiter_microseconds{tuning{}.poll_waiter_microseconds};
std::atomic<std::size_t> poll_idle_microseconds{tuning{}.poll_idle_microseconds};

std::chrono::microseconds budget_of(const std::atomic<std::size_t>& microseconds) {
  return std::chrono::microseconds(microseconds.load(std::memory_order_relaxed));
}

// Polls until done() holds or `budget` has passed. The caller then waits in
// earnest, under its lock, on the same condition.
template <class Done>
void poll_until(const Done& done, std::chrono::microseconds budget) {
  if (done()) return;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (true) {
    for (int i = 0; i < fixed_tuning::poll_spins; ++i) {
#if defined(__SSE2__)
      _mm_pause();
#endif
      if (done()) return;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    // Another thread may want this core; it gets it, and the poll goes on
    // when it is done or waits.
    std::this_thread::yield();
  }
}

// Threads kept for parallel_ranges from its first call to the end of the
// process. A join calls it a dozen times or more, and starting and joining a
// thread per part each time cost more than the short passes it runs.
//
// A call's parts go into a queue as one job; the pool's threads and the
// calling thread take its parts one at a time. The caller keeps taking parts
// of its own job until none is left, so a job always finishes, also when
// every pool thread is busy elsewhere (a part that itself calls
// parallel_ranges, or calls from several threads at once). While it waits
// for the parts other threads took, it takes parts of the jobs that those
// parts queued (nested calls): without that, a part that fans out again
// would have one thread fewer than the pool, and on two cores none to help.
class worker_pool {
 public:
  static worker_pool& instance() {
    // Never destroyed: its threads wait for work until the process ends.
    static worker_pool* pool = new worker_pool();
    return *pool;
  }

  // Parts 0 to count - 1 of one task. `task` must not throw. A job made
  // while the thread runs a part of another job is that job's child.
  struct job {
    job(const std::function<void(std::size_t)>* t, std::size_t n)
        : task(t), count(n), parent(running_job) {}
    const std::function<void(std::size_t)>* task;
    std::size_t count;     // changed under both mutexes, read under either
    std::size_t next = 0;  // the next part to hand out, under the pool's mutex
    job* const parent;     // lives until this job is done
    std::mutex mutex;
    // Parts returned: changed under `mutex`, and polled without it.
    std::atomic<std::size_t> finished{0};
    // Whether the thread that waits for the job sleeps (see wait_for).
    std::atomic<bool> waiter_sleeps{false};
    // Queued jobs of which this one is an ancestor: changed under the
    // pool's mutex, and polled without it.
    std::atomic<std::size_t> queued_descendants{0};
  };

  // Runs task(k) for every k in [0, count), on up to `count` threads, the
  // calling one among them; returns when all have returned.
  void run(std::size_t count, const std::function<void(std::size_t)>& task) {
    job j{&task, count};
    enqueue(j, count - 1);
    while (true) {
      std::size_t k;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (j.next == count) break;
        k = take(j);
      }
      execute(j, k);
    }
    wait_for(j);
  }

  // Queues the parts of `j` for the pool's threads alone and returns at
  // once; `j` must stay until withdraw(j) has returned.
  void start(job& j) { enqueue(j, j.count); }
  // Takes the parts of `j` that no thread has begun out of the queue, and
  // waits for the begun ones to return.
  void withdraw(job& j) {
    {
      std::lock_guard<std::mutex> pool_lock(mutex_);
      if (j.next < j.count) {
        leave_queue(j);
        std::lock_guard<std::mutex> lock(j.mutex);
        j.count = j.next;
      }
    }
    wait_for(j);
  }

 private:
  // Queues `j` and has up to `helpers` threads ready to take its parts.
  void enqueue(job& j, std::size_t helpers) {
    bool wake_waiters;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(&j);
      queued_.store(queue_.size(), std::memory_order_relaxed);
      for (job* a = j.parent; a != nullptr; a = a->parent) a->queued_descendants.fetch_add(1);
      add_threads(helpers);
      wake_waiters = sleeping_waiters_ != 0;
    }
    work_ready_.notify_all();
    if (wake_waiters) waiter_wake_.notify_all();
  }

  // Returns once every part of `j` handed out has returned, taking parts of
  // j's descendants meanwhile: they are j's own work, so taking them never
  // keeps the thread from anything j waits for. Only the thread that waits
  // changes j.count (see withdraw), so it reads it freely.
  void wait_for(job& j) {
    auto done = [&] { return j.finished.load() == j.count; };
    auto to_help = [&] { return j.queued_descendants.load() != 0; };
    while (!done()) {
      if (to_help()) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (job* d = queued_descendant(j)) {
          const std::size_t k = take(*d);
          lock.unlock();
          execute(*d, k);
        }
        continue;
      }
      poll_until([&] { return done() || to_help(); }, budget_of(poll_waiter_microseconds));
      if (done()) break;
      std::unique_lock<std::mutex> lock(mutex_);
      // Set before done() is looked at, and read by the thread that returns
      // the last part after it counts it: one of the two sees the other's.
      j.waiter_sleeps.store(true);
      ++sleeping_waiters_;
      waiter_wake_.wait(lock, [&] { return done() || to_help(); });
      --sleeping_waiters_;
      j.waiter_sleeps.store(false);
    }
    // Taken even when the last part was seen returned: the thread that
    // returned it may still hold the lock, and the job must outlive that.
    std::lock_guard<std::mutex> lock(j.mutex);
  }

  // The oldest queued job with `j` among its ancestors, or null. Under
  // mutex_.
  job* queued_descendant(const job& j) const {
    for (job* q : queue_) {
      for (const job* a = q->parent; a != nullptr; a = a->parent) {
        if (a == &j) return q;
      }
    }
    return nullptr;
  }

  // Hands out part j.next; the job leaves the queue with its last part.
  // Under mutex_.
  std::size_t take(job& j) {
    const std::size_t k = j.next++;
    if (j.next == j.count) leave_queue(j);
    return k;
  }

  // Takes `j` out of the queue. Under mutex_.
  void leave_queue(job& j) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), &j));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    for (job* a = j.parent; a != nullptr; a = a->parent) a->queued_descendants.fetch_sub(1);
  }

  void execute(job& j, std::size_t k) {
    job* const outer = running_job;
    running_job = &j;
    (*j.task)(k);
    running_job = outer;
    bool wake;
    {
      // The job lives until its caller sees every part finished, which
      // needs this lock; nothing of the job is touched after it is let go.
      std::lock_guard<std::mutex> lock(j.mutex);
      wake = j.finished.fetch_add(1) + 1 == j.count && j.waiter_sleeps.load();
    }
    if (wake) {
      // Taken so that the waiter is either asleep already or yet to look.
      { std::lock_guard<std::mutex> lock(mutex_); }
      waiter_wake_.notify_all();
    }
  }

  // Starts threads until there are `wanted` (at most most_threads_). Under
  // mutex_.
  void add_threads(std::size_t wanted) {
    wanted = std::min(wanted, most_threads_);
    if (threads_ >= wanted) return;
    // Each new thread moves itself to a core of its own, counted from the
    // caller's: left to the system, two threads of a short run may share a
    // core while another waits idle (on some virtual machines for the
    // whole run).
    const std::size_t base = current_core();
    while (threads_ < wanted) {
      try {
        std::thread(&worker_pool::serve, this, base, threads_ + 1).detach();
      } catch (const std::exception&) {
        return;  // no more threads to be had (a process or memory limit)
      }
      ++threads_;
    }
  }

  void serve(std::size_t base_core, std::size_t place) {
    spread_thread(base_core, place);
    while (true) {
      job* j;
      std::size_t k;
      poll_until([&] { return queued_.load(std::memory_order_relaxed) != 0; },
                 budget_of(poll_idle_microseconds));
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_ready_.wait(lock, [&] { return !queue_.empty(); });
        j = queue_.front();
        k = take(*j);
      }
      execute(*j, k);
    }
  }

  // The job whose part the calling thread runs, or null.
  static thread_local job* running_job;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  // Wakes threads in wait_for: a job queued, or a waited-for job done.
  std::condition_variable waiter_wake_;
  std::vector<job*> queue_;  // jobs with parts not yet handed out, oldest first
  // queue_.size(), changed under mutex_, for idle threads to poll without it.
  std::atomic<std::size_t> queued_{0};
  std::size_t sleeping_waiters_ = 0;  // under mutex_
  std::size_t threads_ = 0;
  // One fewer than the workers worth having, counted once: every job is
  // queued under mutex_, and counting the usable cores is a system call.
  const std::size_t most_threads_ = worker_count() - 1;
};

thread_local worker_pool::job* worker_pool::running_job = nullptr;

}  // namespace

namespace detail {

void parallel_ranges_on_pool(
    std::size_t n, std::size_t parts,
    const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
  assert(parts > 1);
  // Parts are handed out one at a time, so that a thread slowed by other
  // work on the machine takes fewer of them instead of holding up the rest.
  std::vector<std::exception_ptr> errors(parts);
  worker_pool::instance().run(parts, [&](std::size_t p) {
    try {
      body(p, n * p / parts, n * (p + 1) / parts);
    } catch (...) {
      errors[p] = std::current_exception();
    }
  });
  for (std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace detail

void set_pool_tuning(const tuning& tune) {
  poll_waiter_microseconds.store(tune.poll_waiter_microseconds, std::memory_order_relaxed);
  poll_idle_microseconds.store(tune.poll_idle_microseconds, std::memory_order_relaxed);
}

struct task_beside::state {
  explicit state(std::function<void()> t)
      : task(std::move(t)),
        run([this](std::size_t) {
          try {
            task();
          } catch (...) {
            error = std::current_exception();
          }
        }),
        job(&run, 1) {}
  std::function<void()> task;
  const std::function<void(std::size_t)> run;
  worker_pool::job job;
  std::exception_ptr error;
  bool finished = false;
};

task_beside::task_beside(std::function<void()> task) : state_(new state(std::move(task))) {
  worker_pool::instance().start(state_->job);
}

task_beside::~task_beside() {
  if (!state_->finished) worker_pool::instance().withdraw(state_->job);
}

void task_beside::finish() {
  if (!state_->finished) {
    state_->finished = true;
    worker_pool::instance().withdraw(state_->job);
    // Withdrawn before a pool thread took it: it runs here.
    if (state_->job.next == 0) state_->run(0);
  }
  if (state_->error) {
    std::exception_ptr e = state_->error;
    state_->error = nullptr;
    std::rethrow_exception(e);
  }
}

namespace {

// A byte_sink into a reusable string.
class buffer_sink final : public byte_sink {
 public:
  explicit buffer_sink(std::string& text) : text_(text) {}
  void write(const char* data, std::size_t size) override { text_.append(data, size); }

 private:
  std::string& text_;
};

// Thrown into a producer waiting to hand bytes off when the work stops.
struct work_stopped {};
// Thrown into a producer whose chunk, about to go straight out, does not
// stand: it is made again from its start.
struct remake_chunk {};

using chunk_producer = std::function<void(std::size_t, byte_sink&)>;
using chunk_deliverer = std::function<void(std::size_t, const std::string&, byte_sink&)>;
using chunk_check = std::function<bool(std::size_t)>;

// Makes chunk c on the calling thread: without `deliver` straight into
// `out`, with it through `buffer`.
void make_chunk_here(std::size_t c, const chunk_producer& produce, const chunk_deliverer& deliver,
                     std::string& buffer, byte_sink& out) {
  if (!deliver) {
    produce(c, out);
    return;
  }
  buffer.clear();
  buffer_sink sink(buffer);
  produce(c, sink);
  deliver(c, buffer, out);
}

// One ordered_chunks call on several threads: the calling thread and the
// pool's threads all make chunks, and whichever thread finishes the chunk
// that is next to be written writes it, and every chunk ready after it.
//
// The hand-offs, all under `mutex_`:
// - A thread takes chunk `next_` while fewer than `window_` chunks wait
//   unwritten and while they and one more, each counted at the most bytes a
//   chunk has held so far (`largest_`), fit in `waiting_bytes_`; chunk
//   `written_` is always taken.
// - A chunk's bytes wait in blocks of one pool, `block_bytes_` each, of
//   which at most `most_blocks_` are made: a chunk takes a free one, or a
//   new one while fewer are made. A thread that finds none waits for a
//   written chunk to give its blocks back, or for its chunk's turn to be
//   written: then, without a deliverer, it writes the chunk's bytes and the
//   rest of the chunk straight out; with one, the chunk next to be written
//   is given blocks past the bound. So the bytes waiting stay within
//   tune.waiting_chunk_bytes, whatever the threads and the chunks' sizes.
// - A finished chunk is left in `results_`. When it is the next to be written
//   (`written_`) and no thread is writing (`writing_`), its thread becomes the
//   one that writes: out go that chunk and those after it that are ready,
//   with the lock let go around each write. A thread that finishes a chunk
//   while another one writes leaves it to that one, which looks at the next
//   chunk again before it stops writing.
// - A chunk's bytes can be far more than its rows suggest (a product puts
//   all of its rows behind each row of relation 1). Without a deliverer, a
//   thread whose chunk holds tune.hand_off_bytes waits until its chunk is
//   the next to be written and no one writes, takes the writing over, and
//   writes the rest of the chunk straight out while it makes it, so that
//   one chunk does not hold the bytes that other chunks could be made in.
// - With a check (`stands_`, never with a deliverer), the thread about to
//   write a chunk's first bytes asks whether they still stand; when they do
//   not, it lets them go and makes the chunk again straight out. A chunk
//   about to go straight out from its producer is so made again from its
//   start (remake_chunk).
// - The first exception stops the work: every thread is woken, a producer
//   waiting for its turn or for a block gets work_stopped, and run()
//   rethrows it.
class chunk_writer {
 public:
  chunk_writer(std::size_t chunks, std::size_t threads, const chunk_producer& produce,
               const chunk_deliverer& deliver, const chunk_check& stands, byte_sink& out,
               const tuning& tune)
      : chunks_(chunks),
        helpers_(threads - 1),
        window_(threads * std::max<std::size_t>(1, tune.chunks_waiting_per_worker)),
        hand_off_bytes_(std::max<std::size_t>(1, tune.hand_off_bytes)),
        waiting_bytes_(tune.waiting_chunk_bytes),
        block_bytes_(std::max<std::size_t>(1, tune.chunk_block_bytes)),
        most_blocks_(std::max<std::size_t>(1, waiting_bytes_ / block_bytes_)),
        poll_waiter_(tune.poll_waiter_microseconds),
        produce_(produce),
        deliver_(deliver),
        stands_(stands),
        out_(out),
        results_(chunks),
        ready_(chunks, 0) {}

  // Makes and writes every chunk, the pool's threads helping; rethrows the
  // first exception a producer or `out` threw.
  void run() {
    // The helpers are the kept pool's threads: starting a thread each, and
    // letting its stack go at the end, took a millisecond or more of a run
    // of tens. The pool may have fewer threads free, or none; the calling
    // thread makes chunks all the same, so every chunk is made.
    const std::function<void(std::size_t)> work = [this](std::size_t) { work_on_chunks(); };
    worker_pool::job crew(&work, helpers_);
    worker_pool::instance().start(crew);
    work_on_chunks();
    // The last chunks may still be made (and written) on other threads.
    poll_until([&] { return done_.load(std::memory_order_acquire); }, poll_waiter_);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      all_written_.wait(lock, [&] { return stop_ || written_ == chunks_; });
    }
    worker_pool::instance().withdraw(crew);
    if (error_) std::rethrow_exception(error_);
  }

 private:
  using block = std::unique_ptr<char[]>;
  // A chunk's bytes waiting to be written: `size` bytes in `blocks`, each
  // full but the last.
  struct chunk_bytes {
    std::vector<block> blocks;
    std::size_t size = 0;
  };

  // Chunk c's bytes into blocks of the pool; once its thread takes its turn
  // to write (past hand_off_bytes_, or for want of a block), straight out.
  class chunk_sink final : public byte_sink {
   public:
    chunk_sink(chunk_writer& writer, std::size_t c) : writer_(writer), c_(c) {}
    void write(const char* data, std::size_t size) override {
      chunk_writer& w = writer_;
      while (!direct_ && size > 0) {
        std::size_t room = bytes_.blocks.size() * w.block_bytes_ - bytes_.size;
        if (room == 0) {
          if (!w.add_block(c_, bytes_)) {
            go_direct();
            break;
          }
          room = w.block_bytes_;
        }
        const std::size_t n = std::min(room, size);
        std::memcpy(bytes_.blocks.back().get() + (w.block_bytes_ - room), data, n);
        bytes_.size += n;
        data += n;
        size -= n;
      }
      if (direct_) {
        if (size > 0) w.out_.write(data, size);
        return;
      }
      if (w.deliver_ || bytes_.size < w.hand_off_bytes_) return;
      w.take_turn(c_);
      go_direct();
    }
    // Whether the chunk's bytes went out already (its thread writes).
    bool direct() const { return direct_; }
    // The most bytes the chunk held in blocks.
    std::size_t held() const { return direct_ ? held_ : bytes_.size; }
    // The bytes held (none once direct()).
    chunk_bytes take() { return std::move(bytes_); }

   private:
    // Writes what the chunk holds, gives its blocks back, and sends the
    // rest of its bytes straight out. This thread writes. Throws
    // remake_chunk when what the chunk holds does not stand.
    void go_direct() {
      if (writer_.stands_ && !writer_.stands_(c_)) throw remake_chunk{};
      direct_ = true;
      held_ = bytes_.size;
      writer_.write_blocks(bytes_);
      writer_.give_back(bytes_);
    }

    chunk_writer& writer_;
    std::size_t c_;
    chunk_bytes bytes_;
    bool direct_ = false;
    std::size_t held_ = 0;
  };

  // Stops the work with `error` (the first one is kept) and wakes everyone.
  void stop_with(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = error;
    stop_ = true;
    writes_.fetch_add(1, std::memory_order_relaxed);
    done_.store(true, std::memory_order_release);
    all_written_.notify_all();
    room_free_.notify_all();
    turn_.notify_all();
  }

  // Waits, with `lock` on `mutex_`, until ready() holds: it polls the
  // writes first, as the next one mostly comes soon.
  template <class Ready>
  void wait_for_writes(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                       const Ready& ready) {
    if (ready()) return;
    const std::size_t seen = writes_.load(std::memory_order_relaxed);
    lock.unlock();
    poll_until([&] { return writes_.load(std::memory_order_relaxed) != seen; }, poll_waiter_);
    lock.lock();
    wake.wait(lock, ready);
  }

  // Called by chunk c's producer: waits until c is the next to be written
  // and no thread writes, then makes this thread the one that writes.
  void take_turn(std::size_t c) {
    std::unique_lock<std::mutex> lock(mutex_);
    wait_for_writes(lock, turn_, [&] { return stop_ || (written_ == c && !writing_); });
    if (stop_) throw work_stopped{};
    writing_ = true;
  }

  // Gives chunk c's bytes one more block, and returns true; or returns
  // false when, no block to be had, c's turn to be written came (without a
  // deliverer): this thread then writes.
  bool add_block(std::size_t c, chunk_bytes& bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto turn_came = [&] { return written_ == c && (deliver_ || !writing_); };
    ++block_waiters_;
    wait_for_writes(lock, turn_, [&] {
      return stop_ || !free_blocks_.empty() || blocks_made_ < most_blocks_ || turn_came();
    });
    --block_waiters_;
    if (stop_) throw work_stopped{};
    if (!free_blocks_.empty()) {
      bytes.blocks.push_back(std::move(free_blocks_.back()));
      free_blocks_.pop_back();
      return true;
    }
    if (!deliver_ && blocks_made_ >= most_blocks_) {
      writing_ = true;
      return false;
    }
    block fresh(new char[block_bytes_]);
    bytes.blocks.push_back(std::move(fresh));
    ++blocks_made_;
    return true;
  }

  // Writes the bytes held in `bytes` to `out_` (chunk c's, through the
  // deliverer when there is one). On the thread that writes.
  void write_blocks(const chunk_bytes& bytes, std::size_t c = 0) {
    std::string* joined = deliver_ ? &joined_ : nullptr;
    if (joined) joined->clear();
    std::size_t left = bytes.size;
    for (const block& b : bytes.blocks) {
      const std::size_t n = std::min(left, block_bytes_);
      if (joined) {
        joined->append(b.get(), n);
      } else if (n > 0) {
        out_.write(b.get(), n);
      }
      left -= n;
    }
    if (joined) deliver_(c, *joined, out_);
  }

  // Returns the blocks of `bytes` to the pool and wakes the threads
  // waiting for one; blocks made past the bound are let go.
  void give_back(chunk_bytes& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    give_back_locked(bytes);
  }
  void give_back_locked(chunk_bytes& bytes) {
    for (block& b : bytes.blocks) {
      if (blocks_made_ > most_blocks_) {
        b.reset();
        --blocks_made_;
      } else {
        free_blocks_.push_back(std::move(b));
      }
    }
    bytes.blocks.clear();
    bytes.size = 0;
    if (block_waiters_ > 0) turn_.notify_all();
  }

  // A thread's loop: takes chunks and makes them until none is left.
  void work_on_chunks() {
    while (true) {
      std::size_t c;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto may_take = [&] {
          return stop_ || next_ >= chunks_ || next_ == written_ ||
                 (next_ < written_ + window_ && room_for_one_more());
        };
        ++waiting_threads_;
        // Room comes with the next chunk written, mostly soon.
        wait_for_writes(lock, room_free_, may_take);
        --waiting_threads_;
        if (stop_ || next_ >= chunks_) return;
        c = next_++;
      }
      chunk_sink sink(*this, c);
      bool remade = false;
      try {
        try {
          produce_(c, sink);
        } catch (const remake_chunk&) {
          // This thread writes now: the chunk goes out as it is made.
          chunk_bytes dropped = sink.take();
          give_back(dropped);
          produce_(c, out_);
          remade = true;
        }
      } catch (...) {
        stop_with(std::current_exception());
        return;
      }
      if (remade) {
        if (!finish_chunk(c, chunk_bytes{}, true)) return;
        continue;
      }
      const std::size_t held = sink.held();
      std::size_t seen = largest_.load(std::memory_order_relaxed);
      while (held > seen &&
             !largest_.compare_exchange_weak(seen, held, std::memory_order_relaxed)) {
      }
      if (!finish_chunk(c, sink.take(), sink.direct())) return;
    }
  }

  // Whether the chunks taken and unwritten and one more, each at the most
  // bytes a chunk has held, fit in waiting_bytes_. Called under `mutex_`.
  bool room_for_one_more() const {
    const std::size_t largest = largest_.load(std::memory_order_relaxed);
    return largest == 0 || next_ - written_ < waiting_bytes_ / largest;
  }

  // Leaves chunk c's bytes to be written, and writes them and the chunks
  // ready after them when c is the next to be written and no one writes.
  // With `direct`, c's bytes went out already, from this thread, which
  // writes. Returns false once the work stopped.
  bool finish_chunk(std::size_t c, chunk_bytes bytes, bool direct) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (direct) {
      chunk_written();
    } else {
      results_[c] = std::move(bytes);
      ready_[c] = 1;
      if (writing_ || c != written_) return !stop_;
      writing_ = true;
    }
    while (!stop_ && written_ < chunks_ && ready_[written_]) {
      const std::size_t w = written_;
      chunk_bytes ready = std::move(results_[w]);
      ready_[w] = 0;
      lock.unlock();
      try {
        if (stands_ && !stands_(w)) {
          give_back(ready);
          produce_(w, out_);
        } else {
          write_blocks(ready, w);
        }
      } catch (...) {
        stop_with(std::current_exception());
        return false;
      }
      lock.lock();
      give_back_locked(ready);
      chunk_written();
    }
    writing_ = false;
    // A producer whose chunk is now the next to be written may wait to
    // write it.
    writes_.fetch_add(1, std::memory_order_relaxed);
    turn_.notify_all();
    return !stop_;
  }

  // Counts the chunk being written as written. Called under `mutex_`.
  void chunk_written() {
    ++written_;
    writes_.fetch_add(1, std::memory_order_relaxed);
    if (waiting_threads_ > 0) room_free_.notify_all();
    if (written_ == chunks_) {
      done_.store(true, std::memory_order_release);
      all_written_.notify_all();
    }
  }

  const std::size_t chunks_, helpers_, window_;
  const std::size_t hand_off_bytes_;  // see tuning
  const std::size_t waiting_bytes_;   // tuning::waiting_chunk_bytes
  const std::size_t block_bytes_;     // tuning::chunk_block_bytes
  const std::size_t most_blocks_;     // the blocks made at most, bar a deliverer's
  const std::chrono::microseconds poll_waiter_;
  const chunk_producer& produce_;
  const chunk_deliverer& deliver_;
  const chunk_check& stands_;
  byte_sink& out_;

  std::mutex mutex_;
  // Three conditions, so that a chunk written wakes only threads that wait
  // for room, and the end of a write or a block given back only producers
  // waiting for their turn or a block: waking every thread at every step
  // cost more than the steps. The calling thread alone waits on
  // all_written_.
  std::condition_variable all_written_, room_free_, turn_;
  // Set once every chunk is written or the work stopped, for the calling
  // thread to poll before it sleeps.
  std::atomic<bool> done_{false};
  // Counts the chunks written, the ends of writing and the stop, for
  // threads that wait for room, a block or their turn to poll before they
  // sleep.
  std::atomic<std::size_t> writes_{0};
  std::size_t waiting_threads_ = 0;  // waiting for room to take a chunk
  std::size_t block_waiters_ = 0;    // waiting for a block
  std::vector<chunk_bytes> results_;
  std::vector<char> ready_;
  std::vector<block> free_blocks_;  // blocks of the pool that no chunk holds
  std::size_t blocks_made_ = 0;     // blocks that exist, free or held
  std::string joined_;              // a chunk's bytes in one piece, for the deliverer
  std::size_t next_ = 0;            // the next chunk to hand out
  std::size_t written_ = 0;         // chunks written so far
  bool writing_ = false;            // a thread writes chunks to `out_`
  bool stop_ = false;
  std::exception_ptr error_;
  // The most bytes a chunk has held in blocks so far (a chunk written
  // straight out counts what it held until then).
  std::atomic<std::size_t> largest_{0};
};

}  // namespace

namespace {

void run_ordered_chunks(std::size_t chunks, std::size_t threads, const chunk_producer& produce,
                        const chunk_deliverer& deliver, const chunk_check& stands, byte_sink& out,
                        const tuning& tune) {
  if (threads <= 1 || chunks <= 1) {
    std::string buffer;
    for (std::size_t c = 0; c < chunks; ++c) make_chunk_here(c, produce, deliver, buffer, out);
    return;
  }
  chunk_writer writer(chunks, std::min(threads, chunks), produce, deliver, stands, out, tune);
  writer.run();
}

}  // namespace

void ordered_chunks(std::size_t chunks, std::size_t threads, const chunk_producer& produce,
                    byte_sink& out, const tuning& tune, const chunk_check& stands) {
  run_ordered_chunks(chunks, threads, produce, nullptr, stands, out, tune);
}

void ordered_chunks(std::size_t chunks, std::size_t threads, const chunk_producer& produce,
                    const chunk_deliverer& deliver, byte_sink& out, const tuning& tune) {
  run_ordered_chunks(chunks, threads, produce, deliver, nullptr, out, tune);
}

}  // namespace natjoin
