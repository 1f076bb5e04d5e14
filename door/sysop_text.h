// Lines for the sysop's terminal and the save log, never the caller's: the
// stored message's bytes are escaped so a sysop sees what a caller hid in
// them: bytes 0x00 to 0x1F and 0x7F as \xHH (lower-case hex, so ESC is
// \x1b), a backslash as \\, 0x80 to 0xFF as their code page 437
// characters in UTF-8.
#pragma once

#include "drop_file.h"
#include "message.h"
#include "text_line.h"

namespace door {

// Room for the longest line: the save log's, a time stamp, four tabs, a
// node and three texts (name and stored lines), each byte at most four
// when escaped, the line feed and the terminating zero. A line cut short
// would lose its end and could stop inside an escape.
inline constexpr int time_stamp_length = 20;
using SysopLine = TextLine<time_stamp_length + 4 + 4 * (node_capacity + name_capacity + 2 * stored_line_capacity) + 2>;

// A text as the sysop reads it; a line feed that ends it is left out.
void add_escaped(SysopLine& line, const char* text);
// A file's name as it stands in the directory: the message file's code
// page 437 spelling (in any case) shown in UTF-8, any other name as it is;
// add_file_name puts it in double quotes.
void add_name(SysopLine& line, const char* name);
void add_file_name(SysopLine& line, const char* name);

}  // namespace door
