// natjoin INPUT OUTPUT: the run from the command line to the exit status.
//
// The input is brought whole into memory before the output is opened, so an
// input that opens but cannot be read leaves the output untouched. The
// output's bytes reach its path only once all of them are written (see
// output_file), and a run that exits 0 joined one version of the input (see
// input_file). Every failure ends in one place, finish(), with its message,
// the pause and its exit status.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "document/document.h"
#include "driver/check_mode.h"
#include "driver/messages.h"
#include "join/join.h"
#include "platform/arguments.h"
#include "platform/console.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/process.h"
#include "util/big_allocator.h"
#include "util/parallel.h"

#ifndef NATJOIN_VERSION
#define NATJOIN_VERSION "unknown"
#endif

namespace natjoin {
namespace {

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

// Thrown by output_sink when a write fails, and when the input changed
// under the run (a failed write of a mapped input's copy can be that too).
struct write_failure {};
struct input_changed {};

// The join's output on its way to the output file.
class output_sink final : public byte_sink {
 public:
  output_sink(output_file& out, const input_file& in) : out_(out), in_(in) {}
  void write(const char* data, std::size_t size) override {
    // Once the input changed the output cannot be kept: the run ends early,
    // which also lets a writer waiting on the input go on sooner.
    if (in_.changed()) throw input_changed{};
    if (!out_.write(data, size)) {
      if (in_.changed()) throw input_changed{};
      throw write_failure{};
    }
  }

 private:
  output_file& out_;
  const input_file& in_;
};

int run(const char* input_path, const char* output_path, const tuning& tune) {
  // The process ends with this run, so the run's memory is left to that end.
  join_options options;
  options.release_memory_at_end = false;
  options.tune = tune;
  input_file in;
  if (!in.open(input_path) || !in.load(options.tune)) return finish(kInputMessage, kFileError);
  in.set_size(normalize_line_ends(in.data(), in.size(), in.carriage_return_search_from()));
  const std::string_view text(in.data(), in.size());

  output_file out;
  if (!out.open(output_path, in.identity(), options.tune))
    return finish(kOutputMessage, kFileError);
  // A failure once the output is open discards it (see output_file).
  auto fail_written = [&](const char* message, exit_status status) {
    out.discard();
    return finish(message, status);
  };
  output_sink sink(out, in);
  try {
    write_output_document(text, sink, options);
  } catch (const input_changed&) {
    return fail_written(kInputMessage, kFileError);
  } catch (const write_failure&) {
    return fail_written(kOutputMessage, kFileError);
  } catch (const std::bad_alloc&) {
    return fail_written(kMemoryMessage, kMemoryError);
  }
  // A mapped input is read until the output is written; one that changed
  // meanwhile may have given rows that match neither its old nor its new
  // bytes, so the output is not kept.
  if (in.changed()) return fail_written(kInputMessage, kFileError);
  if (!out.commit()) return finish(kOutputMessage, kFileError);
  in.keep_until_exit();
  return finish(nullptr, kSuccess);
}

}  // namespace
}  // namespace natjoin

int main(int argc, char** argv) {
  using namespace natjoin;
  // The run's tuning: the same for the process, the files and the join.
  const tuning tune;
  set_up_process(tune);
  set_pool_tuning(tune);
  set_big_block_tuning(tune);
  const std::vector<std::string> args = command_line_arguments(argc, argv);
  if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? kSuccess : kFileError;
  }
  if (args.size() == 2 && args[1] == "--version") {
    std::fputs("natjoin " NATJOIN_VERSION "\n", stdout);
    return std::fflush(stdout) == 0 ? kSuccess : kFileError;
  }
  if (args.size() >= 3 && args[1] == "--check") return run_check(args[2].c_str(), tune);
  if (args.size() <= 2) return finish(kUsageMessage, kUsageError);
  try {
    return run(args[1].c_str(), args[2].c_str(), tune);
  } catch (const std::bad_alloc&) {
    // Memory ran out before the output was opened (reading the input).
    return finish(kMemoryMessage, kMemoryError);
  }
}
