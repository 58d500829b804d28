// The console side of a run: its messages and the pause at its end.
#ifndef NATJOIN_PLATFORM_CONSOLE_H_
#define NATJOIN_PLATFORM_CONSOLE_H_

namespace natjoin {

// Prints `line` and an end of line on standard output and flushes it.
void print_line(const char* line);

// Keeps a console window opened for this run on screen until a key is
// pressed, and only when standard input and standard output are both a
// console (terminals); otherwise (pipes, files, scripts) it does nothing at
// all. On Windows the command interpreter's PAUSE does it. Elsewhere it prints
// "Press any key to continue . . ." and reads one key with the terminal in
// non-canonical, no-echo mode, restoring the terminal afterwards.
void pause_console();

}  // namespace natjoin

#endif  // NATJOIN_PLATFORM_CONSOLE_H_
