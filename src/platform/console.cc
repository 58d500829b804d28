// Messages on standard output and the end-of-run pause.
#include "platform/console.h"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace natjoin {

void print_line(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void pause_console() {
#ifdef _WIN32
  // PAUSE is the command interpreter's; without a console on both sides (a
  // script, a pipe, a file) it would print its prompt there and wait on
  // nothing, so there it is not called.
  DWORD mode;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) ||
      !GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode))
    return;
  std::fflush(stdout);
  (void)std::system("PAUSE");
#else
  // A POSIX host has no PAUSE command, and starting a shell only to have it
  // fail would print on standard error; so the pause is done here.
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return;
  struct termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
  std::fputs("Press any key to continue . . .", stdout);
  std::fflush(stdout);
  struct termios raw = saved;
  // Without ISIG a Ctrl-C is a key like any other, so the terminal is always
  // restored rather than left without echo by a signal.
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
    char key;
    while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  }
  std::fputc('\n', stdout);
  std::fflush(stdout);
#endif
}

}  // namespace natjoin
