// An allocator whose blocks fill whole cache lines of their own, for the
// small arrays that one thread writes at every row while other threads read
// the join's tables: a block of a few words from operator new may share its
// cache line with such a table, and each write then takes the line away
// from the threads that read it.
#ifndef NATJOIN_UTIL_LINE_ALLOCATOR_H_
#define NATJOIN_UTIL_LINE_ALLOCATOR_H_

#include <cstddef>
#include <new>
#include <vector>

#include "util/tuning.h"

namespace natjoin {

template <class T>
struct line_allocator {
  using value_type = T;
  static_assert(alignof(T) <= fixed_tuning::cache_line_bytes, "elements fit a line's alignment");
  line_allocator() = default;
  template <class U>
  line_allocator(const line_allocator<U>&) {}
  // At least one line, starting at a line's start and ending at one's end.
  static std::size_t bytes_for(std::size_t n) {
    constexpr std::size_t line = fixed_tuning::cache_line_bytes;
    if (n > (static_cast<std::size_t>(-1) - line) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    return bytes == 0 ? line : (bytes + line - 1) / line * line;
  }
  T* allocate(std::size_t n) {
    return static_cast<T*>(
        ::operator new (bytes_for(n), std::align_val_t{fixed_tuning::cache_line_bytes}));
  }
  void deallocate(T* p, std::size_t) {
    ::operator delete (p, std::align_val_t{fixed_tuning::cache_line_bytes});
  }
  template <class U>
  bool operator==(const line_allocator<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const line_allocator<U>&) const {
    return false;
  }
};

// A vector whose storage shares no cache line with other data.
template <class T>
using line_vector = std::vector<T, line_allocator<T>>;

}  // namespace natjoin

#endif  // NATJOIN_UTIL_LINE_ALLOCATOR_H_
