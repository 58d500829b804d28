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
// Returns `bytes` of zeroed memory, or throws std::bad_alloc; release it with
// big_release. A fresh mapping is zero as the system hands it out, and its
// pages take memory only once written: reading a page never written costs
// none. A kept block, or one below fixed_tuning::own_mapping_bytes, is
// zeroed here.
void* big_allocate_zeroed(std::size_t bytes);
// Releases a block from big_allocate or big_allocate_zeroed with the same
// size.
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

// An array of a trivial type from big_allocate_zeroed: every element starts
// as all zero bytes, and elements only read, never written, take no memory
// in a fresh mapping. For arrays of which most elements keep their first
// value.
template <class T>
class zeroed_array {
 public:
  zeroed_array() = default;
  zeroed_array(zeroed_array&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  zeroed_array& operator=(zeroed_array&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  zeroed_array(const zeroed_array&) = delete;
  zeroed_array& operator=(const zeroed_array&) = delete;
  ~zeroed_array() { release(); }

  // Lets the elements go and makes `n` new ones, all zero.
  void assign_zeroed(std::size_t n) {
    release();
    if (n == 0) return;
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(big_allocate_zeroed(n * sizeof(T)));
    size_ = n;
  }
  // Lets the elements go.
  void clear() { release(); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  void release() noexcept {
    if (data_ != nullptr) big_release(data_, size_ * sizeof(T));
    data_ = nullptr;
    size_ = 0;
  }
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace natjoin

#endif  // NATJOIN_UTIL_BIG_ALLOCATOR_H_
