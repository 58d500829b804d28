// Worker threads for the join: plain ranges, and chunks whose outputs are
// written in order by the calling thread.
#include "join/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace natjoin {

std::size_t worker_count() {
  const unsigned hardware = std::thread::hardware_concurrency();
  // Past a handful of threads the join waits on memory, not on work.
  return std::clamp<std::size_t>(hardware == 0 ? 1 : hardware, 1, 16);
}

void parallel_ranges(std::size_t n, std::size_t parts,
                     const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
  if (parts <= 1) {
    body(0, 0, n);
    return;
  }
  // Parts are handed out one at a time, so that a thread slowed by other
  // work on the machine takes fewer of them instead of holding up the rest.
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> errors(parts);
  auto work = [&] {
    for (std::size_t p = next++; p < parts; p = next++) {
      try {
        body(p, n * p / parts, n * (p + 1) / parts);
      } catch (...) {
        errors[p] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  const std::size_t threads = std::min(parts, worker_count());
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had (a process or memory limit)
    }
  }
  work();
  for (std::thread& th : pool) th.join();
  for (std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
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

}  // namespace

void ordered_chunks(std::size_t chunks, std::size_t threads,
                    const std::function<void(std::size_t, byte_sink&)>& produce, byte_sink& out) {
  ordered_chunks(chunks, threads, produce, nullptr, out);
}

void ordered_chunks(std::size_t chunks, std::size_t threads,
                    const std::function<void(std::size_t, byte_sink&)>& produce,
                    const std::function<void(std::size_t, const std::string&, byte_sink&)>& deliver,
                    byte_sink& out) {
  threads = std::max<std::size_t>(1, std::min(threads, chunks));
  // Without deliver, a chunk made on the calling thread goes straight out.
  auto one_by_one = [&] {
    std::string buffer;
    for (std::size_t c = 0; c < chunks; ++c) {
      if (!deliver) {
        produce(c, out);
        continue;
      }
      buffer.clear();
      buffer_sink sink(buffer);
      produce(c, sink);
      deliver(c, buffer, out);
    }
  };
  if (threads <= 1) {
    one_by_one();
    return;
  }
  const std::size_t window = threads * 3;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> results(chunks);
  std::vector<char> ready(chunks, 0);
  std::vector<std::string> spare;  // written buffers, kept for their capacity
  std::size_t next = 0;            // the next chunk to hand out
  std::size_t written = 0;         // chunks written so far
  bool stop = false;
  std::exception_ptr error;
  std::atomic<std::size_t> largest{0};  // bytes of the largest chunk so far

  auto worker = [&] {
    while (true) {
      std::size_t c;
      std::string buffer;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stop || next >= chunks || next < written + window; });
        if (stop || next >= chunks) return;
        c = next++;
        if (!spare.empty()) {
          buffer = std::move(spare.back());
          spare.pop_back();
        }
      }
      try {
        buffer.clear();
        // Chunks tend to be alike in size: room for the largest seen so far
        // saves growing a fresh buffer step by step, a copy at every step.
        buffer.reserve(largest.load(std::memory_order_relaxed));
        buffer_sink sink(buffer);
        produce(c, sink);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error) error = std::current_exception();
        stop = true;
        changed.notify_all();
        return;
      }
      std::size_t seen = largest.load(std::memory_order_relaxed);
      while (buffer.size() > seen &&
             !largest.compare_exchange_weak(seen, buffer.size(), std::memory_order_relaxed)) {
      }
      std::lock_guard<std::mutex> lock(mutex);
      results[c] = std::move(buffer);
      ready[c] = 1;
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // no more threads to be had (a process or memory limit)
    }
  }
  if (pool.empty()) {
    one_by_one();
    return;
  }
  try {
    while (written < chunks) {
      std::string buffer;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stop || ready[written]; });
        if (stop) break;
        buffer = std::move(results[written]);
      }
      if (deliver) {
        deliver(written, buffer, out);
      } else {
        out.write(buffer.data(), buffer.size());
      }
      std::lock_guard<std::mutex> lock(mutex);
      spare.push_back(std::move(buffer));
      ++written;
      changed.notify_all();
    }
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!error) error = std::current_exception();
    stop = true;
    changed.notify_all();
  }
  for (std::thread& th : pool) th.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace natjoin
