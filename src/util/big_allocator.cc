// Mappings for large arrays (the largest on huge pages), and the few
// released ones kept for the next array of the same size.
#include "util/big_allocator.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/system.h"

namespace natjoin {

namespace {

constexpr std::size_t kThreshold = std::size_t{2} << 20;
// Blocks from this size on are advised to use huge pages. A huge page is
// zeroed at its first touch by the one thread that touches it, while the
// others that fill the array wait; 4 KiB pages are zeroed by all of them at
// once. Right after another program let go of gigabytes, the key join of a
// million rows, whose arrays are all smaller, took 160 ms on huge pages
// and 114 ms without (ragged: 249 and 203 ms). Arrays of 32 MiB and more
// have a huge page for every thread, and their random lookups gain from the
// fewer misses of the address cache: the key join of 10 million rows ran
// slower next to other programs with those on 4 KiB pages too.
constexpr std::size_t kHugePagesFrom = std::size_t{32} << 20;
// Released blocks kept for reuse, at most this many bytes in all. A join
// builds its tables and their temporaries relation after relation, often of
// one size: a kept block is memory already faulted in, where a fresh one
// costs a zeroing on first touch, and no unmapping either, which interrupts
// every core the run's threads use (milliseconds a run on a virtual
// machine). The bound keeps what a run holds beyond its needs small.
constexpr std::size_t kKeptBytes = std::size_t{32} << 20;

std::atomic<bool> keep_blocks{false};

struct kept_block {
  void* start;
  std::size_t bytes;
};

class kept_blocks {
 public:
  // A kept block of exactly `bytes`, taken out of the store, or nullptr.
  void* take(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      if (blocks_[i].bytes != bytes) continue;
      void* start = blocks_[i].start;
      blocks_[i] = blocks_.back();
      blocks_.pop_back();
      total_ -= bytes;
      return start;
    }
    return nullptr;
  }
  // Keeps the block if it fits under the bound; false when it does not.
  bool keep(void* start, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (total_ + bytes > kKeptBytes) return false;
    blocks_.push_back(kept_block{start, bytes});
    total_ += bytes;
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<kept_block> blocks_;
  std::size_t total_ = 0;
};

kept_blocks& store() {
  // Never destroyed: arrays may be released during the process's exit.
  static kept_blocks* blocks = new kept_blocks();
  return *blocks;
}

// Blocks are mapped in whole huge pages, so that arrays of nearly the same
// size share one size of block.
std::size_t block_bytes(std::size_t bytes) {
  return (bytes + kThreshold - 1) & ~(kThreshold - 1);
}

}  // namespace

void* big_allocate(std::size_t bytes) {
  if (bytes < kThreshold) return ::operator new(bytes);
  const std::size_t block = block_bytes(bytes);
  if (void* kept = store().take(block)) return kept;
  void* p = reserve_memory(block, block >= kHugePagesFrom);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void big_release(void* p, std::size_t bytes) {
  if (bytes < kThreshold) {
    ::operator delete(p);
    return;
  }
  if (keep_blocks.load(std::memory_order_relaxed)) return;
  const std::size_t block = block_bytes(bytes);
  if (!store().keep(p, block)) release_memory(p, block);
}

void keep_released_blocks() {
  keep_blocks.store(true, std::memory_order_relaxed);
}

}  // namespace natjoin
