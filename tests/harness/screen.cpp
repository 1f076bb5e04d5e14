#include "screen.h"

#include <vterm.h>

#include <stdexcept>
#include <utility>

namespace harness {
namespace {

// Code page 437, bytes 0x80 to 0xFF.
constexpr char32_t cp437_upper_half[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

VTermPos position(int row, int column) {
  if (row < 1 || row > Screen::rows || column < 1 || column > Screen::columns)
    throw std::out_of_range("cell " + std::to_string(row) + ";" + std::to_string(column) + " is off the screen");
  return VTermPos{row - 1, column - 1};
}

VTermScreenCell cell_at(VTermScreen* screen, int row, int column) {
  VTermScreenCell cell{};
  if (vterm_screen_get_cell(screen, position(row, column), &cell) == 0)
    throw std::runtime_error("libvterm gave no cell at " + std::to_string(row) + ";" + std::to_string(column));
  return cell;
}

// A colour as a palette index: indexed colours directly, RGB ones by their
// match in the terminal's sixteen-colour palette.
int palette_index(VTermState* state, const VTermColor& colour) {
  if (VTERM_COLOR_IS_INDEXED(&colour)) return colour.indexed.idx < 16 ? colour.indexed.idx : -1;
  for (int index = 0; index < 16; ++index) {
    VTermColor entry{};
    vterm_state_get_palette_color(state, index, &entry);
    if (VTERM_COLOR_IS_RGB(&entry) && entry.rgb.red == colour.rgb.red && entry.rgb.green == colour.rgb.green &&
        entry.rgb.blue == colour.rgb.blue)
      return index;
  }
  return -1;
}

}  // namespace

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

char32_t cp437_character(unsigned char byte) { return byte < 0x80 ? byte : cp437_upper_half[byte - 0x80]; }

Screen::Screen() : terminal_(vterm_new(rows, columns)) {
  if (terminal_ == nullptr) throw std::runtime_error("vterm_new failed");
  // feed() turns the code page 437 bytes into UTF-8.
  vterm_set_utf8(terminal_, 1);
  state_ = vterm_obtain_state(terminal_);
  // An IBM PC palette terminal: bold with colours 30-37 gives 8-15.
  vterm_state_set_bold_highbright(state_, 1);
  screen_ = vterm_obtain_screen(terminal_);
  vterm_screen_reset(screen_, 1);
}

Screen::~Screen() {
  if (terminal_ != nullptr) vterm_free(terminal_);
}

Screen::Screen(Screen&& other) noexcept
    : terminal_(std::exchange(other.terminal_, nullptr)),
      screen_(std::exchange(other.screen_, nullptr)),
      state_(std::exchange(other.state_, nullptr)) {}

Screen& Screen::operator=(Screen&& other) noexcept {
  if (this != &other) {
    if (terminal_ != nullptr) vterm_free(terminal_);
    terminal_ = std::exchange(other.terminal_, nullptr);
    screen_ = std::exchange(other.screen_, nullptr);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

void Screen::feed(std::string_view bytes) {
  std::string translated;
  translated.reserve(bytes.size());
  for (const char byte : bytes) append_utf8(translated, cp437_character(static_cast<unsigned char>(byte)));
  feed_utf8(translated);
}

void Screen::feed_utf8(std::string_view bytes) {
  vterm_input_write(terminal_, bytes.data(), bytes.size());
  vterm_screen_flush_damage(screen_);
}

std::string Screen::answers() {
  std::string sent;
  char chunk[256];
  std::size_t got = 0;
  while ((got = vterm_output_read(terminal_, chunk, sizeof chunk)) > 0) sent.append(chunk, got);
  return sent;
}

char32_t Screen::character(int row, int column) const {
  const VTermScreenCell cell = cell_at(screen_, row, column);
  return cell.chars[0] == 0 ? U' ' : static_cast<char32_t>(cell.chars[0]);
}

char Screen::byte(int row, int column) const {
  const char32_t code = character(row, column);
  if (code < 0x80) return static_cast<char>(code);
  for (int byte = 0x80; byte <= 0xFF; ++byte)
    if (cp437_upper_half[byte - 0x80] == code) return static_cast<char>(byte);
  return '?';
}

int Screen::foreground(int row, int column) const {
  const VTermScreenCell cell = cell_at(screen_, row, column);
  if (VTERM_COLOR_IS_DEFAULT_FG(&cell.fg)) return light_grey;
  return palette_index(state_, cell.fg);
}

int Screen::background(int row, int column) const {
  const VTermScreenCell cell = cell_at(screen_, row, column);
  if (VTERM_COLOR_IS_DEFAULT_BG(&cell.bg)) return black;
  return palette_index(state_, cell.bg);
}

bool Screen::default_foreground(int row, int column) const {
  const VTermScreenCell cell = cell_at(screen_, row, column);
  return VTERM_COLOR_IS_DEFAULT_FG(&cell.fg);
}

bool Screen::default_background(int row, int column) const {
  const VTermScreenCell cell = cell_at(screen_, row, column);
  return VTERM_COLOR_IS_DEFAULT_BG(&cell.bg);
}

bool Screen::bold(int row, int column) const { return cell_at(screen_, row, column).attrs.bold != 0; }

int Screen::cursor_row() const {
  VTermPos cursor{};
  vterm_state_get_cursorpos(state_, &cursor);
  return cursor.row + 1;
}

int Screen::cursor_column() const {
  VTermPos cursor{};
  vterm_state_get_cursorpos(state_, &cursor);
  return cursor.col + 1;
}

std::string Screen::row_text(int row) const {
  std::string line = text(row, 1, columns);
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

std::string Screen::text(int row, int column, int length) const {
  std::string cells;
  for (int at = column; at < column + length; ++at) cells += byte(row, at);
  return cells;
}

}  // namespace harness
