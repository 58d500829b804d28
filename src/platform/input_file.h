// The input document as a file: opened, brought whole into memory, and
// watched until the run ends, so that the output is always the join of one
// version of the file's bytes.
//
// Two ways in, and each keeps that promise by construction:
// - mapped: a large regular file on which natjoin gets a read lease (the
//   kernel grants one only while no one else holds the file open for
//   writing, and tells natjoin of the first writer that opens it or cuts it
//   short after that; the writer waits until natjoin lets go). The bytes are
//   the page cache's own and are read until the output is written, so a
//   lease broken at any time before then fails the run.
// - read: every other input, into private memory. A lease, where one can be
//   had, guards the read itself; otherwise the size and modification time
//   before and after the read must agree. Once read, the bytes are natjoin's
//   own and later changes to the file no longer matter.
#ifndef NATJOIN_PLATFORM_INPUT_FILE_H_
#define NATJOIN_PLATFORM_INPUT_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "platform/file_io.h"

namespace natjoin {

// What tells one file from another, taken when the input is opened.
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_seconds = 0;
  long mtime_nanoseconds = 0;
  bool regular = false;
};

class input_file {
 public:
  input_file() = default;
  // Closes the file, which gives up any lease.
  ~input_file();
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;

  // Opens `path` for reading. False when it cannot be opened or is a
  // directory.
  bool open(const char* path);
  // Brings the whole file into memory (mapped or read, see above). False on a
  // read error, or when the file changed while it was read.
  bool load();

  // The bytes, writable in place (line ends are mended in them); valid until
  // the object goes. set_size() shortens them after such a mend.
  char* data() { return mapped_ ? map_.data() : buffer_.data(); }
  std::size_t size() const { return size_; }
  void set_size(std::size_t n) { size_ = n; }
  // Where a search for carriage returns may start: data()[0, this) holds
  // none (a mapped input was searched while its pages came in; a read one
  // gives 0).
  std::size_t carriage_return_search_from() const {
    return mapped_ ? map_.first_carriage_return() : 0;
  }

  // Whether the bytes in memory may no longer be the file's: only a mapped
  // input can change under the run. Cheap enough to ask before every write.
  bool changed() const;
  // The identity of the file as opened.
  const file_identity& identity() const { return identity_; }
  // Leaves the mapping to the process's end (see mapped_file).
  void keep_until_exit() { map_.keep_until_exit(); }

 private:
  int fd_ = -1;
  struct stat info_ {};
  file_identity identity_;
  bool mapped_ = false;
  mapped_file map_;
  byte_buffer buffer_;
  std::size_t size_ = 0;
};

}  // namespace natjoin

#endif  // NATJOIN_PLATFORM_INPUT_FILE_H_
