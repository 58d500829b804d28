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
//
// On Windows the input is opened without write sharing, so that no other
// process may open it for writing while natjoin holds it; a large one is
// then mapped, others read. One that a writer already holds open is read
// sharing it, with the size and time check (see input_file_windows.cc).
#ifndef NATJOIN_PLATFORM_INPUT_FILE_H_
#define NATJOIN_PLATFORM_INPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/tuning.h"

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
  input_file();
  // Closes the file, which gives up any lease.
  ~input_file();
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;

  // Opens `path` for reading. False when it cannot be opened or is a
  // directory.
  bool open(const char* path);
  // Brings the whole file into memory (mapped or read, see above; `tune`
  // gives the sizes from which it is mapped or read on threads). False on a
  // read error, or when the file changed while it was read.
  bool load(const tuning& tune);

  // The bytes, writable in place (line ends are mended in them); valid until
  // the object goes. set_size() shortens them after such a mend.
  char* data();
  std::size_t size() const;
  void set_size(std::size_t n);
  // Where a search for carriage returns may start: data()[0, this) holds
  // none (a mapped input was searched while its pages came in; a read one
  // gives 0).
  std::size_t carriage_return_search_from() const;

  // Whether the bytes in memory may no longer be the file's: only a mapped
  // input can change under the run. Cheap enough to ask before every write.
  bool changed() const;
  // The identity of the file as opened.
  const file_identity& identity() const;
  // Leaves the mapping to the process's end (the process ends with the run,
  // and unmapping while its threads live costs every core an interrupt).
  void keep_until_exit();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace natjoin

#endif  // NATJOIN_PLATFORM_INPUT_FILE_H_
