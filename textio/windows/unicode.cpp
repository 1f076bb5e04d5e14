// Names between the door's spelling and Windows's: UTF-8 in the door (the
// command line arrives as UTF-16 and is turned into UTF-8), UTF-16 for
// every call of the system.
#include "textio/private/cp437.h"
#include "win32.h"

namespace textio::detail {
namespace {

// The code point of the UTF-8 character at text, its length into *length;
// -1 when no well-formed character (no overlong form, no surrogate) starts
// there.
long decode_utf8(const unsigned char* text, int* length) {
  const unsigned char lead = text[0];
  int more = 0;
  long code = 0;
  long least = 0;
  if (lead < 0x80) {
    *length = 1;
    return lead;
  }
  if ((lead & 0xE0) == 0xC0) {
    more = 1, code = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    more = 2, code = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    more = 3, code = lead & 0x07, least = 0x10000;
  } else {
    return -1;
  }
  for (int i = 1; i <= more; ++i) {
    if ((text[i] & 0xC0) != 0x80) return -1;
    code = (code << 6) | (text[i] & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
  *length = more + 1;
  return code;
}

// The code page 437 character of a byte, as a code point.
long cp437_code_point(unsigned char byte) {
  unsigned char encoded[4] = {};
  cp437_to_utf8(byte, encoded);
  int length = 0;
  return decode_utf8(encoded, &length);
}

}  // namespace

bool wide_name(const char* name, wchar_t* wide, int capacity) {
  int used = 0;
  for (const auto* at = reinterpret_cast<const unsigned char*>(name); *at != 0;) {
    int length = 1;
    long code = decode_utf8(at, &length);
    if (code < 0) code = cp437_code_point(*at);
    const int units = code >= 0x10000 ? 2 : 1;
    if (used + units >= capacity) return false;
    if (units == 2) {
      wide[used++] = static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
      wide[used++] = static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      wide[used++] = static_cast<wchar_t>(code);
    }
    at += length;
  }
  wide[used] = L'\0';
  return true;
}

bool utf8_name(const wchar_t* wide, char* out, int capacity) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, capacity, nullptr, nullptr);
  return length > 0;
}

}  // namespace textio::detail
