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
#include <exception>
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
// parallel_ranges, or calls from several threads at once).
class worker_pool {
 public:
  static worker_pool& instance() {
    // Never destroyed: its threads wait for work until the process ends.
    static worker_pool* pool = new worker_pool();
    return *pool;
  }

  // Parts 0 to count - 1 of one task. `task` must not throw.
  struct job {
    job(const std::function<void(std::size_t)>* t, std::size_t n) : task(t), count(n) {}
    const std::function<void(std::size_t)>* task;
    std::size_t count;     // changed under both mutexes, read under either
    std::size_t next = 0;  // the next part to hand out, under the pool's mutex
    std::mutex mutex;
    std::condition_variable all_done;
    // Parts returned: changed under `mutex`, and polled without it.
    std::atomic<std::size_t> finished{0};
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
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(&j);
      queued_.store(queue_.size(), std::memory_order_relaxed);
      add_threads(helpers);
    }
    work_ready_.notify_all();
  }

  // Returns once every part of `j` handed out has returned. Only the thread
  // that waits changes j.count (see withdraw), so it reads it freely.
  static void wait_for(job& j) {
    poll_until([&] { return j.finished.load(std::memory_order_acquire) == j.count; },
               budget_of(poll_waiter_microseconds));
    // Taken even when the poll saw the last part return: the thread that
    // returned it may still hold the lock to wake this one, and the job
    // must outlive that.
    std::unique_lock<std::mutex> lock(j.mutex);
    j.all_done.wait(lock, [&] { return j.finished.load(std::memory_order_relaxed) == j.count; });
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
  }

  static void execute(job& j, std::size_t k) {
    (*j.task)(k);
    // The job lives until its caller sees every part finished, which needs
    // this lock; nothing of the job is touched after it is let go.
    std::lock_guard<std::mutex> lock(j.mutex);
    if (j.finished.fetch_add(1, std::memory_order_release) + 1 == j.count) j.all_done.notify_all();
  }

  // Starts threads until there are `wanted` (at most most_threads_). Under
  // mutex_.
  void add_threads(std::size_t wanted) {
    wanted = std::min(wanted, most_threads_);
    while (threads_ < wanted) {
      try {
        std::thread(&worker_pool::serve, this).detach();
      } catch (const std::exception&) {
        return;  // no more threads to be had (a process or memory limit)
      }
      ++threads_;
    }
  }

  void serve() {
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

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::vector<job*> queue_;  // jobs with parts not yet handed out, oldest first
  // queue_.size(), changed under mutex_, for idle threads to poll without it.
  std::atomic<std::size_t> queued_{0};
  std::size_t threads_ = 0;
  // One fewer than the workers worth having, counted once: every job is
  // queued under mutex_, and counting the usable cores is a system call.
  const std::size_t most_threads_ = worker_count() - 1;
};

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

using chunk_producer = std::function<void(std::size_t, byte_sink&)>;
using chunk_deliverer = std::function<void(std::size_t, const std::string&, byte_sink&)>;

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
//   unwritten, and makes it into a buffer of its own (a spare one when there
//   is one).
// - A finished chunk is left in `results_`. When it is the next to be written
//   (`written_`) and no thread is writing (`writing_`), its thread becomes the
//   one that writes: out go that chunk and those after it that are ready,
//   with the lock let go around each write. A thread that finishes a chunk
//   while another one writes leaves it to that one, which looks at the next
//   chunk again before it stops writing.
// - A chunk's bytes can be far more than its rows suggest (a product puts
//   all of its rows behind each row of relation 1). Without a deliverer, a
//   thread whose buffer passes tune.hand_off_bytes waits until its chunk is
//   the next to be written and no one writes, takes the writing over, and
//   writes the rest of the chunk straight out while it makes it, so that
//   memory follows that size and not a chunk's output.
// - The first exception stops the work: every thread is woken, a producer
//   waiting for its turn gets work_stopped, and run() rethrows it.
class chunk_writer {
 public:
  chunk_writer(std::size_t chunks, std::size_t threads, const chunk_producer& produce,
               const chunk_deliverer& deliver, byte_sink& out, const tuning& tune)
      : chunks_(chunks),
        helpers_(threads - 1),
        window_(threads * std::max<std::size_t>(1, tune.chunks_waiting_per_worker)),
        hand_off_bytes_(std::max<std::size_t>(1, tune.hand_off_bytes)),
        poll_waiter_(tune.poll_waiter_microseconds),
        produce_(produce),
        deliver_(deliver),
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
  // Chunk c's buffer: past hand_off_bytes_ (without a deliverer) its thread
  // takes its turn to write, and its bytes then go straight out.
  class chunk_sink final : public byte_sink {
   public:
    chunk_sink(chunk_writer& writer, std::string& text, std::size_t c)
        : writer_(writer), text_(text), c_(c) {}
    void write(const char* data, std::size_t size) override {
      if (direct_) {
        writer_.out_.write(data, size);
        return;
      }
      text_.append(data, size);
      if (writer_.deliver_ || text_.size() < writer_.hand_off_bytes_) return;
      writer_.take_turn(c_);
      direct_ = true;
      writer_.out_.write(text_.data(), text_.size());
      text_.clear();
    }
    // Whether the chunk's bytes went out already (its thread writes).
    bool direct() const { return direct_; }

   private:
    chunk_writer& writer_;
    std::string& text_;
    std::size_t c_;
    bool direct_ = false;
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

