// The sysop's reading of the stored bytes (sysop_text.h).
#include "sysop_text.h"

#include "message_file.h"
#include "string_control.h"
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

// Where a byte stands as an escape sequence is read (add_json_text).
enum class Reading {
  text,
  after_escape,
  escape_intermediates,
  csi_parameters,
  csi_intermediates,
  string,
  string_escape
};

bool is_parameter(unsigned char byte) { return byte >= 0x30 && byte <= 0x3F; }

// The state after the byte that follows an ESC.
Reading after_escape(unsigned char byte) {
  if (byte == '[') return Reading::csi_parameters;
  if (introduces_string_control(byte)) return Reading::string;
  return is_intermediate(byte) ? Reading::escape_intermediates : Reading::text;
}

// One byte inside a CSI: the state after it, or text with *again set when
// the byte belongs to no CSI and is to be read again as text.
Reading in_control_sequence(Reading state, unsigned char byte, bool* again) {
  if (state == Reading::csi_parameters && is_parameter(byte)) return state;
  if (is_intermediate(byte)) return Reading::csi_intermediates;
  *again = !is_control_sequence_final(byte);
  return Reading::text;
}

void add_json_character(JsonLine& line, unsigned char byte) {
  if (byte == '"' || byte == '\\') line.add('\\');
  unsigned char encoded[3];
  const int length = textio::cp437_glyph_to_utf8(byte, encoded);
  for (int i = 0; i < length; ++i) line.add(static_cast<char>(encoded[i]));
}

}  // namespace

void add_json_text(JsonLine& line, const char* text) {
  const int length = length_without_line_feed(text, textio::text_length(text));
  Reading state = Reading::text;
  for (int i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    bool again = false;
    switch (state) {
      case Reading::text:
        if (byte == escape) {
          state = Reading::after_escape;
        } else {
          add_json_character(line, byte);
        }
        break;
      case Reading::after_escape:
        // A second ESC begins a sequence of its own, as on a terminal.
        if (byte != escape) state = after_escape(byte);
        break;
      case Reading::escape_intermediates:
        if (!is_intermediate(byte)) state = Reading::text;
        break;
      case Reading::csi_parameters:
      case Reading::csi_intermediates:
        state = in_control_sequence(state, byte, &again);
        break;
      case Reading::string:
        if (byte == bell) state = Reading::text;
        if (byte == escape) state = Reading::string_escape;
        break;
      case Reading::string_escape:
        // ST ends the string; any other byte is the string's again.
        again = byte != '\\';
        state = again ? Reading::string : Reading::text;
        break;
    }
    if (again) --i;
  }
}

void add_base64(JsonLine& line, const char* bytes, int count) {
  constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int at = 0; at < count; at += 3) {
    const int left = count - at;
    unsigned group = static_cast<unsigned char>(bytes[at]) << 16U;
    if (left > 1) group |= static_cast<unsigned char>(bytes[at + 1]) << 8U;
    if (left > 2) group |= static_cast<unsigned char>(bytes[at + 2]);
    for (int digit = 0; digit < 4; ++digit) {
      const bool padding = digit > left;
      line.add(padding ? '=' : digits[(group >> (18 - 6 * digit)) & 0x3FU]);
    }
  }
}

void add_escaped(SysopLine& line, const char* text) {
  const int length = length_without_line_feed(text, textio::text_length(text));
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
