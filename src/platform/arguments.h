// The command line as the run sees it.
#ifndef NATJOIN_PLATFORM_ARGUMENTS_H_
#define NATJOIN_PLATFORM_ARGUMENTS_H_

#include <string>
#include <vector>

namespace natjoin {

// The program's arguments, its own name first, as `main` received them in
// `argc` and `argv`. On POSIX they are argv's bytes as they are. On Windows
// they are read again from the process's UTF-16 command line and given in
// UTF-8, so that a path in any script reaches input_file and output_file
// whole, whatever the ANSI code page; they then convert it back to UTF-16.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace natjoin

#endif  // NATJOIN_PLATFORM_ARGUMENTS_H_
