// Code page 437 and UTF-8: the characters of the code page's bytes in
// UTF-8, for the sysop's lines. Pure code: no system calls, no state.
//
// Error handling: nothing here fails; every byte has a character.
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
