// An allocator for the join's large arrays: blocks of 2 MiB and more
// (fixed_tuning::own_mapping_bytes) come
// from their own mapping (the largest advised to use huge pages), which the
// threads that fill an array first-touch side by side. Smaller blocks come
// from operator new. A few released blocks are kept and handed out again for
// arrays of their size.
#ifndef NATJOIN_UTIL_BIG_ALLOCATOR_H_
#define NATJOIN_UTIL_BIG_ALLOCATOR_H_

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "util/tuning.h"

namespace natjoin {

// Returns `bytes` of memory, not zeroed (a reused block holds what its last
// user left), or throws std::bad_alloc.
void* big_allocate(std::size_t bytes);
// Releases a block from big_allocate with the same size.
void big_release(void* p, std::size_t bytes);
// From this call on, big_release leaves large blocks mapped, for a process
// that ends with its run: unmapping a block while the run's threads live
// makes the kernel interrupt every core they ran on, which on a virtual
// machine cost milliseconds at the end of a run; the process's end frees
// everything at once.
void keep_released_blocks();
// Sets from which size on blocks are advised to use huge pages and how many
// bytes of released blocks are kept (tuning::huge_pages_from and
// kept_block_bytes), for the rest of the process.
void set_big_block_tuning(const tuning& tune);

template <class T>
struct big_allocator {
  using value_type = T;
  big_allocator() = default;
  template <class U>
  big_allocator(const big_allocator<U>&) {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(big_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) { big_release(p, n * sizeof(T)); }
  // Elements made without a value are left as they are, not zeroed: an
  // array about to be filled on several threads is then first touched by
  // those threads, not by one loop here. Their callers set every one.
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const big_allocator<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const big_allocator<U>&) const {
    return false;
  }
};

// A vector whose storage comes from big_allocator. resize(n) leaves new
// elements of trivial types unset: the caller writes every one of them.
template <class T>
using big_vector = std::vector<T, big_allocator<T>>;

}  // namespace natjoin

#endif  // NATJOIN_UTIL_BIG_ALLOCATOR_H_
