// The input on Windows: opened so that no one else may write it while the
// run holds it, and brought whole into memory.
//
// The input is opened with read and delete sharing only. Windows then
// refuses every open for writing by another process until natjoin closes
// it, so the file's bytes cannot change during the run; a rename or delete
// of the input is no change to them. Where another process already holds
// the file open for writing, that open fails with a sharing violation, and
// the input is opened again sharing everything: it is then read as on a
// system without leases, and a size or last-write time that moved during
// the read ends the run with the input message.
//
// A disk file of tuning::mapping_from bytes or more that no one else may write is
// mapped copy-on-write: its pages are the file cache's own until a carriage
// return is taken out, so a large input costs no fresh memory, which is
// slower to fault in than the mapping's pages are to bring in. Other disk
// files are read with ReadFile into one block sized from the file;
// pipes, the console and devices are read until they end.
#include <windows.h>

#include <algorithm>
#include <new>
#include <string>

#include "platform/input_file.h"
#include "platform/system.h"
#include "platform/windows_text.h"

namespace natjoin {

namespace {

// The most one ReadFile call is asked for (its count is 32 bits).
constexpr DWORD kMaxTransfer = DWORD{1} << 30;

std::int64_t file_time_ticks(const FILETIME& t) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime);
}

}  // namespace

struct input_file::state {
  HANDLE file = INVALID_HANDLE_VALUE;
  file_identity identity;
  // Whether another process may write the file while natjoin reads it (it
  // held the file open for writing when natjoin opened it).
  bool shared_with_writers = false;
  char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;
  // The copy-on-write view of a mapped input, and its mapping object.
  HANDLE mapping = nullptr;
  char* view = nullptr;

  ~state() {
    if (view != nullptr) UnmapViewOfFile(view);
    if (mapping != nullptr) CloseHandle(mapping);
    if (data != nullptr) release_memory(data, capacity);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }

  // Maps the `bytes` of the file copy-on-write. False when it cannot be
  // mapped; the caller then reads it.
  bool map(std::size_t bytes) {
    mapping = CreateFileMappingW(file, nullptr, PAGE_WRITECOPY, 0, 0, nullptr);
    if (mapping == nullptr) return false;
    view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, 0));
    if (view == nullptr) return false;
    size = bytes;
    return true;
  }

  // Makes room for `extra` more bytes past `size`, keeping the bytes read.
  void reserve_more(std::size_t extra) {
    if (capacity - size >= extra) return;
    const std::size_t wanted = size + extra;
    if (wanted < size) throw std::bad_alloc();
    const std::size_t grown = wanted > 2 * capacity ? wanted : 2 * capacity;
    void* p =
        data == nullptr ? reserve_memory(grown, 0) : grow_memory(data, capacity, grown, false);
    if (p == nullptr) throw std::bad_alloc();
    data = static_cast<char*>(p);
    capacity = grown;
  }

  // Reads until the file ends: ReadFile gives 0 bytes at the end of a disk
  // file and fails with ERROR_BROKEN_PIPE at the end of a pipe.
  bool read_to_end(std::size_t first_block) {
    reserve_more(first_block);
    while (true) {
      if (capacity == size) reserve_more(size);
      const std::size_t spare = capacity - size;
      const DWORD ask = spare < kMaxTransfer ? static_cast<DWORD>(spare) : kMaxTransfer;
      DWORD got = 0;
      if (!ReadFile(file, data + size, ask, &got, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE;
      if (got == 0) return true;
      size += got;
    }
  }
};

input_file::input_file() : state_(new state) {}

input_file::~input_file() = default;

bool input_file::open(const char* path) {
  state& s = *state_;
  std::wstring wide;
  if (!to_utf16(path, wide)) return false;
  s.file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (s.file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) {
    s.file = CreateFileW(wide.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    s.shared_with_writers = true;
  }
  // A directory does not open without FILE_FLAG_BACKUP_SEMANTICS.
  if (s.file == INVALID_HANDLE_VALUE) return false;
  if (GetFileType(s.file) != FILE_TYPE_DISK) return true;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(s.file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return false;
  s.identity.device = info.dwVolumeSerialNumber;
  s.identity.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.identity.size = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  const std::int64_t ticks = file_time_ticks(info.ftLastWriteTime);
  s.identity.mtime_seconds = ticks / 10000000;
  s.identity.mtime_nanoseconds = static_cast<long>(ticks % 10000000) * 100;
  s.identity.regular = true;
  return true;
}

bool input_file::load(const tuning& tune) {
  state& s = *state_;
  if (!s.identity.regular)
    return s.read_to_end(std::max<std::size_t>(1, tune.first_stream_block_bytes));
  // One byte more than the file's size lets the read that meets the end see
  // it without growing the block.
  const std::size_t expected = static_cast<std::size_t>(s.identity.size);
  // Mapped bytes would change with the file: only a file no one else may
  // write is mapped.
  if (!s.shared_with_writers && expected >= tune.mapping_from && s.map(expected)) return true;
  if (!s.read_to_end(expected + 1)) return false;
  if (!s.shared_with_writers) return true;
  // Another process may write the file: one whose size or time moved during
  // the read may have been read half old, half new.
  BY_HANDLE_FILE_INFORMATION after;
  if (!GetFileInformationByHandle(s.file, &after)) return false;
  const std::int64_t size_after = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(after.nFileSizeHigh) << 32) | after.nFileSizeLow);
  const std::int64_t ticks = file_time_ticks(after.ftLastWriteTime);
  return size_after == s.identity.size && s.size == expected &&
         ticks / 10000000 == s.identity.mtime_seconds &&
         static_cast<long>(ticks % 10000000) * 100 == s.identity.mtime_nanoseconds;
}

char* input_file::data() {
  return state_->view != nullptr ? state_->view : state_->data;
}
std::size_t input_file::size() const {
  return state_->size;
}
void input_file::set_size(std::size_t n) {
  state_->size = n;
}

std::size_t input_file::carriage_return_search_from() const {
  return 0;
}

bool input_file::changed() const {
  // Read bytes are natjoin's own, and a mapped file may not be written.
  return false;
}

const file_identity& input_file::identity() const {
  return state_->identity;
}

void input_file::keep_until_exit() {
  // The view goes with the process, as on POSIX systems.
  state_->view = nullptr;
}

}  // namespace natjoin
