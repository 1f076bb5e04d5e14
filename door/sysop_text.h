// Lines for the sysop's terminal and the save log, never the caller's: the
// stored message's bytes are escaped so a sysop sees what a caller hid in
// them:
//   - bytes 0x00 to 0x1F and 0x7F as \xHH (lower-case hex, so ESC is \x1b);
//   - a backslash as \\;
//   - 0x80 to 0xFF as their code page 437 characters in UTF-8.
#pragma once

#include "drop_file.h"
#include "message.h"
#include "text_line.h"
#include "textio/process.h"

namespace door {

// Room for the longest line: the save log's, a time stamp, four tabs, a
// node and three texts (name and stored lines), each byte at most four when
// escaped, the line feed and the terminating zero. A line cut short would
// lose its end and could stop inside an escape.
inline constexpr int time_stamp_length = textio::utc_time_size - 1;
using SysopLine = TextLine<time_stamp_length + 4 + 4 * (node_capacity + name_capacity + 2 * stored_line_capacity) + 2>;

// The length of a stored text of length bytes without the line feed that
// ends it, when one does: what the sysop is shown of it.
inline int length_without_line_feed(const char* text, int length) {
  return length > 0 && text[length - 1] == '\n' ? length - 1 : length;
}

// A text as the sysop reads it; a line feed that ends it is left out.
void add_escaped(SysopLine& line, const char* text);

// The stored message for a program (show --json), one JSON object on a
// line: the three texts, their bytes in base64 and the time of the save.
// Room for the texts at three bytes of UTF-8 each, the bytes in base64, the
// time, and the names and punctuation around them.
inline constexpr int stored_text_bytes = name_capacity + 2 * stored_line_capacity;
using JsonLine = TextLine<3 * stored_text_bytes + 4 * (stored_text_bytes / 3 + 3) + time_stamp_length + 160>;

// A text as a caller's screen shows it, for a JSON string: up to its first
// zero byte, a line feed that ends it left out, every escape sequence
// removed, and each byte left as the character code page 437 shows for it
// (0x01 as U+263A, 0xB0 as U+2591), in UTF-8; " and \ escaped as JSON
// escapes them. An escape sequence is one of:
//   - ESC [ (CSI), then any parameter bytes (0x30 to 0x3F), any
//     intermediate bytes (0x20 to 0x2F) and one final byte (0x40 to 0x7E);
//     a byte of none of these kinds, where it stands, ends the sequence
//     before it and is text again;
//   - ESC and one of ] P _ ^ X (OSC, DCS, APC, PM, SOS), a string control,
//     up to and including BEL (0x07) or ST (ESC \);
//   - ESC, any intermediate bytes (0x20 to 0x2F), and one more byte of any
//     kind (ESC c, ESC ( B).
// A sequence the end of the text cuts short is removed as far as it goes.
// 0x9B is code page 437's cent sign here, not a one-byte CSI.
void add_json_text(JsonLine& line, const char* text);
// count bytes in base64 (RFC 4648, padded).
void add_base64(JsonLine& line, const char* bytes, int count);
// A file's name as it stands in the directory: the message file's code
// page 437 spelling (in any case) shown in UTF-8, any other name as it is;
// add_file_name puts it in double quotes.
void add_name(SysopLine& line, const char* name);
void add_file_name(SysopLine& line, const char* name);

}  // namespace door
