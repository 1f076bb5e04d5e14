// The save log: one line appended after every save of a caller's message
// that succeeded, its fields separated by tabs:
//
//   time         the time in UTC, as utc_timestamp writes it (process.h)
//   node         the node the drop file names, or empty
//   author       the caller name
//   first line   the typed first line
//   second line  the typed second line
//
// Each text as the sysop reads it (sysop_text.h), a line feed at the end.
#pragma once

#include "sysop_text.h"

namespace door {

// Where the log goes and the node it names. path nullptr: no log. Both
// texts live as long as the run.
struct SaveLog {
  const char* path = nullptr;
  const char* node = "";
};

// The line for a save of these texts into *line. False when there is no
// time to be had: there is then no line to write.
bool make_save_log_line(SysopLine* line, const SaveLog& log, const char* author, const char* first_line,
                        const char* second_line);

}  // namespace door
