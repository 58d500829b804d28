// A test buffer that ends right before an inaccessible page.
#ifndef NATJOIN_TESTS_SUPPORT_GUARDED_BUFFER_H_
#define NATJOIN_TESTS_SUPPORT_GUARDED_BUFFER_H_

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>

namespace natjoin_test {

// A buffer whose last byte sits right before an inaccessible page, so a read
// past the end of the data faults instead of passing unseen.
class guarded_buffer {
 public:
  guarded_buffer() {
#ifdef _WIN32
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    page_ = system.dwPageSize;
    span_ = 3 * page_;
    base_ = static_cast<char*>(
        VirtualAlloc(nullptr, span_ + page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    if (base_ != nullptr) VirtualProtect(base_ + span_, page_, PAGE_NOACCESS, &old);
#else
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    span_ = 3 * page_;
    base_ = static_cast<char*>(
        mmap(nullptr, span_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) base_ = nullptr;
    if (base_ != nullptr) mprotect(base_ + span_, page_, PROT_NONE);
#endif
  }
  ~guarded_buffer() {
#ifdef _WIN32
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
#else
    if (base_ != nullptr) munmap(base_, span_ + page_);
#endif
  }
  bool ok() const {
    return base_ != nullptr;
  }
  std::size_t max_size() const {
    return span_;
  }
  // Room for `size` bytes ending at the guard page.
  char* ending_at_guard(std::size_t size) {
    return base_ + span_ - size;
  }

 private:
  std::size_t page_ = 0;
  std::size_t span_ = 0;
  char* base_ = nullptr;
};

}  // namespace natjoin_test

#endif  // NATJOIN_TESTS_SUPPORT_GUARDED_BUFFER_H_
