// The caller's session: the screens, the stored message, the answer and, on
// a yes, the new message, for the caller the launcher started the door for,
// on its console.
#pragma once

#include "save.h"

namespace door {

// The session of the caller of that name: reads the message file, shows the
// screens and the stored message, takes the answer and, on a yes, the new
// message. With a title pause (milliseconds; 0: none) the title screen
// stays until a key or the end of the pause. Returns the exit status.
int run_caller_session(const char* caller_name, int title_pause_ms, const SaveLog& log);

// Copies one screen file to the terminal; ends the process when it cannot
// be opened.
void show_screen(const char* file_name);

// The header line: the name from row 5, column 4, as another caller's
// terminal is sent it (string_control.h), "said," after what was written
// of it.
void draw_header_line(const char* name);

// The idle limit ran out: the notice, nothing saved, status 1.
[[noreturn]] void end_on_idle_limit();

}  // namespace door
