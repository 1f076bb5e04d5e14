// The sysop's commands, and the lines the door writes for the sysop and the
// host, never for the caller.
#pragma once

#include "textio/text_files.h"

namespace door {

// The sysop's commands (show, clear, init), run in the door directory;
// json: show's answer as one JSON object, for programs. Returns the exit
// status.
int run_sysop_command(const char* command, bool json);

// A failure told to the sysop, on a line of its own on standard error.
void tell_sysop(const char* message);

// Text for the host's log on standard error, unless standard error is the
// caller's own channel, whose screen it would break (the host then logs
// nothing of the door).
void tell_host(const char* text);

// The line that tells the host which file failed a run and why:
// "qovi: NAME: reason", the message file's name as show writes it.
void tell_host_why(const char* file_name, const textio::Failure& failure);

}  // namespace door
