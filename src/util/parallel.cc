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

// One ordered_chunks call with workers: chunks made on the pool's threads
// and written in chunk order by the calling thread, the writer.
//
// The hand-offs, all under `mutex_`:
// - A worker takes chunk `next_` while fewer than `window_` chunks wait
//   unwritten, makes it into a buffer of its own (a spare one when there is
//   one) and leaves it in `results_`, waking the writer when it is the chunk
//   to write next (`written_`).
// - A chunk's bytes can be far more than its rows suggest (a product puts
//   all of its rows behind each row of relation 1). Without a deliverer, a
//   worker whose buffer passes tune.hand_off_bytes waits until its chunk is the
//   next to be written, hands the bytes over through `handed_` and goes on,
//   so that memory follows that size and not a chunk's output.
// - The writer writes the next chunk once it is ready, or bytes handed
//   over, or makes the next chunk itself when no worker has taken it (the
//   pool's threads may all be busy). With few workers it makes a later
//   chunk rather than wait (see step).
// - The first exception stops the work: every thread is woken, a waiting
//   producer gets work_stopped, and run() rethrows it.
class chunk_writer {
 public:
  chunk_writer(std::size_t chunks, std::size_t workers, const chunk_producer& produce,
               const chunk_deliverer& deliver, byte_sink& out, const tuning& tune)
      : chunks_(chunks),
        workers_(workers),
        window_(workers * std::max<std::size_t>(1, tune.chunks_waiting_per_worker)),
        hand_off_bytes_(std::max<std::size_t>(1, tune.hand_off_bytes)),
        writer_makes_ahead_up_to_(tune.writer_makes_ahead_up_to),
        poll_waiter_(tune.poll_waiter_microseconds),
        produce_(produce),
        deliver_(deliver),
        out_(out),
        results_(chunks),
        ready_(chunks, 0) {}

