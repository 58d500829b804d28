// Cores and memory on Windows.
#include <windows.h>

#include <bitset>
#include <cstring>
#include <thread>

#include "platform/system.h"

namespace natjoin {

namespace {

constexpr std::size_t kMaskBits = sizeof(DWORD_PTR) * 8;

// The process's affinity mask (a job's or `start /affinity`'s): the cores of
// its processor group that it may run on, or 0 where Windows does not tell.
DWORD_PTR allowed_mask() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) == 0) return 0;
  return process_mask;
}

}  // namespace

std::size_t usable_cores() {
  const std::size_t count = std::bitset<kMaskBits>(allowed_mask()).count();
  if (count > 0) return count;
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

std::size_t current_core() {
  return static_cast<std::size_t>(GetCurrentProcessorNumber());
}

void spread_thread(std::size_t base, std::size_t k) {
  if (base == unknown_core) return;
  const DWORD_PTR process_mask = allowed_mask();
  const std::size_t count = std::bitset<kMaskBits>(process_mask).count();
  if (count <= 1) return;
  // The k-th allowed core after `base`, counted round the mask. Windows
  // spreads a process's threads well by itself, so this stays a hint: the
  // ideal processor, which the scheduler prefers but need not keep to.
  std::size_t core = base % kMaskBits;
  for (std::size_t step = k % count + (k % count == 0 ? count : 0); step > 0;) {
    core = (core + 1) % kMaskBits;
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
