// Console control events and the standard streams for a process that runs
// natjoin once, on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/output_file.h"
#include "platform/process.h"

namespace natjoin {

namespace {

// Ctrl-C, Ctrl-Break, a closed console window, a logoff or a shutdown: the
// open output is discarded, then the next handler (the default one) ends
// the process as it would have.
BOOL WINAPI on_console_event(DWORD event) {
  discard_output_and_end(static_cast<int>(event));
  return FALSE;
}

}  // namespace

void set_up_process(const tuning&) {
  // A drive without its medium or a crash reports itself to the run, not in
  // a dialog box that waits for someone to close it.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // Messages end in a line feed alone, as on every other system; the C
  // runtime would otherwise write CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace natjoin
