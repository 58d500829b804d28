// Bulk reads into a huge-page buffer, and writes that report every failure.
#include "driver/file_io.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace natjoin {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Linux moves at most this much in one read or write call.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

byte_buffer::~byte_buffer() {
  if (data_ != nullptr) munmap(data_, capacity_);
}

void byte_buffer::reserve_more(std::size_t extra) {
  if (capacity_ - size_ >= extra) return;
  std::size_t wanted = size_ + extra;
  if (wanted < size_) throw std::bad_alloc();
  std::size_t capacity = round_up(wanted > 2 * capacity_ ? wanted : 2 * capacity_, kHugePage);
  void* p;
  if (data_ == nullptr) {
    p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    p = mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  }
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Fresh memory faults in 4 KiB pages at well under memory speed; huge
  // pages cut the faults 512-fold. Advice only: failure changes nothing.
  madvise(p, capacity, MADV_HUGEPAGE);
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
}

bool read_whole_file(int fd, const struct stat& info, byte_buffer& out) {
  // A regular file says its size; one byte more lets the read that meets the
  // end see it without a second buffer growth. Other files grow as they come.
  std::size_t expected = S_ISREG(info.st_mode) && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1
                                                                   : std::size_t{1} << 20;
  out.reserve_more(expected);
  while (true) {
    if (out.spare() == 0) out.reserve_more(out.size());
    std::size_t ask = out.spare() < kMaxTransfer ? out.spare() : kMaxTransfer;
    ssize_t got = read(fd, out.data() + out.size(), ask);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    out.grow_size(static_cast<std::size_t>(got));
  }
}

void fd_sink::write(const char* data, std::size_t size) {
  while (size > 0) {
    std::size_t ask = size < kMaxTransfer ? size : kMaxTransfer;
    ssize_t put = ::write(fd_, data, ask);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw write_failure{};
    }
    if (put == 0) throw write_failure{};
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

}  // namespace natjoin
