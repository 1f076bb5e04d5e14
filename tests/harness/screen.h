// What the caller sees: the door's output fed into a real terminal emulator
// (libvterm), 80 columns by 25 rows, as an IBM PC palette terminal shows it.
//
// Rows and columns count from 1 at the top left, as in the door's screen
// layout. Colours are PC palette indexes 0..15; bold with a foreground colour
// 30-37 shows its bright form (8..15).
//
// The door's byte stream is 8-bit code page 437. libvterm's own 8-bit mode
// would take 0x80-0x9F as C1 controls (0x9B as CSI) and fold 0xA0-0xFF to
// seven bits, so each byte from 0x80 up is handed to it as the Unicode
// character that code page 437 gives it; controls and ASCII go through as
// they are (a zero byte is ignored, as libvterm does).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct VTerm;
struct VTermScreen;
struct VTermState;

namespace harness {

// The Unicode character that code page 437 shows for a byte from 0x80 up;
// the byte itself below that.
char32_t cp437_character(unsigned char byte);

// Appends the UTF-8 of a character of the Basic Multilingual Plane.
void append_utf8(std::string& out, char32_t code);

// PC palette indexes.
enum PcColour : int {
  black = 0,
  red = 1,
  green = 2,
  brown = 3,
  blue = 4,
  magenta = 5,
  cyan = 6,
  light_grey = 7,
  dark_grey = 8,
  bright_red = 9,
  bright_green = 10,
  yellow = 11,
  bright_blue = 12,
  bright_magenta = 13,
  bright_cyan = 14,
  white = 15,
};

class Screen {
 public:
  static constexpr int rows = 25;
  static constexpr int columns = 80;

  Screen();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  Screen(Screen&& other) noexcept;
  Screen& operator=(Screen&& other) noexcept;

  // Feeds bytes as the terminal receives them.
  void feed(std::string_view bytes);
  // Feeds bytes as a UTF-8 terminal receives them: handed on unchanged.
  void feed_utf8(std::string_view bytes);
  // What the terminal has sent back since the last call: its answers to the
  // queries among the bytes fed (a device status report, its attributes),
  // as they would reach the program.
  std::string answers();

  // The character in a cell as a Unicode code point (0xB0 shows as U+2591);
  // a blank (never written) cell gives a space.
  char32_t character(int row, int column) const;
  // The same as the code page 437 byte that drew it; '?' for a character
  // that code page 437 has not.
  char byte(int row, int column) const;

  // Colours as PC palette indexes 0..15, or -1 for a colour outside the
  // palette. The terminal's default foreground shows as light grey (7) and
  // its default background as black (0); the default_ queries tell them
  // apart from colours set explicitly.
  int foreground(int row, int column) const;
  int background(int row, int column) const;
  bool default_foreground(int row, int column) const;
  bool default_background(int row, int column) const;
  bool bold(int row, int column) const;

  // The cursor, 1-based.
  int cursor_row() const;
  int cursor_column() const;

  // The characters of a row as code page 437 bytes, trailing blanks removed.
  std::string row_text(int row) const;
  // length cells of a row from column, blanks kept.
  std::string text(int row, int column, int length) const;

 private:
  VTerm* terminal_;
  VTermScreen* screen_;
  VTermState* state_;
};

}  // namespace harness
