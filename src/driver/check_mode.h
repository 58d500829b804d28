// natjoin --check INPUT: the document's diagnostics and summary on standard
// output, and no output document.
#ifndef NATJOIN_DRIVER_CHECK_MODE_H_
#define NATJOIN_DRIVER_CHECK_MODE_H_

#include "util/tuning.h"

namespace natjoin {

// Brings the file at `input_path` whole into memory as a join does, prints
// check_document's report for it (naming the file by `input_path`) and
// returns the exit status (messages.h): 0 with no diagnostic,
// kDiagnosticsFound with some; 1 with the input message when the file cannot be opened or read or
// changed while it was checked; 1 and no message when the report cannot be
// printed; 3 with the memory message when memory runs out. Never pauses: it
// is run from a shell, not from a console window opened for it. `tune` is
// the run's tuning, for the file and the join alike.
int run_check(const char* input_path, const tuning& tune);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_CHECK_MODE_H_
