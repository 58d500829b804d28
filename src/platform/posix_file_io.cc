// Bulk reads into a huge-page buffer, and large inputs mapped instead.
#include "platform/posix_file_io.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/system.h"
#include "util/parallel.h"

namespace natjoin {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Linux moves at most this much in one read or write call.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

std::size_t round_up(std::size_t n, std::size_t to) {
  return (n + to - 1) / to * to;
}

// Threads that fault in or read the input: one per usable core, at most
// fixed_tuning::most_reading_threads.
std::size_t reading_threads() {
  return std::min<std::size_t>(usable_cores(), fixed_tuning::most_reading_threads);
}

// Runs task(t) for every t in [0, count), on the threads that the join
// keeps for its own work: they are started here, for the input, once, and
// the join finds them waiting.
template <class Task>
void on_threads(std::size_t count, const Task& task) {
  parallel_ranges(count, count, [&](std::size_t t, std::size_t, std::size_t) { task(t); });
}

// Touches every page of [p, p + n) from several threads. The first touch of
// a page costs a fault and the zeroing of the page, and on this kind of
// machine that runs far below memory speed on one core; spread over cores it
// is done before the read copies into the pages.
void prefault(char* p, std::size_t n, std::size_t from) {
  const std::size_t threads = reading_threads();
  if (n < from || threads < 2) return;
  const std::size_t pages = n / kHugePage;
  on_threads(threads, [=](std::size_t t) {
    for (std::size_t page = t; page < pages; page += threads) {
      volatile char* at = p + page * kHugePage;
      // Where no huge page could be had, every 4 KiB page needs its touch.
      for (std::size_t off = 0; off < kHugePage; off += 4096) at[off] = 0;
    }
  });
}

}  // namespace

byte_buffer::~byte_buffer() {
  if (data_ != nullptr) release_memory(data_, capacity_);
}

void byte_buffer::reserve_more(std::size_t extra, std::size_t touch_from) {
  if (capacity_ - size_ >= extra) return;
  std::size_t wanted = size_ + extra;
  if (wanted < size_) throw std::bad_alloc();
  std::size_t capacity = round_up(wanted > 2 * capacity_ ? wanted : 2 * capacity_, kHugePage);
  // Fresh memory faults in 4 KiB pages at well under memory speed; huge
  // pages cut the faults 512-fold.
  void* p = data_ == nullptr ? reserve_memory(capacity, capacity)
                             : grow_memory(data_, capacity_, capacity, true);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t old_capacity = data_ == nullptr ? 0 : capacity_;
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
  prefault(data_ + old_capacity, capacity_ - old_capacity, touch_from);
}

namespace {

// Reads the first `size` bytes of a regular file into `to` in slices, one
// thread each, with pread: each thread faults in its own slice's fresh pages
// and copies into them, so neither the faults nor the copy run on one core.
// Returns 1 when all bytes came, 0 when the file turned out shorter than
// `size` (it changed meanwhile), -1 on a read error.
int read_in_slices(int fd, char* to, std::size_t size) {
  const std::size_t threads = reading_threads();
  // Slices of whole huge pages, so that no page is faulted by two threads.
  const std::size_t slice = round_up((size + threads - 1) / threads, kHugePage);
  std::vector<int> outcome(threads, 1);
  auto read_slice = [=, &outcome](std::size_t t) {
    std::size_t at = t * slice;
    const std::size_t end = std::min(size, at + slice);
    while (at < end) {
      const std::size_t ask = std::min(end - at, kMaxTransfer);
      const ssize_t got = pread(fd, to + at, ask, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        outcome[t] = got < 0 ? -1 : 0;
        return;
      }
      at += static_cast<std::size_t>(got);
    }
  };
  on_threads((size + slice - 1) / slice, read_slice);
  int result = 1;
  for (int o : outcome) result = std::min(result, o);
  return result;
}

// The mapping the SIGBUS handler may mend, and whether it had to.
std::atomic<char*> mapped_begin{nullptr};
std::atomic<char*> mapped_end{nullptr};
std::atomic<bool> mapped_shrank{false};
std::size_t page_bytes = 4096;

// A read past the end of a mapped file that shrank: the mapping from that
// page on is replaced by zero pages, so the read and all later ones go on,
// and the run is told by mapped_shrank. Any other bus error is not ours:
// the default action runs once the handler returns.
void on_bus_error(int, siginfo_t* info, void*) {
  char* at = static_cast<char*>(info->si_addr);
  char* begin = mapped_begin.load();
  char* end = mapped_end.load();
  if (begin != nullptr && at >= begin && at < end) {
    char* page = begin + static_cast<std::size_t>(at - begin) / page_bytes * page_bytes;
    void* p = mmap(page, static_cast<std::size_t>(end - page), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p != MAP_FAILED) {
      mapped_shrank.store(true);
      return;
    }
  }
  signal(SIGBUS, SIG_DFL);
}

// Takes the mapping [p, p + size) away from the handler, then unmaps it.
void unmap_guarded(char* p, std::size_t size) {
  mapped_begin.store(nullptr);
  mapped_end.store(nullptr);
  munmap(p, size);
}

}  // namespace

