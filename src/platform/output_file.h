// The output document as a file, written so that its path never holds an
// output that looks complete and is not.
//
// A regular output (or a new one) is written into a new file beside it, in
// the same directory, named ".NAME.natjoin-XXXXXX", and renamed over the
// output path only once every byte is written and the file closed: until
// then the path keeps what it held, and a run that fails or is interrupted
// (SIGINT, SIGTERM, SIGHUP) removes the file beside it. A run killed outright
// (SIGKILL, a crash) can leave that file behind, never a partial output. The
// new file takes the existing output's permission bits, owner and group; an
// output given as a symbolic link is written at the file the link names.
//
// The output is written in place instead, as an ordinary open and truncate
// would, where a file beside it cannot be had or would change what the path
// is: outputs that are not regular files (a terminal, a pipe, /dev/null),
// a file with several hard links (each name shows the new output), one whose
// owner or group the new file cannot take, and a directory in which no new
// file can be made. A failure then leaves a regular output empty.
//
// On Windows the file beside the output is moved over it, the console's
// Ctrl-C, Ctrl-Break and close events stand for the signals, the new file
// takes its directory's rights, and the input is told by volume serial
// number and file index (see output_file_windows.cc).
#ifndef NATJOIN_PLATFORM_OUTPUT_FILE_H_
#define NATJOIN_PLATFORM_OUTPUT_FILE_H_

#include <cstddef>
#include <memory>

#include "platform/input_file.h"

namespace natjoin {

class output_file {
 public:
  output_file();
  // Discards the output unless commit() succeeded.
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  // Opens the output at `path` for a run whose input is `input`. False when
  // it cannot be written, or when it is the input file itself (the same
  // path, another spelling of it, a hard or symbolic link, or the same file
  // seen through an overlay); the output path is then left as it was.
  // Writes go out in calls of at most tune.write_piece_bytes.
  bool open(const char* path, const file_identity& input, const tuning& tune);
  // Writes `size` bytes, in calls of at most the piece size. False when a write
  // fails or writes nothing (a full disk, a file-size limit, a pipe whose
  // reader went away).
  bool write(const char* data, std::size_t size);
  // Makes the written bytes the output: closes the file and, when it was
  // written beside the output, renames it over the output path. False when
  // the close or the rename fails; the output is then discarded as by
  // discard().
  bool commit();
  // Ends a failed run: the file beside the output is removed (the output path
  // keeps what it held), an output written in place is emptied when it is a
  // regular file.
  void discard();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// A signal handler for the signals that end a run from outside (SIGINT,
// SIGTERM, SIGHUP; on Windows the console's Ctrl-C, Ctrl-Break and close
// events, `signal_number` being the event): it discards the open output, as
// far as that can be done in a signal handler, then ends the process as the
// signal would have. See set_up_process().
void discard_output_and_end(int signal_number);

}  // namespace natjoin

#endif  // NATJOIN_PLATFORM_OUTPUT_FILE_H_
