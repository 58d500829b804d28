// Cores and memory on Windows.
#include <windows.h>

#include <bitset>
#include <cstring>
#include <thread>

#include "platform/system.h"

namespace natjoin {

std::size_t usable_cores() {
  // The process's affinity mask (a job's or `start /affinity`'s) names the
  // cores of its processor group that it may run on.
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) != 0) {
    const std::size_t count = std::bitset<sizeof(DWORD_PTR) * 8>(process_mask).count();
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

void* reserve_memory(std::size_t bytes, std::size_t huge_page_bytes) {
  // Large pages need the "Lock pages in memory" privilege, which accounts
  // seldom hold, and must be committed whole up front: plain pages only.
  (void)huge_page_bytes;
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void release_memory(void* p, std::size_t bytes) {
  (void)bytes;
  VirtualFree(p, 0, MEM_RELEASE);
}

void* grow_memory(void* p, std::size_t old_bytes, std::size_t new_bytes, bool huge_pages) {
  // Windows cannot move pages to a new address, so the bytes are copied.
  (void)huge_pages;
  void* grown = reserve_memory(new_bytes, 0);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, p, old_bytes);
  release_memory(p, old_bytes);
  return grown;
}

}  // namespace natjoin
