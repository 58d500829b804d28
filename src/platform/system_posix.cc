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

#if defined(__linux__)
namespace {

// Sets `allowed` to the cores the calling thread may run on; false where
// the system does not tell.
bool allowed_cores(cpu_set_t& allowed) {
  CPU_ZERO(&allowed);
  return sched_getaffinity(0, sizeof(allowed), &allowed) == 0;
}

}  // namespace
#endif

std::size_t usable_cores() {
#if defined(__linux__)
  // The standard library counts the machine's cores, not those the process
  // is allowed: more threads than those would take turns on them, and
  // every wait for a thread that is not running costs a time slice.
  cpu_set_t allowed;
  if (allowed_cores(allowed)) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<std::size_t>(count);
  }
#endif
  // Machines of more than 1,024 cores do not fit the set; all cores then.
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

std::size_t current_core() {
#if defined(__linux__)
  const int core = sched_getcpu();
  if (core >= 0) return static_cast<std::size_t>(core);
#endif
  return unknown_core;
}

void spread_thread(std::size_t base, std::size_t k) {
#if defined(__linux__)
  if (base == unknown_core) return;
  cpu_set_t allowed;
  if (!allowed_cores(allowed)) return;
  const int count = CPU_COUNT(&allowed);
  if (count <= 1) return;
  // The allowed cores in order, from the one after `base`.
  std::size_t first = 0;
  int cores[CPU_SETSIZE];
  int n = 0;
  for (int c = 0; c < CPU_SETSIZE && n < count; ++c) {
    if (!CPU_ISSET(c, &allowed)) continue;
    if (static_cast<std::size_t>(c) <= base) first = static_cast<std::size_t>(n) + 1;
    cores[n++] = c;
  }
  const std::size_t size = static_cast<std::size_t>(n);
  const int target = cores[(first + k % size + size - 1) % size];
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(target, &one);
  // Bound to one core, the thread is moved there before the call returns;
  // given all of them back, it stays until the system has reason to move it.
  if (sched_setaffinity(0, sizeof(one), &one) == 0) sched_setaffinity(0, sizeof(allowed), &allowed);
#else
  (void)base;
  (void)k;
#endif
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
