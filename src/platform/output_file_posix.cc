// The output written beside its path and renamed over it, or in place, and
// what a signal that ends the run undoes, on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/output_file.h"

namespace natjoin {

namespace {

// The file beside the output keeps at most this much of the output's name,
// so that its own name stays within a file system's limit of 255 bytes.
constexpr std::size_t kNameKept = 200;

// What discard_output_and_end undoes: the file beside the output (its path,
// while `beside_armed`), or the regular output written in place.
char beside_path[PATH_MAX + 2 * kNameKept];
std::atomic<bool> beside_armed{false};
std::atomic<int> in_place_fd{-1};
// While the file beside the output is being made, its name is on disk before
// `beside_path` holds it: a signal then only leaves its number, and the run
// ends once the file is known (see make_beside).
std::atomic<bool> making_beside{false};
std::atomic<int> signal_while_making{0};

// Whether `info` (the output path's file) is the input. An overlay shows a
// lower layer's file under the overlay's own device but with the lower
// inode's number, size and time, so those together also count as the same.
bool is_input(const struct stat& info, const file_identity& input) {
  if (static_cast<std::uint64_t>(info.st_dev) == input.device &&
      static_cast<std::uint64_t>(info.st_ino) == input.inode)
    return true;
  return input.regular && S_ISREG(info.st_mode) &&
         static_cast<std::uint64_t>(info.st_ino) == input.inode &&
         static_cast<std::int64_t>(info.st_size) == input.size &&
         static_cast<std::int64_t>(info.st_mtim.tv_sec) == input.mtime_seconds &&
         info.st_mtim.tv_nsec == input.mtime_nanoseconds;
}

// A name no other file beside the output is likely to have; `attempt`
// changes it after a clash.
std::string beside_name(const std::string& target, unsigned attempt) {
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = target.substr(slash == std::string::npos ? 0 : slash + 1);
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned long mix = static_cast<unsigned long>(getpid()) * 2654435761u ^
                      static_cast<unsigned long>(now.tv_nsec) ^ (attempt * 40503u);
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  char tag[7];
  for (char& c : tag) {
    c = digits[mix % 36];
    mix /= 36;
  }
  tag[6] = '\0';
  return dir + "." + base.substr(0, kNameKept) + ".natjoin-" + tag;
}

}  // namespace

void discard_output_and_end(int signal_number) {
  // The number goes first: a maker that has just stopped making then still
  // finds it (the atomics' single order).
  signal_while_making.store(signal_number);
  if (making_beside.load()) return;
  if (beside_armed.load()) unlink(beside_path);
  const int fd = in_place_fd.load();
  if (fd >= 0) (void)ftruncate(fd, 0);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

struct output_file::state {
  int fd = -1;
  // Where the bytes go at commit(), and the file beside it that holds them
  // until then (empty when written in place).
  std::string target;
  std::string beside;
  bool regular_in_place = false;
  std::size_t write_piece = 1;  // see tuning::write_piece_bytes

  // Forgets the file beside the output, for the signal handler too.
  void forget() {
    beside_armed.store(false);
    beside.clear();
  }
};

output_file::output_file() : state_(new state) {}

output_file::~output_file() {
  if (state_->fd >= 0) discard();
}

bool output_file::open(const char* path, const file_identity& input, const tuning& tune) {
  state& s = *state_;
  s.write_piece = std::max<std::size_t>(1, tune.write_piece_bytes);
  s.target = path;
  bool dangling_link = false;
  struct stat info;
  if (lstat(path, &info) == 0 && S_ISLNK(info.st_mode)) {
    // The bytes go to the file the link names, and the link stays.
    if (char* real = realpath(path, nullptr)) {
      s.target = real;
      std::free(real);
    } else {
      dangling_link = true;
    }
  }
  const bool exists = stat(s.target.c_str(), &info) == 0;
  const bool missing = !exists && errno == ENOENT;
  if (exists && is_input(info, input)) return false;
  const bool worth_beside =
      exists ? S_ISREG(info.st_mode) && info.st_nlink == 1 : missing && !dangling_link;
  const bool named = !s.target.empty() && s.target.back() != '/';
  if (worth_beside && named) {
    // An output that may not be written is refused as an open would be,
    // although the directory would let a file beside it replace it.
    if (exists && faccessat(AT_FDCWD, s.target.c_str(), W_OK, AT_EACCESS) != 0) return false;
    making_beside.store(true);
    for (unsigned attempt = 0; attempt < 32 && s.fd < 0; ++attempt) {
      s.beside = beside_name(s.target, attempt);
      s.fd = ::open(s.beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (s.fd < 0 && errno != EEXIST) break;
    }
    if (s.fd >= 0 && s.beside.size() < sizeof beside_path) {
      std::memcpy(beside_path, s.beside.c_str(), s.beside.size() + 1);
      beside_armed.store(true);
    }
    making_beside.store(false);
    if (const int signal_number = signal_while_making.exchange(0))
      discard_output_and_end(signal_number);
    if (s.fd >= 0 && beside_armed.load()) {
      struct stat made;
      const bool kept =
          !exists || (fchmod(s.fd, info.st_mode & 07777) == 0 && fstat(s.fd, &made) == 0 &&
                      ((made.st_uid == info.st_uid && made.st_gid == info.st_gid) ||
                       fchown(s.fd, info.st_uid, info.st_gid) == 0));
      if (kept) return true;
    }
    if (s.fd >= 0) discard();
    s.beside.clear();
  }

  // In place. O_NONBLOCK keeps the open of a regular file from waiting on a
  // lease of another process; a FIFO is opened as it always is, waiting for
  // its reader.
  const bool fifo_or_device = exists && !S_ISREG(info.st_mode);
  s.fd = ::open(s.target.c_str(),
                O_WRONLY | O_CREAT | O_CLOEXEC | (fifo_or_device ? 0 : O_NONBLOCK), 0666);
  if (s.fd < 0) return false;
  if (!fifo_or_device) (void)fcntl(s.fd, F_SETFL, 0);
  struct stat opened;
  if (fstat(s.fd, &opened) != 0 || is_input(opened, input)) {
    close(s.fd);
    s.fd = -1;
    return false;
  }
  s.regular_in_place = S_ISREG(opened.st_mode);
  if (!s.regular_in_place) return true;
  in_place_fd.store(s.fd);
  // An empty file is left as it is: truncating it changes nothing, and on
  // ext4 a file truncated to nothing is flushed to disk at close, which the
  // run would wait for.
  if (opened.st_size > 0 && ftruncate(s.fd, 0) != 0) {
    discard();
    return false;
  }
  return true;
}

bool output_file::write(const char* data, std::size_t size) {
  const int fd = state_->fd;
  const std::size_t piece = state_->write_piece;
  while (size > 0) {
    const std::size_t ask = size < piece ? size : piece;
    const ssize_t put = ::write(fd, data, ask);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool output_file::commit() {
  state& s = *state_;
  if (s.fd < 0) return false;
  in_place_fd.store(-1);
  // The last buffered bytes of a file may fail only at close (a full disk on
  // a network file system), so the close is part of the write.
  const int fd = s.fd;
  s.fd = -1;
  bool done = close(fd) == 0;
  if (!s.beside.empty()) {
    done = done && rename(s.beside.c_str(), s.target.c_str()) == 0;
    if (!done) unlink(s.beside.c_str());
  } else if (!done && s.regular_in_place) {
    (void)truncate(s.target.c_str(), 0);
  }
  s.forget();
  return done;
}

void output_file::discard() {
  state& s = *state_;
  if (s.fd < 0) return;
  if (!s.beside.empty()) {
    unlink(s.beside.c_str());
  } else if (s.regular_in_place) {
    (void)ftruncate(s.fd, 0);
  }
  in_place_fd.store(-1);
  close(s.fd);
  s.fd = -1;
  s.forget();
}

}  // namespace natjoin
