// Signals and allocator settings for a process that runs natjoin once, on
// POSIX systems.
#include <signal.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <initializer_list>

#include "platform/output_file.h"
#include "platform/process.h"

namespace natjoin {

void set_up_process(const tuning& tune) {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = discard_output_and_end;
    sigemptyset(&action.sa_mask);
    // The others wait while one discards the output.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    sigaction(signal_number, &action, nullptr);
  }
#if defined(__GLIBC__)
  // The join's output goes through chunk buffers of up to a few MiB that
  // worker threads fill and the main thread frees. By default glibc maps
  // blocks that large afresh each time (fresh pages to fault in) and hands
  // freed memory back at once (a system call per buffer); a run this short
  // does better keeping it.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(tune.malloc_map_from));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(tune.malloc_trim_from));
#endif
}

}  // namespace natjoin
