// The input's read lease, its two ways into memory, and its change check,
// on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/input_file.h"
#include "platform/posix_file_io.h"

namespace natjoin {

namespace {

// Set by the kernel's lease-break signal: another process opened the input
// for writing or cut it short. It waits (up to /proc/sys/fs/lease-break-time)
// until the lease is given up, so the bytes natjoin holds are still the ones
// it leased; but the run can no longer promise they stay so.
std::atomic<bool> lease_broken{false};

void on_lease_break(int) {
  lease_broken.store(true);
}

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

struct input_file::state {
  int fd = -1;
  struct stat info {};
  file_identity identity;
  bool mapped = false;
  mapped_file map;
  byte_buffer buffer;
  std::size_t size = 0;
};

input_file::input_file() : state_(new state) {}

input_file::~input_file() {
  if (state_->fd >= 0) close(state_->fd);
}

bool input_file::open(const char* path) {
  state& s = *state_;
  s.fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (s.fd < 0) return false;
  if (fstat(s.fd, &s.info) != 0 || S_ISDIR(s.info.st_mode)) return false;
  s.identity.device = static_cast<std::uint64_t>(s.info.st_dev);
  s.identity.inode = static_cast<std::uint64_t>(s.info.st_ino);
  s.identity.size = static_cast<std::int64_t>(s.info.st_size);
  s.identity.mtime_seconds = static_cast<std::int64_t>(s.info.st_mtim.tv_sec);
  s.identity.mtime_nanoseconds = s.info.st_mtim.tv_nsec;
  s.identity.regular = S_ISREG(s.info.st_mode);
  return true;
}

bool input_file::load(const tuning& tune) {
  state& s = *state_;
  const bool leased = s.identity.regular && take_read_lease(s.fd);
  if (leased && s.map.map(s.fd, s.info, tune.mapping_from)) {
    s.mapped = true;
    s.size = s.map.size();
    return !lease_broken.load();
  }
  if (!read_whole_file(s.fd, s.info, s.buffer, tune)) return false;
  s.size = s.buffer.size();
  if (leased) {
    if (lease_broken.load()) return false;
    // The bytes are private now: a writer need not wait for the run.
    (void)fcntl(s.fd, F_SETLEASE, F_UNLCK);
    return true;
  }
  if (!s.identity.regular) return true;
  // Without a lease, a file whose size or time moved during the read may
  // have been read half old, half new.
  struct stat after;
  return fstat(s.fd, &after) == 0 && same_size_and_time(after, s.info) &&
         static_cast<off_t>(s.size) == s.info.st_size;
}

char* input_file::data() {
  return state_->mapped ? state_->map.data() : state_->buffer.data();
}
std::size_t input_file::size() const {
  return state_->size;
}
void input_file::set_size(std::size_t n) {
  state_->size = n;
}

std::size_t input_file::carriage_return_search_from() const {
  return state_->mapped ? state_->map.first_carriage_return() : 0;
}

bool input_file::changed() const {
  return state_->mapped && (lease_broken.load() || state_->map.shrank());
}

const file_identity& input_file::identity() const {
  return state_->identity;
}
void input_file::keep_until_exit() {
  state_->map.keep_until_exit();
}

}  // namespace natjoin
