// Message entry: the caller types two lines in a small line editor of the
// door's own. Keys arrive unechoed; every key is echoed here first, then
// acted on. One input position serves both lines; position p stands at
// column p + 4 of the line's row.
#include <cstring>

#include "door.h"
#include "drop_file.h"
#include "run_state.h"
#include "screen_layout.h"
#include "textio/console.h"
#include "textio/process.h"

namespace door {
namespace {

constexpr unsigned char enter = 0x0D;
constexpr unsigned char backspace = 0x08;
constexpr unsigned char escape = 0x1B;

// Bytes the message file cannot carry: a zero would end the typed text, a
// line feed would split it into the next field, a Ctrl-Z would end the file
// on reading. They ring the bell and take no position.
bool cannot_be_stored(unsigned char key) { return key == 0x00 || key == 0x0A || key == 0x1A; }

// A key at position p that would turn the escape stored before it into a
// string control, which the next caller's terminal would obey. A position
// past the end of the text follows a blank (the gap is filled with them).
bool would_start_string_control(const char* line, int positions, short p, unsigned char key) {
  if (p == 0 || !introduces_string_control(key)) return false;
  const auto end = static_cast<short>(::strnlen(line, static_cast<std::size_t>(positions)));
  return p <= end && static_cast<unsigned char>(line[p - 1]) == escape;
}

// The next key that may stand at position p of the line; the others ring
// the bell and take no position.
unsigned char read_storable_key(const char* line, int positions, short p) {
  for (;;) {
    const unsigned char key = textio::read_key();
    if (!cannot_be_stored(key) && !would_start_string_control(line, positions, p, key)) return key;
    textio::terminal_print("\a");
  }
}

// After a return to the first line the position can stand beyond the end of
// its text; blanks fill the gap so the saved line is what row 6 shows.
void fill_gap_up_to(char* line, int position) {
  const int end = static_cast<int>(::strnlen(line, first_line_positions));
  if (position > end) std::memset(line + end, ' ', static_cast<std::size_t>(position - end));
}

void echo(unsigned char key) { textio::terminal_print("%c", key); }

// Backspace above position 0: a blank where the cursor stood, and the
// echo's cell blanked on screen with the cursor back on it.
void erase_at(char* line, short& p, unsigned char key) {
  line[p] = ' ';
  textio::terminal_print(" %c", key);
  --p;
}

// The second line, 75 positions, after the echo of each key:
//
//   key          p        stored         written after the echo   next
//   Enter        0 to 74  zero at p      -                        the line ends
//   backspace    0        0x08 at 0      first-line end cell      return to the first line
//   backspace    1 to 74  blank at p     " " 0x08                 p - 1
//   other byte   0 to 74  the byte at p  -                        p + 1; at 75 the line ends
void edit_second_line() {
  char* const line = run.stored_second_line;
  short& p = run.input_position;
  p = 0;
  while (p < second_line_positions) {
    const unsigned char key = read_storable_key(line, second_line_positions, p);
    // The key that ends the second line starts the save: from here on a
    // hang-up waits until the message is saved, and its echo goes out after
    // the save.
    if (key == enter || (key != backspace && p == second_line_positions - 1)) textio::hold_termination_signals();
    echo(key);
    if (key == enter) {
      line[p] = '\0';
      return;
    }
    if (key == backspace && p == 0) {
      line[0] = static_cast<char>(backspace);
      textio::terminal_print(layout::first_line_end_cell);
      edit_first_line(first_line_positions - 1);
      // The key that ended the first line has no further effect here.
      textio::terminal_print(layout::second_line_typing);
      p = 0;
    } else if (key == backspace) {
      erase_at(line, p, key);
    } else {
      line[p++] = static_cast<char>(key);
    }
  }
  line[second_line_positions] = '\0';
}

}  // namespace

// The first line, 74 positions, from start (0, or 73 on a return from the
// second line), after the echo of each key:
//
//   key          p        stored         written after the echo   next
//   Enter        0        nothing        abort notice             abandon: status 1
//   Enter        1 to 73  zero at p      -                        the line ends
//   backspace    0        0x08 at 0      " " and the bell         p stays 0
//   backspace    1 to 73  blank at p     " " 0x08                 p - 1
//   other byte   0 to 73  the byte at p  -                        p + 1; at 74 the line ends
void edit_first_line(short start) {
  char* const line = run.typed_first_line;
  short& p = run.input_position;
  p = start;
  while (p < first_line_positions) {
    const unsigned char key = read_storable_key(line, first_line_positions, p);
    echo(key);
    if (key == enter && p == 0) {
      textio::terminal_print(layout::abort_notice);
      textio::exit_process(1);
    }
    if (key == enter) {
      line[p] = '\0';
      return;
    }
    if (key == backspace && p == 0) {
      line[0] = static_cast<char>(backspace);
      textio::terminal_print(" \a");
    } else if (key == backspace) {
      erase_at(line, p, key);
    } else {
      fill_gap_up_to(line, p);
      line[p++] = static_cast<char>(key);
    }
  }
}

int enter_message() {
  show_screen(layout::main_screen);
  draw_header_line(run.caller_name);
  textio::terminal_print(layout::first_line_typing);
  edit_first_line(0);
  textio::terminal_print(layout::second_line_typing);
  edit_second_line();
  return save_message(run.caller_name, run.typed_first_line, run.stored_second_line);
}

}  // namespace door
