// The input's bytes in memory on POSIX systems: a buffer for reading it, a
// mapping for large regular files, and the read itself, with every failure of
// the operating system's calls reported. Used by input_file alone.
#ifndef NATJOIN_PLATFORM_POSIX_FILE_IO_H_
#define NATJOIN_PLATFORM_POSIX_FILE_IO_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "util/tuning.h"

namespace natjoin {

// A growable byte buffer in its own mapping, advised to use huge pages, so
// that a document of gigabytes is not slowed by a page fault every 4 KiB.
// Throws std::bad_alloc when memory cannot be had.
class byte_buffer {
 public:
  byte_buffer() = default;
  ~byte_buffer();
  byte_buffer(const byte_buffer&) = delete;
  byte_buffer& operator=(const byte_buffer&) = delete;

  char* data() { return data_; }
  std::size_t size() const { return size_; }
  // Makes room for at least `extra` more bytes past size(). New memory of
  // at least `touch_from` bytes is faulted in on several threads before it
  // is returned (tuning::threaded_read_from; never with SIZE_MAX).
  void reserve_more(std::size_t extra, std::size_t touch_from);
  std::size_t spare() const { return capacity_ - size_; }
  void grow_size(std::size_t n) { size_ += n; }
  void set_size(std::size_t n) { size_ = n; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A regular input file mapped into memory, privately: its pages are the
// page cache's own until written (a carriage return taken out), so a large
// input costs no fresh memory, which on a virtual machine can be the
// slowest part of a run. While it is mapped, a file that shrinks does not
// end the run with SIGBUS: the pages past its new end read as zeros, and
// shrank() says so. One mapping at a time per process.
class mapped_file {
 public:
  mapped_file() = default;
  ~mapped_file();
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;

  // Maps the `info.st_size` bytes of `fd` when it is a regular file large
  // of at least `mapping_from` bytes (tuning::mapping_from). Returns false
  // when it is not, or cannot be mapped; the caller then reads it.
  bool map(int fd, const struct stat& info, std::size_t mapping_from);
  char* data() { return data_; }
  std::size_t size() const { return size_; }
  // The offset of the mapped bytes' first carriage return, or size():
  // looked for by the threads that brought the pages in, each in its slice.
  std::size_t first_carriage_return() const { return first_cr_; }
  // Whether the file shrank under the mapping (its pages past the new end
  // now read as zeros).
  bool shrank() const;
  // Leaves the mapping to the process's end, for the same reason as
  // keep_released_blocks.
  void keep_until_exit() { data_ = nullptr; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t first_cr_ = 0;
};

// Reads everything `fd` delivers until end of file into `out`, in large
// reads. Returns false on a read error (a directory, an I/O error); what was
// read before it stays in `out`. `info` is the descriptor's fstat result.
// `tune` gives the size from which a file is read on threads
// (threaded_read_from) and the first block of a stream.
bool read_whole_file(int fd, const struct stat& info, byte_buffer& out, const tuning& tune);

}  // namespace natjoin

#endif  // NATJOIN_PLATFORM_POSIX_FILE_IO_H_
