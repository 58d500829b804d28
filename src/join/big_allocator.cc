// Huge-page mappings for large arrays.
#include "join/big_allocator.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>

namespace natjoin {

namespace {
constexpr std::size_t kThreshold = std::size_t{2} << 20;
std::atomic<bool> keep_blocks{false};
}  // namespace

void* big_allocate(std::size_t bytes) {
  if (bytes < kThreshold) return ::operator new(bytes);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

// `bytes` must be the size given to big_allocate, as it alone picks the way back: 1 MiB goes to
// operator delete, 2 MiB or more to munmap.
void big_release(void* p, std::size_t bytes) {
  if (bytes < kThreshold) {
    ::operator delete(p);
    return;
  }
  // Only mappings stay, until the process ends; smaller blocks were freed above.
  if (keep_blocks.load(std::memory_order_relaxed)) return;
  munmap(p, bytes);
}

void keep_released_blocks() {
  // Relaxed suffices: the flag publishes no other data.
  keep_blocks.store(true, std::memory_order_relaxed);
}

}  // namespace natjoin