  // A spare buffer, or an empty one. Called under `mutex_`.
  std::string take_spare() {
    std::string buffer;
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
    return buffer;
  }

  // Called by chunk c's producer: waits until c is the next to be written
  // and no thread writes, then makes this thread the one that writes.
  void take_turn(std::size_t c) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto my_turn = [&] { return stop_ || (written_ == c && !writing_); };
    if (!my_turn()) {
      const std::size_t seen = writes_.load(std::memory_order_relaxed);
      lock.unlock();
      poll_until([&] { return writes_.load(std::memory_order_relaxed) != seen; }, poll_waiter_);
      lock.lock();
    }
    turn_.wait(lock, my_turn);
    if (stop_) throw work_stopped{};
    writing_ = true;
  }

  // A thread's loop: takes chunks and makes them until none is left.
  void work_on_chunks() {
    while (true) {
      std::size_t c;
      std::string buffer;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto may_take = [&] {
          return stop_ || next_ >= chunks_ || next_ < written_ + window_;
        };
        if (!may_take()) {
          // Room comes with the next chunk written, mostly soon.
          const std::size_t seen = writes_.load(std::memory_order_relaxed);
          lock.unlock();
          poll_until([&] { return writes_.load(std::memory_order_relaxed) != seen; }, poll_waiter_);
          lock.lock();
        }
        ++waiting_threads_;
        room_free_.wait(lock, may_take);
        --waiting_threads_;
        if (stop_ || next_ >= chunks_) return;
        c = next_++;
        buffer = take_spare();
      }
      bool direct = false;
      try {
        buffer.clear();
        // Chunks tend to be alike in size: room for the largest seen so far
        // saves growing a fresh buffer step by step, a copy at every step.
        buffer.reserve(std::min(largest_.load(std::memory_order_relaxed), hand_off_bytes_));
        chunk_sink sink(*this, buffer, c);
        produce_(c, sink);
        direct = sink.direct();
      } catch (...) {
        stop_with(std::current_exception());
        return;
      }
      std::size_t seen = largest_.load(std::memory_order_relaxed);
      while (buffer.size() > seen &&
             !largest_.compare_exchange_weak(seen, buffer.size(), std::memory_order_relaxed)) {
      }
      if (!finish_chunk(c, std::move(buffer), direct)) return;
    }
  }

  // Leaves chunk c's bytes to be written, and writes them and the chunks
  // ready after them when c is the next to be written and no one writes.
  // With `direct`, c's bytes went out already, from this thread, which
  // writes. Returns false once the work stopped.
  bool finish_chunk(std::size_t c, std::string buffer, bool direct) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (direct) {
      spare_.push_back(std::move(buffer));
      chunk_written();
    } else {
      results_[c] = std::move(buffer);
      ready_[c] = 1;
      if (writing_ || c != written_) return !stop_;
      writing_ = true;
    }
    while (!stop_ && written_ < chunks_ && ready_[written_]) {
      const std::size_t w = written_;
      std::string bytes = std::move(results_[w]);
      ready_[w] = 0;
      lock.unlock();
      try {
        if (deliver_) {
          deliver_(w, bytes, out_);
        } else {
          out_.write(bytes.data(), bytes.size());
        }
      } catch (...) {
        stop_with(std::current_exception());
        return false;
      }
      lock.lock();
      spare_.push_back(std::move(bytes));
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
  const std::chrono::microseconds poll_waiter_;
  const chunk_producer& produce_;
  const chunk_deliverer& deliver_;
  byte_sink& out_;

  std::mutex mutex_;
  // Three conditions, so that a chunk written wakes only threads that wait
  // for room, and the end of a write only producers waiting for their turn:
  // waking every thread at every step cost more than the steps. The calling
  // thread alone waits on all_written_.
  std::condition_variable all_written_, room_free_, turn_;
  // Set once every chunk is written or the work stopped, for the calling
  // thread to poll before it sleeps.
  std::atomic<bool> done_{false};
  // Counts the chunks written, the ends of writing and the stop, for
  // threads that wait for room or for their turn to poll before they sleep.
  std::atomic<std::size_t> writes_{0};
  std::size_t waiting_threads_ = 0;
  std::vector<std::string> results_;
  std::vector<char> ready_;
  std::vector<std::string> spare_;  // written buffers, kept for their capacity
  std::size_t next_ = 0;            // the next chunk to hand out
  std::size_t written_ = 0;         // chunks written so far
  bool writing_ = false;            // a thread writes chunks to `out_`
  bool stop_ = false;
  std::exception_ptr error_;
  std::atomic<std::size_t> largest_{0};  // bytes of the largest chunk so far
};

}  // namespace

void ordered_chunks(std::size_t chunks, std::size_t threads, const chunk_producer& produce,
                    byte_sink& out, const tuning& tune) {
  ordered_chunks(chunks, threads, produce, nullptr, out, tune);
}

void ordered_chunks(std::size_t chunks, std::size_t threads, const chunk_producer& produce,
                    const chunk_deliverer& deliver, byte_sink& out, const tuning& tune) {
  if (threads <= 1 || chunks <= 1) {
    std::string buffer;
    for (std::size_t c = 0; c < chunks; ++c) make_chunk_here(c, produce, deliver, buffer, out);
    return;
  }
  chunk_writer writer(chunks, std::min(threads, chunks), produce, deliver, out, tune);
  writer.run();
}

}  // namespace natjoin
