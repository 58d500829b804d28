// The check mode's side of the driver: the input file in, the report out.
#include "driver/check_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string_view>

#include "check/check.h"
#include "driver/console.h"
#include "driver/file_io.h"

namespace natjoin {
namespace {

// The run's own messages and statuses for the same failures (main.cc).
constexpr char kInputMessage[] = "Hiba az input fileban";
constexpr char kMemoryMessage[] = "Hiba: nincs eleg memoria";
constexpr int kFileError = 1;
constexpr int kMemoryError = 3;
// check_open_file's status for an input that cannot be read.
constexpr int kUnreadable = -1;

int check_open_file(int in, const struct stat& info, const char* input_path) {
  // A large input is mapped, as for a join, so that the check costs the
  // same fresh memory as the join it stands for.
  mapped_file mapped;
  byte_buffer content;
  std::string_view raw;
  if (mapped.map(in, info)) {
    raw = std::string_view(mapped.data(), mapped.size());
  } else {
    if (!read_whole_file(in, info, content)) return kUnreadable;
    raw = std::string_view(content.data(), content.size());
  }
  join_options options;
  options.release_memory_at_end = false;
  const check_report report = check_document(raw, input_path, options);
  // A report that cannot be printed (a full disk behind standard output)
  // fails like --help does: status 1, and no message, which could not be
  // printed either.
  if (std::fwrite(report.text.data(), 1, report.text.size(), stdout) != report.text.size() ||
      std::fflush(stdout) != 0) {
    return kFileError;
  }
  mapped.keep_until_exit();
  return report.diagnostics == 0 ? 0 : kDiagnosticsFound;
}

}  // namespace

int run_check(const char* input_path) {
  int in = open(input_path, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    print_line(kInputMessage);
    return kFileError;
  }
  struct stat info;
  int status = kUnreadable;
  if (fstat(in, &info) == 0 && !S_ISDIR(info.st_mode)) {
    try {
      status = check_open_file(in, info, input_path);
    } catch (const std::bad_alloc&) {
      close(in);
      print_line(kMemoryMessage);
      return kMemoryError;
    }
  }
  close(in);
  if (status != kUnreadable) return status;
  print_line(kInputMessage);
  return kFileError;
}

}  // namespace natjoin