  // Makes and writes every chunk, the pool's threads helping; rethrows the
  // first exception a producer or `out` threw.
  void run() {
    // The workers are the kept pool's threads. Starting a thread each, and
    // letting its stack go at the end, took a millisecond or more of a run of
    // tens. The pool may have fewer threads free, or none; so a chunk that
    // is next to be written and that no worker has taken is made here.
    const std::function<void(std::size_t)> work = [this](std::size_t) { work_on_chunks(); };
    worker_pool::job crew(&work, workers_);
    worker_pool::instance().start(crew);
    try {
      while (written_ < chunks_) {
        if (!step(true)) break;
      }
    } catch (...) {
      stop_with(std::current_exception());
    }
    worker_pool::instance().withdraw(crew);
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // Chunk c's buffer on a worker: past hand_off_bytes_ its bytes go to the
  // writer through hand_off().
  class handing_sink final : public byte_sink {
   public:
    handing_sink(chunk_writer& writer, std::string& text, std::size_t c)
        : writer_(writer), text_(text), c_(c) {}
    void write(const char* data, std::size_t size) override {
      text_.append(data, size);
      if (text_.size() >= writer_.hand_off_bytes_) writer_.hand_off(c_, text_);
    }

   private:
    chunk_writer& writer_;
    std::string& text_;
    std::size_t c_;
  };

  // A chunk the writer makes ahead of its turn, while the one to write next
  // is still being made elsewhere: its bytes wait in `buffer`, and once they
  // pass hand_off_bytes_ the writer first writes every chunk before it, then
  // these bytes and the rest of the chunk straight out. Without a deliverer
  // only; with one a chunk is always made whole.
  class ahead_sink final : public byte_sink {
   public:
    ahead_sink(chunk_writer& writer, std::string& buffer, std::size_t c)
        : writer_(writer), buffer_(buffer), c_(c) {}
    void write(const char* data, std::size_t size) override {
      if (direct_) {
        writer_.out_.write(data, size);
        return;
      }
      buffer_.append(data, size);
      if (buffer_.size() < writer_.hand_off_bytes_) return;
      writer_.write_before(c_);
      writer_.out_.write(buffer_.data(), buffer_.size());
      buffer_.clear();
      direct_ = true;
    }
    // Whether the chunk's bytes went out already (it is written).
    bool direct() const { return direct_; }

   private:
    chunk_writer& writer_;
    std::string& buffer_;
    std::size_t c_;
    bool direct_ = false;
  };

  // Wakes the writer, counting the wake-up so that it can poll for one
  // before it sleeps. Called under `mutex_`.
  void signal_writer() {
    writer_signals_.fetch_add(1, std::memory_order_relaxed);
    chunk_ready_.notify_one();
  }

  // Stops the work with `error` (the first one is kept) and wakes everyone.
  void stop_with(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = error;
    stop_ = true;
    signal_writer();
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

  // Called by chunk c's producer on a worker: waits until c is the next to
  // be written, passes `text` to the writer and returns it empty.
  void hand_off(std::size_t c, std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    turn_.wait(lock, [&] { return stop_ || (written_ == c && !handed_ready_); });
    if (stop_) throw work_stopped{};
    handed_.swap(text);
    handed_ready_ = true;
    signal_writer();
    turn_.wait(lock, [&] { return stop_ || !handed_ready_; });
    if (stop_) throw work_stopped{};
    handed_.swap(text);
    text.clear();
  }

  // A worker's loop: takes chunks and makes them until none is left.
  void work_on_chunks() {
    while (true) {
      std::size_t c;
      std::string buffer;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_workers_;
        room_free_.wait(lock,
                        [&] { return stop_ || next_ >= chunks_ || next_ < written_ + window_; });
        --waiting_workers_;
        if (stop_ || next_ >= chunks_) return;
        c = next_++;
        buffer = take_spare();
      }
      try {
        buffer.clear();
        // Chunks tend to be alike in size: room for the largest seen so far
        // saves growing a fresh buffer step by step, a copy at every step.
        buffer.reserve(std::min(largest_.load(std::memory_order_relaxed), hand_off_bytes_));
        if (deliver_) {
          buffer_sink sink(buffer);
          produce_(c, sink);
        } else {
          handing_sink sink(*this, buffer, c);
          produce_(c, sink);
        }
      } catch (...) {
        stop_with(std::current_exception());
        return;
      }
      std::size_t seen = largest_.load(std::memory_order_relaxed);
      while (buffer.size() > seen &&
             !largest_.compare_exchange_weak(seen, buffer.size(), std::memory_order_relaxed)) {
      }
      std::lock_guard<std::mutex> lock(mutex_);
      results_[c] = std::move(buffer);
      ready_[c] = 1;
      if (c == written_) signal_writer();
    }
  }

  // One step of the writer: it writes the next chunk, or bytes its producer
  // handed off, or makes the next chunk when no worker has taken it. With
  // `may_make_ahead`, rather than wait for the next chunk it makes a later
  // one itself, so that with few cores the writer's core makes chunks too.
  // Returns false once the work stopped.
  bool step(bool may_make_ahead) {
    std::string buffer;
    bool made_here = false;
    std::size_t ahead = chunks_;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto can_go = [&] {
        return stop_ || ready_[written_] || handed_ready_ || next_ == written_;
      };
      const auto can_make_ahead = [&] {
        return may_make_ahead && workers_ <= writer_makes_ahead_up_to_ && next_ < chunks_ &&
               next_ < written_ + window_;
      };
      if (!can_go() && can_make_ahead()) {
        ahead = next_++;
        buffer = take_spare();
      } else if (!can_go()) {
        const std::size_t seen = writer_signals_.load(std::memory_order_relaxed);
        lock.unlock();
        poll_until([&] { return writer_signals_.load(std::memory_order_relaxed) != seen; },
                   poll_waiter_);
        lock.lock();
        chunk_ready_.wait(lock, can_go);
      }
      if (stop_) return false;
      if (ahead < chunks_) {
        // Made below, out of the lock.
      } else if (!ready_[written_] && !handed_ready_) {
        // No worker has taken the chunk to write next: it is made here.
        ++next_;
        made_here = true;
      } else if (!ready_[written_]) {
        // Bytes handed off by the chunk being made: out they go, and its
        // producer goes on.
        buffer.swap(handed_);
        lock.unlock();
        out_.write(buffer.data(), buffer.size());
        lock.lock();
        handed_.swap(buffer);
        handed_ready_ = false;
        turn_.notify_all();
        return true;
      } else {
        buffer = std::move(results_[written_]);
      }
    }
    if (ahead < chunks_) {
      buffer.clear();
      bool direct = false;
      if (deliver_) {
        buffer_sink sink(buffer);
        produce_(ahead, sink);
      } else {
        ahead_sink sink(*this, buffer, ahead);
        produce_(ahead, sink);
        direct = sink.direct();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (!direct) {
        results_[ahead] = std::move(buffer);
        ready_[ahead] = 1;
        return true;
      }
      // All of it went out: it was the next to be written.
    } else if (made_here) {
      make_chunk_here(written_, produce_, deliver_, buffer, out_);
    } else if (deliver_) {
      deliver_(written_, buffer, out_);
    } else {
      out_.write(buffer.data(), buffer.size());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.push_back(std::move(buffer));
    ++written_;
    if (waiting_workers_ > 0) room_free_.notify_all();
    turn_.notify_all();
    return true;
  }

  // Writes every chunk before c. Every chunk before c is taken, so the
  // writer reaches c without making one.
  void write_before(std::size_t c) {
    while (written_ < c) {
      if (!step(false)) throw work_stopped{};
    }
  }

  const std::size_t chunks_, workers_, window_;
  const std::size_t hand_off_bytes_, writer_makes_ahead_up_to_;  // see tuning
  const std::chrono::microseconds poll_waiter_;
  const chunk_producer& produce_;
  const chunk_deliverer& deliver_;
  byte_sink& out_;

  std::mutex mutex_;
  // Two conditions, so that a chunk made wakes only the writer when it is the
  // one it waits for, and a chunk written wakes only workers that wait for
  // room: waking every thread at every step cost more than the steps. The
  // writer is the only thread that waits on chunk_ready_; `turn_` is for
  // producers handing bytes off.
  std::condition_variable chunk_ready_, room_free_, turn_;
  std::atomic<std::size_t> writer_signals_{0};
  std::size_t waiting_workers_ = 0;
  std::vector<std::string> results_;
  std::vector<char> ready_;
  std::vector<std::string> spare_;  // written buffers, kept for their capacity
  std::size_t next_ = 0;            // the next chunk to hand out
  std::size_t written_ = 0;         // chunks written so far
  bool stop_ = false;
  std::exception_ptr error_;
  std::atomic<std::size_t> largest_{0};  // bytes of the largest chunk so far
  std::string handed_;                   // bytes handed off by the chunk being written
  bool handed_ready_ = false;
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
  // The calling thread writes and takes one of the threads: with a worker
  // on every core, the output, which the whole run waits on, would lose its
  // core to them.
  chunk_writer writer(chunks, std::min(threads - 1, chunks), produce, deliver, out, tune);
  writer.run();
}

}  // namespace natjoin
