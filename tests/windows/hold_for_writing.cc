// A second process for the Windows tests of tests/cli/windows_test.sh, that
// opens a file for writing as an editor or a logger would:
//
//   hold_for_writing PATH        opens PATH for writing (sharing reads,
//                                writes and deletes, so that the file may
//                                even be replaced), prints "held", keeps it open
//                                until its standard input ends
//   hold_for_writing PATH --try  opens PATH for writing and closes it again
//
// It prints "held" or "opened" on success (status 0), and "refused" with
// the system's error code when the open fails (status 1; a sharing
// violation is 32).
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hold_for_writing PATH [--try]\n");
    return 2;
  }
  const bool only_try = argc > 2 && std::strcmp(argv[2], "--try") == 0;
  HANDLE file =
      CreateFileA(argv[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("refused %lu\n", GetLastError());
    return 1;
  }
  std::printf(only_try ? "opened\n" : "held\n");
  std::fflush(stdout);
  if (!only_try) {
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
           got > 0) {
    }
  }
  CloseHandle(file);
  return 0;
}
