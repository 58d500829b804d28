// The input's read lease, its two ways into memory, and its change check.
#include "platform/input_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace natjoin {

namespace {

// Set by the kernel's lease-break signal: another process opened the input
// for writing or cut it short. It waits (up to /proc/sys/fs/lease-break-time)
// until the lease is given up, so the bytes natjoin holds are still the ones
// it leased; but the run can no longer promise they stay so.
std::atomic<bool> lease_broken{false};

void on_lease_break(int) { lease_broken.store(true); }

// Asks for a read lease on `fd`, with its break reported to on_lease_break.
// The kernel refuses one where a writer holds the file open already, where
// natjoin neither owns the file nor has CAP_LEASE, and on file systems
// without leases (network ones among them).
bool take_read_lease(int fd) {
  struct sigaction action {};
  action.sa_handler = on_lease_break;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGIO, &action, nullptr) != 0) return false;
  lease_broken.store(false);
  return fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
}

bool same_size_and_time(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

input_file::~input_file() {
  if (fd_ >= 0) close(fd_);
}

bool input_file::open(const char* path) {
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  if (fstat(fd_, &info_) != 0 || S_ISDIR(info_.st_mode)) return false;
  identity_.device = static_cast<std::uint64_t>(info_.st_dev);
  identity_.inode = static_cast<std::uint64_t>(info_.st_ino);
  identity_.size = static_cast<std::int64_t>(info_.st_size);
  identity_.mtime_seconds = static_cast<std::int64_t>(info_.st_mtim.tv_sec);
  identity_.mtime_nanoseconds = info_.st_mtim.tv_nsec;
  identity_.regular = S_ISREG(info_.st_mode);
  return true;
}

bool input_file::load() {
  const bool leased = identity_.regular && take_read_lease(fd_);
  if (leased && map_.map(fd_, info_)) {
    mapped_ = true;
    size_ = map_.size();
    return !lease_broken.load();
  }
  if (!read_whole_file(fd_, info_, buffer_)) return false;
  size_ = buffer_.size();
  if (leased) {
    if (lease_broken.load()) return false;
    // The bytes are private now: a writer need not wait for the run.
    (void)fcntl(fd_, F_SETLEASE, F_UNLCK);
    return true;
  }
  if (!identity_.regular) return true;
  // Without a lease, a file whose size or time moved during the read may
  // have been read half old, half new.
  struct stat after;
  return fstat(fd_, &after) == 0 && same_size_and_time(after, info_) &&
         static_cast<off_t>(size_) == info_.st_size;
}

bool input_file::changed() const {
  return mapped_ && (lease_broken.load() || map_.shrank());
}

}  // namespace natjoin
