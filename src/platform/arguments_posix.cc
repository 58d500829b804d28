// The command line on POSIX systems: argv as it is.
#include "platform/arguments.h"

namespace natjoin {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace natjoin
