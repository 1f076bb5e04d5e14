// Inside the layer: the bytes of a DOS text file's rules, the rules on a
// block as it arrives, the line feed's way out as CR LF, and the copy of a
// text into a field. Pure code, as text.h.
#pragma once

#include "textio/text.h"

namespace textio::detail {

inline constexpr unsigned char line_feed = 0x0A;
inline constexpr unsigned char carriage_return = 0x0D;
inline constexpr unsigned char ctrl_z = 0x1A;

// Copies count bytes to out, each line feed as CR LF; out must hold twice
// count. Returns the number of bytes in out.
int expand_line_feeds(const unsigned char* bytes, int count, unsigned char* out);

// The reading rules of a DOS text file, on a block as it arrives: drops
// every CR and cuts at the first Ctrl-Z, in place, setting *ended_by_ctrl_z
// when it met one (the file then ends for good). Returns the bytes left.
int apply_reading_rules(unsigned char* block, int count, bool* ended_by_ctrl_z);

// Copies a text into a field of capacity bytes. A text that does not fit
// leaves an empty text, which names no file, and gives false.
bool copy_text(char* to, const char* from, int capacity);

}  // namespace textio::detail
