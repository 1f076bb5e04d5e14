// The keys the door acts on by their codes, as read_key gives them
// (textio/console.h): Enter as CR, and backspace as 0x08 whether the
// terminal sends it as 0x08 or DEL.
#pragma once

namespace door {

inline constexpr unsigned char enter = 0x0D;
inline constexpr unsigned char backspace = 0x08;

}  // namespace door
