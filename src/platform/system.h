// What the join asks of the machine: its usable cores and large blocks of
// memory straight from the operating system.
#ifndef NATJOIN_PLATFORM_SYSTEM_H_
#define NATJOIN_PLATFORM_SYSTEM_H_

#include <cstddef>

namespace natjoin {

// The number of cores this process may run on (at least 1): those its CPU
// affinity allows (taskset, a container's cpuset, a Windows job's mask),
// where the system tells, else all of the machine's.
std::size_t usable_cores();

// What current_core() gives where the system does not tell.
constexpr std::size_t unknown_core = ~std::size_t{0};
// The core the calling thread runs on at this moment, or unknown_core.
std::size_t current_core();
// Moves the calling thread onto the core `k` places after `base` (a value
// of current_core()) among those the process may use, and leaves it free to
// move on from there. Threads started together may otherwise share one core
// for tens of milliseconds before the system spreads them. With `base`
// unknown_core, or where the system cannot, it does nothing (on Windows it
// only names the core the thread should prefer).
void spread_thread(std::size_t base, std::size_t k);

// `bytes` of zero-filled memory of its own, or nullptr when the system has
// none. The system is asked to back its first `huge_page_bytes` (none with
// 0) with large pages where it can (advice only). Released by
// release_memory with the same size.
void* reserve_memory(std::size_t bytes, std::size_t huge_page_bytes);
void release_memory(void* p, std::size_t bytes);
// Grows a block from reserve_memory to `new_bytes`, keeping its bytes; it may
// move. nullptr when it cannot (the old block is then still valid).
void* grow_memory(void* p, std::size_t old_bytes, std::size_t new_bytes, bool huge_pages);

}  // namespace natjoin

#endif  // NATJOIN_PLATFORM_SYSTEM_H_
