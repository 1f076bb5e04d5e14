// Code page 437 and UTF-8: the one table of the code page's upper half, and
// the conversions a UTF-8 caller's terminal, a UTF-8 file system and the
// sysop's lines need. Pure code: no system calls, no state but what the
// caller holds. Nothing here fails but a name's spelling that does not fit
// (false): a byte or a sequence the code page cannot carry has a result of
// its own (-1, utf8_bell).
#pragma once

namespace textio {

// The UTF-8 of the code page 437 character for a byte from 0x80 up (2 or 3
// bytes into out); a byte below 0x80 is itself. Returns the bytes' number.
int cp437_to_utf8(unsigned char byte, unsigned char* out);

// The UTF-8 of the character code page 437 shows for any byte but zero (1
// to 3 bytes into out), the control bytes included: the PC's glyphs for
// 0x01 to 0x1F and 0x7F (0x01 as U+263A, 0x7F as U+2302), every other byte
// as cp437_to_utf8 gives it. For text that no terminal acts on, where a
// control byte is a character like any other. Returns the bytes' number.
int cp437_glyph_to_utf8(unsigned char byte, unsigned char* out);

}  // namespace textio

namespace textio::detail {
// Copies count bytes to out with each byte from 0x80 up as its character
// in UTF-8, a byte at a time, so the bytes may be cut into parts anywhere.
// out holds 3 * count. Returns the number of bytes in out.
int cp437_to_utf8_text(const unsigned char* bytes, int count, unsigned char* out);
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
