// Starting what a command line asks for.
#pragma once

#include "command_line.h"

namespace door {

// Does what the command line asks: the answer to --help or --version on
// standard output, a usage error's reason and the usage on standard error
// (status 2, nothing sent to the caller), a sysop command, or the caller's
// session for the caller the drop file names. Returns the exit status.
int launch(const CommandLine& command_line);

}  // namespace door