mapped_file::~mapped_file() {
  if (data_ != nullptr) unmap_guarded(data_, size_);
}

bool mapped_file::map(int fd, const struct stat& info, std::size_t mapping_from) {
  if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) < mapping_from) return false;
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return false;
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) page_bytes = static_cast<std::size_t>(page);
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, nullptr) != 0) {
    munmap(p, size);
    return false;
  }
  char* data = static_cast<char*>(p);
  mapped_shrank.store(false);
  mapped_begin.store(data);
  mapped_end.store(data + size);
  // The join reads the whole document right away, on many threads: its
  // pages are brought in and their page table entries made now, in slices
  // on several threads, rather than a fault at a time. This is also where
  // a file that cannot be read shows it, before the output is opened: then
  // the caller reads it instead, which reports the error as reading does.
  // Where the kernel lacks the advice, the pages fault in as they are read.
  // Each thread then looks for a carriage return in its slice, a pass over
  // all bytes that on one thread took milliseconds of every run.
  const std::size_t threads = reading_threads();
  const std::size_t slice = round_up((size + threads - 1) / threads, kHugePage);
  std::vector<int> failed(threads, 0);
  std::vector<std::size_t> first_cr(threads, size);
  auto populate = [=, &failed, &first_cr](std::size_t t) {
    const std::size_t at = t * slice;
    const std::size_t length = std::min(slice, size - at);
    if (madvise(data + at, length, MADV_POPULATE_READ) != 0 && errno != EINVAL) {
      failed[t] = 1;
      return;
    }
    if (const void* cr = std::memchr(data + at, '\r', length))
      first_cr[t] = static_cast<std::size_t>(static_cast<const char*>(cr) - data);
  };
  on_threads((size + slice - 1) / slice, populate);
  if (mapped_shrank.load() || std::find(failed.begin(), failed.end(), 1) != failed.end()) {
    unmap_guarded(data, size);
    return false;
  }
  data_ = data;
  size_ = size;
  first_cr_ = *std::min_element(first_cr.begin(), first_cr.end());
  return true;
}

bool mapped_file::shrank() const {
  return mapped_shrank.load();
}

bool read_whole_file(int fd, const struct stat& info, byte_buffer& out, const tuning& tune) {
  // A regular file says its size; one byte more lets the read that meets the
  // end see it without a second buffer growth. Other files grow as they come.
  std::size_t expected = S_ISREG(info.st_mode) && info.st_size > 0
                             ? static_cast<std::size_t>(info.st_size) + 1
                             : std::max<std::size_t>(1, tune.first_stream_block_bytes);
  const std::size_t touch_from = tune.threaded_read_from;
  if (S_ISREG(info.st_mode) && expected > tune.threaded_read_from) {
    out.reserve_more(expected, SIZE_MAX);
    const std::size_t size = expected - 1;
    const int sliced = read_in_slices(fd, out.data(), size);
    if (sliced < 0) return false;
    // All of it came: read on from there, for bytes added since the fstat.
    // A file that shrank meanwhile is read again from the start, as one
    // read after another would have seen it.
    const off_t resume = sliced > 0 ? static_cast<off_t>(size) : 0;
    if (lseek(fd, resume, SEEK_SET) != resume) return false;
    out.set_size(sliced > 0 ? size : 0);
  } else {
    out.reserve_more(expected, touch_from);
  }
  while (true) {
    if (out.spare() == 0) out.reserve_more(out.size(), touch_from);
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

}  // namespace natjoin
