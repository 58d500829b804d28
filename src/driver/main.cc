// natjoin INPUT OUTPUT: the run from the command line to the exit status.
//
// The input is read whole (or, when large, mapped and its pages brought in)
// before the output is opened, so an input that opens but cannot be read
// leaves the output untouched, and the output is opened without truncation
// first, so that a path naming the input itself is caught before a byte of
// it is lost. Every failure ends in one place, finish(), with its message,
// the pause and its exit status.
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "document/document.h"
#include "driver/check_mode.h"
#include "driver/console.h"
#include "driver/file_io.h"
#include "join/join.h"

#ifndef NATJOIN_VERSION
#define NATJOIN_VERSION "unknown"
#endif

namespace natjoin {
namespace {

constexpr char kUsageMessage[] = "HIBA Nem adott meg eleg parametert.";
constexpr char kInputMessage[] = "Hiba az input fileban";
constexpr char kOutputMessage[] = "Hiba az output fileban";
constexpr char kMemoryMessage[] = "Hiba: nincs eleg memoria";

enum exit_status { kSuccess = 0, kFileError = 1, kUsageError = 2, kMemoryError = 3 };

constexpr char kHelp[] =
    "Usage: natjoin INPUT OUTPUT\n"
    "       natjoin --check INPUT\n"
    "Reads the relation document INPUT and writes OUTPUT: the whole input, two\n"
    "line feeds, and the natural join of all its relations under the name\n"
    "\"result\".\n"
    "\n"
    "Exit status: 0 on success, 1 when INPUT or OUTPUT cannot be used, 2 when\n"
    "fewer than two paths are given, 3 when memory runs out, 4 when --check\n"
    "found diagnostics.\n"
    "      --check INPUT  print INPUT's diagnostics (INPUT:LINE: message) and a\n"
    "                     summary of its join; write no output\n"
    "  -h, --help         print this help and exit\n"
    "      --version      print the version and exit\n"
    "\n"
    "The document format, its odd shapes and the messages: man natjoin\n";

// The one way a run ends: its message if any, the pause, its status.
int finish(const char* message, exit_status status) {
  if (message != nullptr) print_line(message);
  pause_console();
  return status;
}

// Empties a regular output file again, so that a failed run never leaves an
// output that looks complete.
void discard_output(int fd, bool regular) {
  if (regular) (void)ftruncate(fd, 0);
}

int run(const char* input_path, const char* output_path) {
  int in = open(input_path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return finish(kInputMessage, kFileError);
  struct stat in_info;
  if (fstat(in, &in_info) != 0 || S_ISDIR(in_info.st_mode)) {
    close(in);
    return finish(kInputMessage, kFileError);
  }
  // A large regular file is mapped, others are read; either way the
  // document is `text` from here on.
  mapped_file mapped;
  byte_buffer content;
  std::string_view text;
  const bool is_mapped = mapped.map(in, in_info);
  if (is_mapped) {
    text = std::string_view(mapped.data(), normalize_line_ends(mapped.data(), mapped.size(),
                                                               mapped.first_carriage_return()));
  } else {
    if (!read_whole_file(in, in_info, content)) {
      close(in);
      return finish(kInputMessage, kFileError);
    }
    content.set_size(normalize_line_ends(content.data(), content.size()));
    text = std::string_view(content.data(), content.size());
  }

  int out = open(output_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (out < 0) {
    close(in);
    return finish(kOutputMessage, kFileError);
  }
  struct stat out_info;
  if (fstat(out, &out_info) != 0 ||
      (out_info.st_dev == in_info.st_dev && out_info.st_ino == in_info.st_ino)) {
    close(out);
    close(in);
    return finish(kOutputMessage, kFileError);
  }
  const bool regular = S_ISREG(out_info.st_mode);
  // An empty file is left as it is: truncating it changes nothing, and on
  // ext4 a file truncated to nothing is flushed to disk at close, which the
  // run would wait for.
  if (regular && out_info.st_size > 0 && ftruncate(out, 0) != 0) {
    close(out);
    close(in);
    return finish(kOutputMessage, kFileError);
  }

  // A failure once the output is open leaves it empty.
  auto fail_written = [&](const char* message, exit_status status) {
    discard_output(out, regular);
    close(out);
    close(in);
    return finish(message, status);
  };
  fd_sink sink(out);
  try {
    // The process ends with this run, so the run's memory is left to that end.
    join_options options;
    options.release_memory_at_end = false;
    write_output_document(text, sink, options);
  } catch (const write_failure&) {
    return fail_written(kOutputMessage, kFileError);
  } catch (const std::bad_alloc&) {
    return fail_written(kMemoryMessage, kMemoryError);
  }
  // A mapped input is read until the output is written; one that changed
  // meanwhile may have given rows that match neither its old nor its new
  // bytes, so the output is not kept.
  if (is_mapped && mapped.changed(in)) return fail_written(kInputMessage, kFileError);
  // The last buffered bytes of a file may fail only at close (a full disk on
  // a network file system), so the close is part of the write.
  const bool closed = close(out) == 0;
  close(in);
  if (!closed) return finish(kOutputMessage, kFileError);
  if (is_mapped) mapped.keep_until_exit();
  return finish(nullptr, kSuccess);
}

}  // namespace
}  // namespace natjoin

int main(int argc, char** argv) {
  using namespace natjoin;
  // Past a file-size limit the kernel would kill the run with SIGXFSZ; ignored,
  // the write fails instead and the run reports it.
  signal(SIGXFSZ, SIG_IGN);
#if defined(__GLIBC__)
  // The join's output goes through chunk buffers of up to a few MiB that
  // worker threads fill and the main thread frees. By default glibc maps
  // blocks that large afresh each time (fresh pages to fault in) and hands
  // freed memory back at once (a system call per buffer); a run this short
  // does better keeping it.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? kSuccess : kFileError;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("natjoin " NATJOIN_VERSION "\n", stdout);
    return std::fflush(stdout) == 0 ? kSuccess : kFileError;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--check") == 0) return run_check(argv[2]);
  if (argc <= 2) return finish(kUsageMessage, kUsageError);
  try {
    return run(argv[1], argv[2]);
  } catch (const std::bad_alloc&) {
    // Memory ran out before the output was opened (reading the input).
    return finish(kMemoryMessage, kMemoryError);
  }
}
