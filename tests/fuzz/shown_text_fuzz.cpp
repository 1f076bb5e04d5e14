// Another caller's text as the door writes it, under arbitrary input,
// against libvterm: what comes out is the text with bytes left out (never
// one added or changed), each ESC in it begins a sequence the table keeps,
// and a terminal fed it answers nothing, as a UTF-8 terminal (each byte
// from 0x80 up a code page 437 character) and as an 8-bit one, to which
// 0x9B is CSI (the other bytes 0x80 to 0x9F, characters of code page 437
// that such a terminal would take for controls of their own, go to it as
// CAN, which ends a sequence as they do).
#include <vterm.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "door/string_control.h"
#include "harness/screen.h"

namespace {

void require(bool holds, const char* rule) {
  if (holds) return;
  (void)std::fprintf(stderr, "output rule broken: %s\n", rule);  // the abort tells it anyway
  std::abort();
}

bool is_subsequence(const std::string& part, const std::string& whole) {
  std::size_t at = 0;
  for (const char byte : whole) {
    if (at < part.size() && part[at] == byte) ++at;
  }
  return at == part.size();
}

bool escapes_are_kept_sequences(const std::string& shown) {
  for (std::size_t at = 0; at < shown.size(); ++at) {
    if (shown[at] != '\x1B') continue;
    std::size_t next = at + 1;
    if (next >= shown.size() || shown[next] != '[') return false;
    ++next;
    while (next < shown.size() && (std::isdigit(static_cast<unsigned char>(shown[next])) || shown[next] == ';')) ++next;
    if (next >= shown.size() || std::strchr(door::kept_sequence_finals, shown[next]) == nullptr) return false;
  }
  return true;
}

bool eight_bit_terminal_answers(const std::string& shown) {
  std::string line;
  for (const char byte : shown) {
    const auto value = static_cast<unsigned char>(byte);
    line += value >= 0x80 && value <= 0x9F && value != door::eight_bit_csi ? '\x18' : byte;
  }
  VTerm* terminal = vterm_new(25, 80);
  vterm_set_utf8(terminal, 0);
  vterm_screen_reset(vterm_obtain_screen(terminal), 1);
  vterm_input_write(terminal, line.data(), line.size());
  char answer[64];
  const std::size_t answered = vterm_output_read(terminal, answer, sizeof answer);
  vterm_free(terminal);
  return answered > 0;
}

// libvterm 0.1.4 (Debian 12's) writes past its own arrays on a control
// sequence of more than 16 parameters (measured: ESC [, 20 semicolons, m);
// such a text is checked by the rules above alone.
bool libvterm_can_take(const std::string& shown) {
  int separators = 0;
  for (const char byte : shown) separators += byte == ';' || byte == ':' ? 1 : 0;
  return separators <= 15;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), ::strnlen(reinterpret_cast<const char*>(data), size));
  char out[256];
  const int length = door::copy_as_shown(text.c_str(), out, sizeof out);
  const std::string shown(out, static_cast<std::size_t>(length));
  require(length >= 0 && static_cast<std::size_t>(length) <= text.size(), "longer than the text");
  require(std::strlen(out) == shown.size(), "the zero after the length");
  require(is_subsequence(shown, text), "a byte added or changed");
  require(escapes_are_kept_sequences(shown), "an ESC that begins no kept sequence");
  if (!libvterm_can_take(shown)) return 0;
  harness::Screen screen;
  screen.feed(shown);
  require(screen.answers().empty(), "a UTF-8 terminal answered");
  require(!eight_bit_terminal_answers(shown), "an 8-bit terminal answered");
  return 0;
}
