// The output written beside its path and moved over it, or in place, and
// what a console event that ends the run undoes, on Windows.
//
// A file is told from another by its volume serial number and file index
// (GetFileInformationByHandle), which every spelling of a path to it gives
// alike: another case, a drive letter or `.\`, a hard link, a symbolic
// link or junction. The output path is looked at through a handle opened
// with no rights but reading its attributes, so that looking changes
// nothing and is not refused by the input's own sharing.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/output_file.h"
#include "platform/windows_text.h"

namespace natjoin {

namespace {

// The file beside the output keeps at most this much of the output's name,
// so that its own name stays within the limit of 255 UTF-16 units.
constexpr std::size_t kNameKept = 200;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What discard_output_and_end undoes: the file beside the output (its path,
// while `beside_armed`), or the regular output written in place.
wchar_t beside_path[32768];
std::atomic<bool> beside_armed{false};
// While the file beside the output is being made, its name is on disk before
// `beside_path` holds it; a console event (handled on a thread of its own)
// waits until the file is known.
std::atomic<bool> making_beside{false};
std::atomic<HANDLE> in_place_file{INVALID_HANDLE_VALUE};

bool is_input(const BY_HANDLE_FILE_INFORMATION& info, const file_identity& input) {
  const std::uint64_t index =
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return input.regular && info.dwVolumeSerialNumber == input.device && index == input.inode;
}

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/' || c == L':';
}

// The path of the file that `probe` is open on, with every link followed
// (on Windows it begins with \\?\), or `path` where the system cannot say.
std::wstring final_path(HANDLE probe, const std::wstring& path) {
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(probe, &out[0], static_cast<DWORD>(out.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n >= out.size()) {
    out.assign(n, L'\0');
    n = GetFinalPathNameByHandleW(probe, &out[0], static_cast<DWORD>(out.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  if (n == 0 || n >= out.size()) return path;
  out.resize(n);
  return out;
}

// A name no other file beside the output is likely to have; `attempt`
// changes it after a clash.
std::wstring beside_name(const std::wstring& target, unsigned attempt) {
  std::size_t cut = target.size();
  while (cut > 0 && !is_separator(target[cut - 1])) --cut;
  const std::wstring dir = target.substr(0, cut);
  const std::wstring base = target.substr(cut, kNameKept);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  unsigned long long mix = static_cast<unsigned long long>(GetCurrentProcessId()) * 2654435761u ^
                           static_cast<unsigned long long>(now.QuadPart) ^ (attempt * 40503u);
  static const wchar_t digits[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  wchar_t tag[7];
  for (int i = 0; i < 6; ++i) {
    tag[i] = digits[mix % 36];
    mix /= 36;
  }
  tag[6] = L'\0';
  return dir + L"." + base + L".natjoin-" + tag;
}

void empty_file(HANDLE file) {
  LARGE_INTEGER start{};
  if (SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) SetEndOfFile(file);
}

}  // namespace

void discard_output_and_end(int) {
  while (making_beside.load()) Sleep(1);
  // The file beside the output was opened with delete sharing: deleting it
  // now removes it once the process's handles close as it ends.
  if (beside_armed.load()) DeleteFileW(beside_path);
  const HANDLE in_place = in_place_file.load();
  if (in_place != INVALID_HANDLE_VALUE) empty_file(in_place);
  // Ended here rather than by the default handler, so that the run's own
  // thread writes no more bytes into an output emptied in place.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
}

struct output_file::state {
  HANDLE file = INVALID_HANDLE_VALUE;
  // The most one WriteFile call hands the system (tuning::write_piece_bytes,
  // within a DWORD).
  DWORD write_piece = 1;
  // Where the bytes go at commit(), and the file beside it that holds them
  // until then (empty when written in place).
  std::wstring target;
  std::wstring beside;
  bool regular_in_place = false;

  void close_file() {
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
  // Forgets the file beside the output, for the console handler too.
  void forget() {
    beside_armed.store(false);
    beside.clear();
  }
};

output_file::output_file() : state_(new state) {}

output_file::~output_file() {
  if (state_->file != INVALID_HANDLE_VALUE) discard();
}

bool output_file::open(const char* path, const file_identity& input, const tuning& tune) {
  state& s = *state_;
  s.write_piece =
      static_cast<DWORD>(std::clamp<std::size_t>(tune.write_piece_bytes, 1, std::size_t{1} << 30));
  if (!to_utf16(path, s.target) || s.target.empty()) return false;
  HANDLE probe = CreateFileW(s.target.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool exists = probe != INVALID_HANDLE_VALUE;
  const bool missing = !exists && GetLastError() == ERROR_FILE_NOT_FOUND;
  BY_HANDLE_FILE_INFORMATION info{};
  bool disk_file = false;
  if (exists) {
    disk_file = GetFileType(probe) == FILE_TYPE_DISK && GetFileInformationByHandle(probe, &info);
    const bool refused =
        disk_file && (is_input(info, input) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY));
    // The bytes go to the file a link names, and the link stays.
    if (!refused && disk_file && info.nNumberOfLinks == 1) s.target = final_path(probe, s.target);
    CloseHandle(probe);
    if (refused) return false;
  }
  const bool worth_beside = exists ? disk_file && info.nNumberOfLinks == 1 : missing;
  if (worth_beside && !is_separator(s.target.back())) {
    // An output that may not be written (read-only, denied, held open by a
    // process that shares it with no writer) is refused as an open would
    // be, although the directory would let a file beside it replace it.
    if (exists) {
      HANDLE check = CreateFileW(s.target.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                 0, nullptr);
      if (check == INVALID_HANDLE_VALUE) return false;
      CloseHandle(check);
    }
    making_beside.store(true);
    for (unsigned attempt = 0; attempt < 32 && s.file == INVALID_HANDLE_VALUE; ++attempt) {
      s.beside = beside_name(s.target, attempt);
      s.file =
          CreateFileW(s.beside.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      const DWORD error = GetLastError();
      if (s.file == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS &&
          error != ERROR_ALREADY_EXISTS)
        break;
    }
    if (s.file != INVALID_HANDLE_VALUE && s.beside.size() < sizeof beside_path / sizeof(wchar_t)) {
      s.beside.copy(beside_path, s.beside.size());
      beside_path[s.beside.size()] = L'\0';
      beside_armed.store(true);
    }
    making_beside.store(false);
    if (beside_armed.load()) return true;
    if (s.file != INVALID_HANDLE_VALUE) discard();
    s.beside.clear();
  }

  // In place: a device (NUL, CON), a pipe, a file of several links, or a
  // directory where no new file can be made.
  s.file = CreateFileW(s.target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (s.file == INVALID_HANDLE_VALUE) return false;
  if (GetFileType(s.file) != FILE_TYPE_DISK) return true;
  BY_HANDLE_FILE_INFORMATION opened;
  if (!GetFileInformationByHandle(s.file, &opened) || is_input(opened, input)) {
    s.close_file();
    return false;
  }
  s.regular_in_place = true;
  in_place_file.store(s.file);
  if ((opened.nFileSizeHigh != 0 || opened.nFileSizeLow != 0) && !SetEndOfFile(s.file)) {
    discard();
    return false;
  }
  return true;
}

bool output_file::write(const char* data, std::size_t size) {
  const HANDLE file = state_->file;
  const DWORD piece = state_->write_piece;
  while (size > 0) {
    const DWORD ask = size < piece ? static_cast<DWORD>(size) : piece;
    DWORD put = 0;
    if (!WriteFile(file, data, ask, &put, nullptr) || put == 0) return false;
    data += put;
    size -= put;
  }
  return true;
}

bool output_file::commit() {
  state& s = *state_;
  if (s.file == INVALID_HANDLE_VALUE) return false;
  in_place_file.store(INVALID_HANDLE_VALUE);
  // The last bytes may fail only at close (a full network share), so the
  // close is part of the write.
  const HANDLE file = s.file;
  s.file = INVALID_HANDLE_VALUE;
  bool done = CloseHandle(file) != 0;
  if (!s.beside.empty()) {
    done = done && MoveFileExW(s.beside.c_str(), s.target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    if (!done) DeleteFileW(s.beside.c_str());
  } else if (!done && s.regular_in_place) {
    HANDLE again = CreateFileW(s.target.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                               TRUNCATE_EXISTING, 0, nullptr);
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
  }
  s.forget();
  return done;
}

void output_file::discard() {
  state& s = *state_;
  if (s.file == INVALID_HANDLE_VALUE) return;
  in_place_file.store(INVALID_HANDLE_VALUE);
  if (s.regular_in_place) empty_file(s.file);
  s.close_file();
  if (!s.beside.empty()) DeleteFileW(s.beside.c_str());
  s.forget();
}

}  // namespace natjoin
