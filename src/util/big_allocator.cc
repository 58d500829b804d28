// Mappings for large arrays (the largest on huge pages), and the few
// released ones kept for the next array of the same size.
#include "util/big_allocator.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/system.h"

namespace natjoin {

namespace {

constexpr std::size_t kThreshold = fixed_tuning::own_mapping_bytes;
// tuning::huge_pages_from and kept_block_bytes (see set_big_block_tuning).
std::atomic<std::size_t> huge_pages_from{tuning{}.huge_pages_from};
std::atomic<std::size_t> kept_bytes{tuning{}.kept_block_bytes};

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
    if (total_ + bytes > kept_bytes.load(std::memory_order_relaxed)) return false;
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

// A fresh, zeroed mapping of `block` bytes for an array of `bytes`.
void* map_block(std::size_t bytes, std::size_t block) {
  // Only the huge pages the array fills whole: its last, part-filled page
  // stays on small pages, of which just those it touches take memory.
  const bool huge = block >= huge_pages_from.load(std::memory_order_relaxed);
  void* p = reserve_memory(block, huge ? bytes & ~(kThreshold - 1) : 0);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* big_allocate(std::size_t bytes) {
  if (bytes < kThreshold) return ::operator new(bytes);
  const std::size_t block = block_bytes(bytes);
  if (void* kept = store().take(block)) return kept;
  return map_block(bytes, block);
}

void* big_allocate_zeroed(std::size_t bytes) {
  if (bytes < kThreshold) return std::memset(::operator new(bytes), 0, bytes);
  const std::size_t block = block_bytes(bytes);
  if (void* kept = store().take(block)) return std::memset(kept, 0, bytes);
  return map_block(bytes, block);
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

void set_big_block_tuning(const tuning& tune) {
  huge_pages_from.store(tune.huge_pages_from, std::memory_order_relaxed);
  kept_bytes.store(tune.kept_block_bytes, std::memory_order_relaxed);
}

void keep_released_blocks() {
  keep_blocks.store(true, std::memory_order_relaxed);
}

}  // namespace natjoin
