// The command line on Windows: the UTF-16 one, in UTF-8.
#include <windows.h>
//
#include <shellapi.h>

#include "platform/arguments.h"
#include "platform/windows_text.h"

namespace natjoin {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // Without the UTF-16 arguments the C runtime's own are still a command line.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(to_utf8(wide[i]));
  LocalFree(wide);
  return arguments;
}

}  // namespace natjoin
