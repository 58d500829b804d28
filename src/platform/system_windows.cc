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

std::size_t current_core() {
  return static_cast<std::size_t>(GetCurrentProcessorNumber());
}

void spread_thread(std::size_t base, std::size_t k) {
  if (base == unknown_core) return;
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) == 0) return;
  constexpr std::size_t bits = sizeof(DWORD_PTR) * 8;
  const std::size_t count = std::bitset<bits>(process_mask).count();
  if (count <= 1) return;
  // The k-th allowed core after `base`, counted round the mask. Windows
  // spreads a process's threads well by itself, so this stays a hint: the
  // ideal processor, which the scheduler prefers but need not keep to.
  std::size_t core = base % bits;
  for (std::size_t step = k % count + (k % count == 0 ? count : 0); step > 0;) {
    core = (core + 1) % bits;
    if ((process_mask >> core) & 1) --step;
  }
  SetThreadIdealProcessor(GetCurrentThread(), static_cast<DWORD>(core));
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
