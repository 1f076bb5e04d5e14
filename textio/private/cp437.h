// Inside the layer: the conversions between code page 437 and UTF-8 that
// the console and the names take in whole texts, and the decoding of a
// UTF-8 caller's keys. Pure code, as cp437.h.
#pragma once

#include "textio/cp437.h"
#include "textio/private/text.h"

namespace textio::detail {
// Copies count bytes to out with each byte from 0x80 up as its character
// in UTF-8, a byte at a time, so the bytes may be cut into parts anywhere.
// out holds 3 * count. Returns the number of bytes in out.
int cp437_to_utf8_text(const unsigned char* bytes, int count, unsigned char* out);
// The same with each line feed as CR LF and each CR as carriage says (the
// line ends of copy_with_line_ends), all in the one pass.
int cp437_to_utf8_with_line_ends(const unsigned char* bytes, int count, unsigned char* out, CarriageReturn carriage);
// A file's name with each byte from 0x80 up written as its code page 437
// character in UTF-8, the way a UTF-8 file system spells it, into spelled
// (capacity bytes). False when it does not fit, or when the name has no
// such byte and so no other spelling.
bool cp437_name_in_utf8(const char* name, char* spelled, int capacity);
// Whether a text is well-formed UTF-8 (no overlong form, no surrogate,
// nothing beyond U+10FFFF); plain ASCII is.
bool is_utf8(const char* text);
// The code page 437 byte (0x80..0xFF) for a code point, or -1 when the
// upper half of the table has none.
int cp437_byte(unsigned code_point);
inline constexpr int utf8_more = -1;  // sequence not complete yet
inline constexpr int utf8_bell = -2;  // ill-formed, or not in code page 437
struct Utf8Input {
  unsigned code_point;
  unsigned char needed, lower, upper;
};  // zero = fresh
// Feeds one byte: a key byte 0..255, utf8_more, or utf8_bell. When the byte
// ended an ill-formed subsequence without belonging to it, *again is set:
// the same byte is to be fed once more (C3 41 gives a bell, then 'A').
int utf8_decode(Utf8Input* input, unsigned char byte, bool* again);
}  // namespace textio::detail
