// What a process that runs natjoin once sets up before it starts.
#ifndef NATJOIN_PLATFORM_PROCESS_H_
#define NATJOIN_PLATFORM_PROCESS_H_

#include "util/tuning.h"

namespace natjoin {

// Sets the process up for a run: SIGPIPE and SIGXFSZ ignored (a write to a
// pipe without a reader, or past a file-size limit, fails and is reported
// instead of killing the run); SIGINT, SIGTERM and SIGHUP, unless they were
// ignored when natjoin started, discard the open output before they end the
// process; and the allocator tuned for one short run (tune.malloc_map_from
// and malloc_trim_from). On Windows: the console's Ctrl-C, Ctrl-Break and
// close events discard the open output, standard output is binary, and no
// error dialog box waits for a click.
void set_up_process(const tuning& tune);

}  // namespace natjoin

#endif  // NATJOIN_PLATFORM_PROCESS_H_
