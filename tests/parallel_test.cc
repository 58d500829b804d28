// The join's threads: ranges on the kept pool of threads (nested and
// concurrent calls, a waiting caller taking nested parts, errors), the stable scatter on them, and
// chunks put out in order by whichever thread finishes the next one, also when one chunk's bytes
// are far more than its buffer or all the waiting chunks may hold, and stopped by a producer's
// error.
#include "util/parallel.h"

#include <gtest/gtest.h>

#include "platform/system.h"
#include "util/scatter.h"
#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Collects what it is given and counts it, for producers to watch.
class counting_sink final : public natjoin::byte_sink {
 public:
  void write(const char* data, std::size_t size) override {
    text.append(data, size);
    bytes.fetch_add(size);
  }
  std::string text;
  std::atomic<std::size_t> bytes{0};
};

// Holds every thread of the pool but `spare` of them (through another
// caller's parallel_ranges) for as long as it lives.
class pool_held {
 public:
  explicit pool_held(std::size_t spare = 0)
      : held_(threads_to_hold(spare)), holder_([this, spare] {
          // Without spares, more parts than threads: the pool's threads
          // then stay held however many there are.
          const std::size_t parts = spare == 0 ? 64 : static_cast<std::size_t>(held_);
          natjoin::parallel_ranges(64, parts, [this](std::size_t, std::size_t, std::size_t) {
            holding_.fetch_add(1);
            while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          });
        }) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (holding_.load() < held_ && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~pool_held() {
    release_.store(true);
    holder_.join();
  }

 private:
  // Has the pool start all of its threads, which it does only as calls
  // want them, so that the spare ones are there; returns how many to hold.
  static int threads_to_hold(std::size_t spare) {
    const std::size_t all = natjoin::worker_count();
    natjoin::parallel_ranges(all, all, [](std::size_t, std::size_t, std::size_t) {});
    return static_cast<int>(all - spare);
  }

  const int held_;  // threads held, the holder's own among them
  std::atomic<bool> release_{false};
  std::atomic<int> holding_{0};
  std::thread holder_;
};

#if defined(__linux__)
// The cores of `mask`, in increasing order.
std::vector<int> cores_of(const cpu_set_t& mask) {
  std::vector<int> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cores.push_back(cpu);
  }
  return cores;
}

// A process allowed fewer cores than the machine has (taskset, a container's
// cpuset) starts threads for those alone.
TEST(parallel, counts_the_cores_the_process_may_run_on) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  const std::vector<int> allowed = cores_of(before);
  EXPECT_EQ(natjoin::usable_cores(), allowed.size());
  for (std::size_t count = 1; count <= std::min<std::size_t>(allowed.size(), 2); ++count) {
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (std::size_t k = 0; k < count; ++k) CPU_SET(allowed[k], &fewer);
    ASSERT_EQ(sched_setaffinity(0, sizeof(fewer), &fewer), 0);
    EXPECT_EQ(natjoin::usable_cores(), count);
    EXPECT_EQ(natjoin::worker_count(), count);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
}

// A pool thread moves itself to the core after its caller's and keeps every
// core it may use, so that it is never held to that one. On a thread of its
// own, allowed two cores a and b: a's next core is b, b's is a.
TEST(parallel, a_spread_thread_moves_to_the_next_core_and_keeps_them_all) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  const std::vector<int> allowed = cores_of(before);
  if (allowed.size() < 2) GTEST_SKIP() << "one core";
  std::thread([&] {
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(allowed[0], &two);
    CPU_SET(allowed[1], &two);
    ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
    const std::size_t a = static_cast<std::size_t>(allowed[0]);
    const std::size_t b = static_cast<std::size_t>(allowed[1]);
    for (const auto& [base, k, expected] : {std::tuple{a, 1, b}, {b, 1, a}, {a, 2, a}}) {
      // The system may move the thread again at any moment after the call:
      // a few tries tell a wrong core from that.
      bool landed = false;
      for (int attempt = 0; attempt < 5 && !landed; ++attempt) {
        natjoin::spread_thread(base, static_cast<std::size_t>(k));
        landed = natjoin::current_core() == expected;
      }
      EXPECT_TRUE(landed) << "from core " << base << ", " << k << " on";
      cpu_set_t after;
      ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
      EXPECT_TRUE(CPU_EQUAL(&after, &two));
    }
    // Without a core to count from it does nothing.
    natjoin::spread_thread(natjoin::unknown_core, 1);
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &two));
  }).join();
}
#endif

