// Text helpers: length, comparison without regard to case, upper-casing
// one byte. Only the letters a to z fold; bytes from 0x80 up have no case
// here. Pure code: no system calls, no state.
//
// Error handling: nothing here fails.
#pragma once

namespace textio {

int text_length(const char* text);
// 0 when the texts are equal with a to z folded onto A to Z; else non-zero.
int compare_text_nocase(const char* left, const char* right);
// a to z become A to Z; every other value, -1 included, stays.
int upper_case(int byte);

}  // namespace textio
