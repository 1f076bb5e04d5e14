// The sysop's reading of the stored bytes (sysop_text.h).
#include "sysop_text.h"

#include "door.h"
#include "textio/cp437.h"
#include "textio/text.h"

namespace door {
namespace {

void add_escaped_byte(SysopLine& line, unsigned char byte) {
  if (byte < 0x20 || byte == 0x7F) {
    constexpr char hex[] = "0123456789abcdef";
    const char escaped[] = {'\\', 'x', hex[byte >> 4], hex[byte & 0x0F], '\0'};
    line.add(escaped);
  } else if (byte == '\\') {
    line.add("\\\\");
  } else {
    unsigned char encoded[3];
    const int length = textio::cp437_to_utf8(byte, encoded);
    for (int i = 0; i < length; ++i) line.add(static_cast<char>(encoded[i]));
  }
}

}  // namespace

void add_escaped(SysopLine& line, const char* text) {
  int length = textio::text_length(text);
  if (length > 0 && text[length - 1] == '\n') --length;
  for (int i = 0; i < length; ++i) add_escaped_byte(line, static_cast<unsigned char>(text[i]));
}

void add_name(SysopLine& line, const char* name) {
  if (textio::compare_text_nocase(name, message_file) == 0) {
    add_escaped(line, name);
  } else {
    line.add(name);
  }
}

void add_file_name(SysopLine& line, const char* name) {
  line.add("\"");
  add_name(line, name);
  line.add("\"");
}

}  // namespace door