TEST(parallel, ranges_cover_every_part_in_nested_and_concurrent_calls) {
  // Four callers at once, each of whose parts calls parallel_ranges again:
  // every part of every call must run once, and every call return.
  std::vector<std::atomic<int>> runs(4 * 8 * 8);
  for (std::atomic<int>& r : runs) r.store(0);
  std::vector<std::thread> callers;
  for (std::size_t caller = 0; caller < 4; ++caller) {
    callers.emplace_back([&, caller] {
      natjoin::parallel_ranges(80, 8, [&](std::size_t outer, std::size_t, std::size_t) {
        natjoin::parallel_ranges(8, 8, [&](std::size_t inner, std::size_t begin, std::size_t end) {
          EXPECT_EQ(end - begin, 1u);
          runs[(caller * 8 + outer) * 8 + inner].fetch_add(1);
        });
      });
    });
  }
  for (std::thread& t : callers) t.join();
  for (const std::atomic<int>& r : runs) EXPECT_EQ(r.load(), 1);
}

TEST(parallel, a_caller_waiting_for_its_parts_takes_parts_of_their_calls) {
  // With every pool thread but one held, a call's two parts go to the
  // calling thread and that one. The part on the pool thread calls
  // parallel_ranges again, with two parts that each wait for the other: the
  // second can only be taken by the calling thread, done with its own part
  // and waiting for the outer call.
  if (natjoin::worker_count() < 2) GTEST_SKIP() << "one core: the pool has no thread";
  const std::thread::id caller = std::this_thread::get_id();
  pool_held held(1);
  bool fanned_out = false;
  for (int round = 0; round < 100 && !fanned_out; ++round) {
    natjoin::parallel_ranges(2, 2, [&](std::size_t, std::size_t, std::size_t) {
      // The calling thread's part leaves the other part time to be taken;
      // when the calling thread takes both all the same, the round is of no
      // use.
      if (std::this_thread::get_id() == caller) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      fanned_out = true;
      std::atomic<int> inside{0};
      std::atomic<int> met{0};
      natjoin::parallel_ranges(2, 2, [&](std::size_t, std::size_t, std::size_t) {
        inside.fetch_add(1);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (inside.load() < 2 && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (inside.load() == 2) met.fetch_add(1);
      });
      EXPECT_EQ(met.load(), 2) << "the nested parts ran one after the other";
    });
  }
  EXPECT_TRUE(fanned_out) << "the calling thread took every part";
}

TEST(parallel, ranges_rethrow_a_part_error_after_all_parts_ran) {
  std::atomic<int> ran{0};
  EXPECT_THROW(natjoin::parallel_ranges(16, 16,
                                        [&](std::size_t part, std::size_t, std::size_t) {
                                          ran.fetch_add(1);
                                          if (part == 5) throw std::runtime_error("part 5");
                                        }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 16);
}

TEST(parallel, a_stable_scatter_keeps_input_order_within_each_part) {
  // Parts of uneven sizes, one of them empty, on more pieces than some
  // parts have items: every item lands once, in its part, in input order.
  const std::size_t n = 1000, parts = 7;
  auto part_of = [](std::size_t i) { return i % 5 == 0 ? 6 : (i * 7 % 13) % 5; };
  for (std::size_t pieces : {std::size_t{1}, std::size_t{3}, std::size_t{16}}) {
    std::vector<std::size_t> placed(n, n);
    const std::vector<std::uint32_t> start = natjoin::stable_scatter<std::uint32_t>(
        n, parts, pieces, part_of, [&](std::size_t i, std::uint32_t at) { placed[at] = i; });
    ASSERT_EQ(start.size(), parts + 1);
    EXPECT_EQ(start[0], 0u);
    EXPECT_EQ(start[parts], n);
    EXPECT_EQ(start[5], start[6]) << "part 5 holds no item";
    for (std::size_t p = 0; p < parts; ++p) {
      for (std::size_t at = start[p]; at < start[p + 1]; ++at) {
        ASSERT_LT(placed[at], n);
        EXPECT_EQ(part_of(placed[at]), p);
        if (at > start[p]) {
          EXPECT_LT(placed[at - 1], placed[at]) << pieces << " pieces";
        }
      }
    }
  }
}

TEST(parallel, a_task_beside_runs_once_and_finish_rethrows_what_it_threw) {
  // Beside the caller: the task runs while the caller waits for it to start
  // (on one core there is no pool thread to take it).
  if (natjoin::worker_count() >= 2) {
    std::atomic<bool> started{false};
    int runs = 0;
    natjoin::task_beside task([&] {
      started.store(true);
      ++runs;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!started.load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(started.load()) << "no pool thread took the task";
    task.finish();
    EXPECT_EQ(runs, 1);
  }
  // Every pool thread busy: finish() runs it on the calling thread.
  {
    pool_held held;
    std::thread::id ran_on;
    natjoin::task_beside task([&] { ran_on = std::this_thread::get_id(); });
    task.finish();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
  }
  natjoin::task_beside failing([] { throw std::runtime_error("beside"); });
  EXPECT_THROW(failing.finish(), std::runtime_error);
}

TEST(parallel, chunks_of_many_bytes_are_written_while_made_and_in_order) {
  // Chunk 0 writes more than a buffer may hold and then waits to see its
  // first bytes arrive: that happens only if they are passed on before the
  // chunk is done. The other chunks are large and small, and every byte
  // must come out in chunk order.
  constexpr std::size_t kChunks = 7;
  const std::size_t sizes[kChunks] = {6 << 20, 3, 9 << 20, 0, 5 << 20, 1, 4 << 20};
  counting_sink out;
  bool seen_early = false;
  natjoin::ordered_chunks(
      kChunks, 3,
      [&](std::size_t c, natjoin::byte_sink& sink) {
        const std::string piece(64 << 10, static_cast<char>('a' + c));
        std::size_t left = sizes[c];
        while (left > 0) {
          const std::size_t n = left < piece.size() ? left : piece.size();
          sink.write(piece.data(), n);
          left -= n;
        }
        if (c != 0) return;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (out.bytes.load() == 0 && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seen_early = out.bytes.load() > 0;
      },
      out);
  EXPECT_TRUE(seen_early) << "chunk 0's bytes were held until it was done";
  std::string expected;
  for (std::size_t c = 0; c < kChunks; ++c) expected.append(sizes[c], static_cast<char>('a' + c));
  EXPECT_EQ(out.text.size(), expected.size());
  EXPECT_TRUE(out.text == expected) << "chunks out of order or bytes lost";
}

TEST(parallel, a_chunk_that_no_longer_stands_is_made_again_in_its_place) {
  // Every third chunk's first making does not stand: it must be made again
  // and its second bytes written in its place. stands(c) must be asked only
  // once every chunk before c is written, and never of a chunk made again.
  // Held in blocks, and handed off from the first byte, where a chunk is
  // made again from its start when its bytes are about to go out.
  constexpr std::size_t kChunks = 40;
  struct case_ {
    const char* name;
    std::size_t hand_off_bytes;
  };
  for (const case_& k : {case_{"held in blocks", std::size_t{1} << 30}, case_{"handed off", 1}}) {
    natjoin::tuning tune;
    tune.hand_off_bytes = k.hand_off_bytes;
    tune.chunk_block_bytes = 16;
    counting_sink out;
    std::vector<std::atomic<int>> makings(kChunks), asked(kChunks);
    std::atomic<bool> asked_early{false};
    const auto produce = [&](std::size_t c, natjoin::byte_sink& sink) {
      const int making = makings[c].fetch_add(1) + 1;
      const std::string text = std::to_string(c) + (making == 1 ? " first" : " again") + "\n";
      // In pieces, so that a handed-off chunk goes out while it is made.
      for (char ch : text) sink.write(&ch, 1);
    };
    const auto stands = [&](std::size_t c) {
      asked[c].fetch_add(1);
      // The chunks before c are all out: as many lines as c.
      if (static_cast<std::size_t>(std::count(out.text.begin(), out.text.end(), '\n')) != c)
        asked_early.store(true);
      return c % 3 != 1 || makings[c].load() > 1;
    };
    natjoin::ordered_chunks(kChunks, 4, produce, out, tune, stands);
    std::string expected;
    for (std::size_t c = 0; c < kChunks; ++c)
      expected += std::to_string(c) + (c % 3 == 1 ? " again\n" : " first\n");
    EXPECT_EQ(out.text, expected) << k.name;
    EXPECT_FALSE(asked_early.load()) << k.name << ": asked before the chunks before were out";
    for (std::size_t c = 0; c < kChunks; ++c) {
      EXPECT_EQ(makings[c].load(), c % 3 == 1 ? 2 : 1) << k.name << ", chunk " << c;
      EXPECT_LE(asked[c].load(), 1) << k.name << ", chunk " << c;
    }
  }
}

TEST(parallel, waiting_chunks_hold_no_more_bytes_than_their_bound) {
  // Chunks far larger than the bound, on four threads: the bytes made and
  // not yet written must stay within the bound's blocks and a piece a
  // thread (one taken and waiting for a block), with a deliverer too,
  // where the chunk next to be written takes blocks past the bound: a
  // chunk there is held whole until it is delivered. Every byte must come
  // out in chunk order.
  constexpr std::size_t kChunks = 12, kPiece = 1 << 10, kThreads = 4;
  natjoin::tuning tune;
  tune.waiting_chunk_bytes = 32 << 10;
  tune.chunk_block_bytes = 4 << 10;
  tune.hand_off_bytes = std::size_t{1} << 30;  // the bound alone holds the bytes back
  const auto size_of = [](std::size_t c) { return (std::size_t{256} << 10) + c * 100; };
  struct held_case {
    const char* name;
    bool deliverer;
    std::size_t most_held;
  };
  const held_case cases[] = {
      {"straight out", false, tune.waiting_chunk_bytes + kThreads * kPiece},
      {"through a deliverer", true,
       tune.waiting_chunk_bytes + size_of(kChunks - 1) + kThreads * kPiece},
  };
  for (const held_case& hc : cases) {
    counting_sink out;
    std::atomic<std::size_t> made{0}, most_held{0};
    const auto produce = [&](std::size_t c, natjoin::byte_sink& sink) {
      const std::string piece(kPiece, static_cast<char>('a' + c));
      for (std::size_t left = size_of(c); left > 0;) {
        const std::size_t n = std::min(left, piece.size());
        const std::size_t held = made.fetch_add(n) + n - out.bytes.load();
        std::size_t seen = most_held.load();
        while (held > seen && !most_held.compare_exchange_weak(seen, held)) {
        }
        sink.write(piece.data(), n);
        left -= n;
      }
    };
    if (hc.deliverer) {
      natjoin::ordered_chunks(
          kChunks, kThreads, produce,
          [](std::size_t, const std::string& bytes, natjoin::byte_sink& sink) {
            sink.write(bytes.data(), bytes.size());
          },
          out, tune);
    } else {
      natjoin::ordered_chunks(kChunks, kThreads, produce, out, tune);
    }
    std::string expected;
    for (std::size_t c = 0; c < kChunks; ++c)
      expected.append(size_of(c), static_cast<char>('a' + c));
    EXPECT_TRUE(out.text == expected) << hc.name << ": chunks out of order or bytes lost";
    EXPECT_LE(most_held.load(), hc.most_held) << hc.name;
  }
}

TEST(parallel, the_writer_makes_later_chunks_while_the_next_is_made_elsewhere) {
  // With few threads the writing thread makes chunks too: while the next
  // chunk to write is made by a worker, it makes a later one, whose bytes
  // wait for their turn; past a few MiB they go out once every chunk before
  // is written. Every byte must come out in chunk order, and the writer must
  // have made chunks ahead of their turn.
  if (natjoin::worker_count() < 2) GTEST_SKIP() << "one core: the pool has no thread";
  constexpr std::size_t kChunks = 9;
  const std::thread::id writer = std::this_thread::get_id();
  int made_ahead = 0;
  for (int round = 0; round < 12; ++round) {
    std::vector<std::atomic<bool>> done(kChunks);
    std::atomic<int> ahead{0};
    const auto size_of = [](std::size_t c) {
      return c % 3 == 0 ? 100 + c : (std::size_t{5} << 20) + c;
    };
    counting_sink out;
    natjoin::ordered_chunks(
        kChunks, 2,
        [&](std::size_t c, natjoin::byte_sink& sink) {
          if (std::this_thread::get_id() == writer) {
            for (std::size_t k = 0; k < c; ++k) {
              if (!done[k].load()) {
                ahead.fetch_add(1);
                break;
              }
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          const std::string piece(64 << 10, static_cast<char>('a' + c));
          for (std::size_t left = size_of(c); left > 0;) {
            const std::size_t n = std::min(left, piece.size());
            sink.write(piece.data(), n);
            left -= n;
          }
          done[c].store(true);
        },
        out);
    std::string expected;
    for (std::size_t c = 0; c < kChunks; ++c)
      expected.append(size_of(c), static_cast<char>('a' + c));
    ASSERT_EQ(out.text.size(), expected.size()) << "round " << round;
    ASSERT_TRUE(out.text == expected) << "round " << round << ": chunks out of order";
    made_ahead += ahead.load();
  }
  EXPECT_GT(made_ahead, 0) << "the writer never made a chunk ahead of its turn";
}

TEST(parallel, a_chunk_finished_on_a_pool_thread_is_written_there) {
  // Chunks made on the calling thread are quick, those made on pool threads
  // slow: a slow chunk is then the next to be written when it is done, and
  // the pool thread that made it must write it (and the quick ones after
  // it) rather than leave it to the calling thread. Every byte must come out
  // in chunk order.
  if (natjoin::worker_count() < 2) GTEST_SKIP() << "one core: the pool has no thread";
  constexpr std::size_t kChunks = 24;
  const std::thread::id caller = std::this_thread::get_id();
  bool written_elsewhere = false;
  for (int round = 0; round < 8 && !written_elsewhere; ++round) {
    struct thread_sink final : natjoin::byte_sink {
      void write(const char* data, std::size_t size) override {
        text.append(data, size);
        if (std::this_thread::get_id() != caller) elsewhere = true;
      }
      std::thread::id caller;
      std::string text;
      bool elsewhere = false;
    } out;
    out.caller = caller;
    natjoin::ordered_chunks(
        kChunks, 2,
        [&](std::size_t c, natjoin::byte_sink& sink) {
          const bool here = std::this_thread::get_id() == caller;
          std::this_thread::sleep_for(std::chrono::milliseconds(here ? 1 : 10));
          const std::string text = std::to_string(c) + ";";
          sink.write(text.data(), text.size());
        },
        out);
    std::string expected;
    for (std::size_t c = 0; c < kChunks; ++c) expected += std::to_string(c) + ";";
    ASSERT_EQ(out.text, expected) << "round " << round;
    written_elsewhere = out.elsewhere;
  }
  EXPECT_TRUE(written_elsewhere) << "only the calling thread wrote chunks";
}

TEST(parallel, chunks_are_all_written_when_no_pool_thread_is_free) {
  // Another caller holds every thread of the pool until the chunks are
  // written: the writing thread must then make the chunks itself.
  counting_sink out;
  {
    pool_held held;
    natjoin::ordered_chunks(
        40, 8,
        [&](std::size_t c, natjoin::byte_sink& sink) {
          const std::string text = std::to_string(c) + ";";
          sink.write(text.data(), text.size());
        },
        out);
  }
  std::string expected;
  for (std::size_t c = 0; c < 40; ++c) expected += std::to_string(c) + ";";
  EXPECT_EQ(out.text, expected);
}

TEST(parallel, chunks_stop_at_a_producer_error_while_the_writer_waits) {
  // The writer waits for chunk 0, which is slow; chunk 1 fails meanwhile.
  // The error must reach the caller, with nothing after chunk 0 written and
  // no thread left waiting, both when chunk 0 ends before the writer sleeps
  // and long after.
  for (const int slow_ms : {0, 1, 30}) {
    counting_sink out;
    EXPECT_THROW(natjoin::ordered_chunks(
                     12, 4,
                     [&](std::size_t c, natjoin::byte_sink& sink) {
                       if (c == 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
                       if (c == 1) throw std::runtime_error("chunk 1");
                       const std::string text = std::to_string(c) + ";";
                       sink.write(text.data(), text.size());
                     },
                     out),
                 std::runtime_error)
        << "chunk 0 slow for " << slow_ms << " ms";
    EXPECT_TRUE(out.text.empty() || out.text == "0;") << out.text;
  }
}

}  // namespace
