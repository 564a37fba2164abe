// The command line: one flag, --launch / -l.
#pragma once

namespace launcher {

struct CommandLine {
  bool launch = false;
};

// Parses the process arguments. A request for help prints the help to
// standard output and ends the process with status 0; a usage error prints
// its message to standard error and ends it with status 2.
CommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace launcher
