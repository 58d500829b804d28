// Bulk reads into a huge-page buffer, and writes that report every failure.
#include "driver/file_io.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace natjoin {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Linux moves at most this much in one read or write call.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

std::size_t round_up(std::size_t n, std::size_t to) {
  return (n + to - 1) / to * to;
}

// Touches every page of [p, p + n) from several threads. The first touch of
// a page costs a fault and the zeroing of the page, and on this kind of
// machine that runs far below memory speed on one core; spread over cores it
// is done before the read copies into the pages.
void prefault(char* p, std::size_t n) {
  constexpr std::size_t kWorthThreads = std::size_t{8} << 20;
  const unsigned hardware = std::thread::hardware_concurrency();
  const std::size_t threads = std::min<std::size_t>(hardware == 0 ? 1 : hardware, 8);
  if (n < kWorthThreads || threads < 2) return;
  std::vector<std::thread> pool;
  const std::size_t pages = n / kHugePage;
  try {
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back([=] {
        for (std::size_t page = t; page < pages; page += threads) {
          volatile char* at = p + page * kHugePage;
          // Where no huge page could be had, every 4 KiB page needs its touch.
          for (std::size_t off = 0; off < kHugePage; off += 4096) at[off] = 0;
        }
      });
    }
  } catch (const std::system_error&) {
    // No thread to spare: the read faults the pages in itself.
  }
  for (std::thread& th : pool) th.join();
}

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
  const std::size_t old_capacity = data_ == nullptr ? 0 : capacity_;
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
  prefault(data_ + old_capacity, capacity_ - old_capacity);
}

bool read_whole_file(int fd, const struct stat& info, byte_buffer& out) {
  // A regular file says its size; one byte more lets the read that meets the
  // end see it without a second buffer growth. Other files grow as they come.
  std::size_t expected = S_ISREG(info.st_mode) && info.st_size > 0
                             ? static_cast<std::size_t>(info.st_size) + 1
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
