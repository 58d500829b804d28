// Cores and memory on POSIX systems.
#include <sys/mman.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/system.h"

namespace natjoin {

std::size_t usable_cores() {
#if defined(__linux__)
  // The standard library counts the machine's cores, not those the process
  // is allowed: more threads than those would take turns on them, and
  // every wait for a thread that is not running costs a time slice.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<std::size_t>(count);
  }
#endif
  // Machines of more than 1,024 cores do not fit the set; all cores then.
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

void* reserve_memory(std::size_t bytes, std::size_t huge_page_bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#if defined(MADV_HUGEPAGE)
  if (huge_page_bytes > 0) madvise(p, std::min(bytes, huge_page_bytes), MADV_HUGEPAGE);
#else
  (void)huge_page_bytes;
#endif
  return p;
}

void release_memory(void* p, std::size_t bytes) {
  munmap(p, bytes);
}

void* grow_memory(void* p, std::size_t old_bytes, std::size_t new_bytes, bool huge_pages) {
#if defined(__linux__)
  void* grown = mremap(p, old_bytes, new_bytes, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) return nullptr;
#if defined(MADV_HUGEPAGE)
  if (huge_pages) madvise(grown, new_bytes, MADV_HUGEPAGE);
#endif
  return grown;
#else
  void* grown = reserve_memory(new_bytes, huge_pages ? new_bytes : 0);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, p, old_bytes);
  release_memory(p, old_bytes);
  return grown;
#endif
}

}  // namespace natjoin
