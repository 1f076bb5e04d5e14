// The text operations the door uses: length, comparison without regard to
// case, upper-casing one byte. Only the letters a to z fold; bytes from 0x80
// up have no case here.
#include "textio.h"

namespace textio {

int text_length(const char* text) {
  int length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

int upper_case(int byte) { return byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte; }

int compare_text_nocase(const char* left, const char* right) {
  for (;; ++left, ++right) {
    const int a = upper_case(static_cast<unsigned char>(*left));
    const int b = upper_case(static_cast<unsigned char>(*right));
    if (a != b) return a - b;
    if (a == 0) return 0;
  }
}

}  // namespace textio
