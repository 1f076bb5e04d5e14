// Inside the layer: the bytes of a DOS text file's rules, the rules on a
// block as it arrives, the line ends' way out (each line feed as CR LF, in
// one pass with the caller's encoding), and the copy of a text into a
// field. Pure code, as text.h.
#pragma once

#include <cstring>

#include "textio/text.h"

namespace textio::detail {

inline constexpr unsigned char line_feed = 0x0A;
inline constexpr unsigned char carriage_return = 0x0D;
inline constexpr unsigned char ctrl_z = 0x1A;

// The first byte of [from, end) that is byte, or nullptr.
inline const unsigned char* find(const unsigned char* from, const unsigned char* end, unsigned char byte) {
  return static_cast<const unsigned char*>(std::memchr(from, byte, static_cast<std::size_t>(end - from)));
}

// Copies count bytes to out, each line feed as CR LF and every other byte as
// it is (copy_with_line_ends with CRs kept); out must hold twice count.
// Returns the number of bytes in out.
int expand_line_feeds(const unsigned char* bytes, int count, unsigned char* out);

// Copies a run of bytes as a channel wants it (as it is, each 0xFF doubled,
// or in UTF-8); returns the number of bytes in out.
using CopyRun = int (*)(const unsigned char* bytes, int count, unsigned char* out);
int copy_run_as_is(const unsigned char* bytes, int count, unsigned char* out);

// What becomes of a CR on its way out: kept, dropped (a text file's, by its
// reading rules) or sent as CR NUL (telnet while the door's BINARY is off).
enum class CarriageReturn { kept, dropped, with_nul };

// How bytes leave for the caller: each line feed as CR LF, each CR as
// carriage_return says, and the runs between them through copy_run, which
// makes each byte at most growth bytes (2 at the least, for CR LF).
struct LineEnds {
  CarriageReturn carriage_return;
  CopyRun copy_run;
  int growth;
};

// Copies count bytes to out in one pass as ends says: a run at a time, up to
// the next CR or line feed, found by memchr. Every byte is done on its own,
// so the bytes may be cut anywhere. out holds ends.growth * count. Returns
// the number of bytes in out.
int copy_with_line_ends(const unsigned char* bytes, int count, unsigned char* out, const LineEnds& ends);

// The first Ctrl-Z of a block cuts it: returns the bytes before it, setting
// *ended_by_ctrl_z when there was one.
int cut_at_ctrl_z(const unsigned char* block, int count, bool* ended_by_ctrl_z);

// The reading rules of a DOS text file, on a block as it arrives: drops
// every CR and cuts at the first Ctrl-Z, in place, setting *ended_by_ctrl_z
// when it met one (the file then ends for good). Returns the bytes left.
int apply_reading_rules(unsigned char* block, int count, bool* ended_by_ctrl_z);

// Copies a text into a field of capacity bytes. A text that does not fit
// leaves an empty text, which names no file, and gives false.
bool copy_text(char* to, const char* from, int capacity);

}  // namespace textio::detail
