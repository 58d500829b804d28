// The check mode's side of the driver: the input file in, the report out.
#include "driver/check_mode.h"

#include <cstdio>
#include <new>
#include <string_view>

#include "check/check.h"
#include "driver/messages.h"
#include "platform/console.h"
#include "platform/input_file.h"

namespace natjoin {

int run_check(const char* input_path, const tuning& tune) {
  try {
    // The input comes in as for a join (a large one mapped), so the check
    // costs what the join it stands for costs.
    join_options options;
    options.release_memory_at_end = false;
    options.tune = tune;
    input_file in;
    if (!in.open(input_path) || !in.load(options.tune)) {
      print_line(kInputMessage);
      return kFileError;
    }
    const check_report report =
        check_document(std::string_view(in.data(), in.size()), input_path, options);
    // A mapped input that changed meanwhile may have been read half old,
    // half new: the report would describe no version of the file.
    if (in.changed()) {
      print_line(kInputMessage);
      return kFileError;
    }
    // A report that cannot be printed (a full disk behind standard output)
    // fails like --help does: status 1, and no message, which could not be
    // printed either.
    if (std::fwrite(report.text.data(), 1, report.text.size(), stdout) != report.text.size() ||
        std::fflush(stdout) != 0) {
      return kFileError;
    }
    in.keep_until_exit();
    return report.diagnostics == 0 ? 0 : kDiagnosticsFound;
  } catch (const std::bad_alloc&) {
    print_line(kMemoryMessage);
    return kMemoryError;
  }
}

}  // namespace natjoin
