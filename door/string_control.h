// What one caller's text may carry to another caller's terminal.
//
// At input: no string control (OSC, DCS, APC, PM, SOS), which starts with
// ESC and one of ] P _ ^ X. It is never art, and on today's terminals it
// can set the clipboard or the title. Neither the caller name nor a typed
// message may carry one.
//
// On output, in every text of one caller that the door writes to another
// (the author and the caller name in the header line, the stored message's
// two lines), only what draws: text, colours and cursor moves, as ANSI art
// has them. Whatever makes a terminal answer (an answer comes back as keys)
// or changes it past the door goes:
//
//   bytes                                            written
//   0x20-0x7E, 0x7F, 0x80-0xFF (code page 437)       as they are
//   ENQ, SO, SI (answerback, character sets)         no
//   every other control byte but ESC                 as it is
//   ESC [ digits and ; only, a final of the table    as it is
//   any other ESC [ ... up to its final (0x40-0x7E)  no, whole
//   ESC ] P X ^ _ up to BEL or ST (ESC \, 0x9C)      no, whole
//   ESC, any intermediates (0x20-0x2F), a final      no, whole (ESC c, ESC Z, ESC ( 0)
//   0x9B (CSI), parameters, a final the table        no, whole: an 8-bit terminal
//     does not keep                                    takes it for a query
//   0x9B followed by anything else                   as it is (a character)
//   a sequence the end of the text cuts short        no
//
// After ESC, a byte outside 0x20-0x7E ends the sequence unfinished: what
// came of it is dropped and that byte counts on its own. A string control's
// text is dropped up to its end, or up to an ESC, which starts a sequence
// of its own (ESC \ among them).
//
// 0x9B may stay, as a character, where an ESC never does, so its sequence
// is read as an 8-bit terminal reads it:
//   - the control bytes but ESC, CAN and SUB (which the terminal acts on
//     inside the sequence) and DEL (which it passes over) belong to it;
//   - an ESC sequence dropped from inside it, or another 0x9B sequence
//     dropped after it, leaves it going on;
//   - CAN, SUB, a byte from 0x80 up, a kept ESC sequence, and the end of the
//     text before any parameter end it, 0x9B and what came staying as
//     characters.
#pragma once

namespace door {

inline constexpr unsigned char escape = 0x1B;
inline constexpr unsigned char bell = 0x07;

// The byte classes of an escape sequence: its intermediate bytes, and the
// final byte of an ESC [ sequence (a control sequence).
inline bool is_intermediate(unsigned char byte) { return byte >= 0x20 && byte <= 0x2F; }
inline bool is_control_sequence_final(unsigned char byte) { return byte >= 0x40 && byte <= 0x7E; }

inline bool introduces_string_control(unsigned char byte) {
  return byte == ']' || byte == 'P' || byte == '_' || byte == '^' || byte == 'X';
}

// Whether byte, standing directly after previous, starts a string control.
inline bool starts_string_control(unsigned char previous, unsigned char byte) {
  return previous == escape && introduces_string_control(byte);
}

// The final bytes of the ESC [ sequences another caller's terminal is sent:
// m (colours); H f A B C D E F G d (cursor moves); J K (erasing); s u
// (saving and restoring the cursor).
inline constexpr char kept_sequence_finals[] = "mHfABCDEFGdJKsu";
// The control bytes it is never sent: ENQ (a terminal answers it with its
// answerback), SO and SI (they switch its character set).
inline constexpr unsigned char dropped_controls[] = {0x05, 0x0E, 0x0F};
// The 8-bit forms of CSI and of the string terminator.
inline constexpr unsigned char eight_bit_csi = 0x9B;
inline constexpr unsigned char eight_bit_st = 0x9C;

// Copies text into out (capacity bytes, the terminating zero included) as
// another caller's terminal is sent it, by the table above, in one pass;
// nothing is ever added, so a field's capacity holds a text of that field.
// A text too long for out is cut as if it ended there. Returns the length
// of what out holds.
int copy_as_shown(const char* text, char* out, int capacity);

}  // namespace door
