// The one rule of what a caller's text may carry to another caller's
// terminal: no string control (OSC, DCS, APC, PM, SOS), which starts with
// ESC and one of ] P _ ^ X. It is never art, and on today's terminals it
// can set the clipboard or the title. Neither the caller name nor a typed
// message may carry one; every other escape sequence stays.
#pragma once

namespace door {

inline constexpr unsigned char escape = 0x1B;

inline bool introduces_string_control(unsigned char byte) {
  return byte == ']' || byte == 'P' || byte == '_' || byte == '^' || byte == 'X';
}

// Whether byte, standing directly after previous, starts a string control.
inline bool starts_string_control(unsigned char previous, unsigned char byte) {
  return previous == escape && introduces_string_control(byte);
}

}  // namespace door
