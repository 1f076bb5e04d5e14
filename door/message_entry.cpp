// Message entry: the caller types two lines in a small line editor of the
// door's own. Keys arrive unechoed; every key is echoed here first, then
// acted on. One input position serves both lines; position p stands at
// column p + 4 of the line's row.
#include <cstring>

#include "door.h"
#include "run_state.h"
#include "screen_layout.h"
#include "textio/textio.h"

namespace door {
namespace {

constexpr unsigned char enter = 0x0D;
constexpr unsigned char backspace = 0x08;

// Bytes the message file cannot carry: a zero would end the typed text, a
// line feed would split it into the next field, a Ctrl-Z would end the file
// on reading. They ring the bell and take no position.
bool cannot_be_stored(unsigned char key) { return key == 0x00 || key == 0x0A || key == 0x1A; }

unsigned char read_storable_key() {
  for (;;) {
    const unsigned char key = textio::read_key();
    if (!cannot_be_stored(key)) return key;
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

void edit_second_line() {
  char* const line = run.stored_second_line;
  short& p = run.input_position;
  p = 0;
  while (p < second_line_positions) {
    const unsigned char key = read_storable_key();
    echo(key);
    //   key        p        stored           written after the echo    next
    if (key == enter) {  // Enter  0 to 74  zero at p        -                         line ends
      line[p] = '\0';
      return;
    }
    if (key == backspace && p == 0) {  // 0  0x08 at 0  first-line end cell  return to the first line
      line[0] = static_cast<char>(backspace);
      textio::terminal_print(layout::first_line_end_cell);
      edit_first_line(first_line_positions - 1);
      textio::terminal_print(layout::second_line_typing);
      p = 0;
      continue;
    }
    if (key == backspace) {  // 1 to 74  blank at p  " " and 0x08  p - 1
      line[p] = ' ';
      textio::terminal_print(" %c", key);
      --p;
      continue;
    }
    line[p++] = static_cast<char>(key);  // any other byte: stored at p, p + 1
  }
  line[second_line_positions] = '\0';
}

}  // namespace

void edit_first_line(short start) {
  char* const line = run.typed_first_line;
  short& p = run.input_position;
  p = start;
  while (p < first_line_positions) {
    const unsigned char key = read_storable_key();
    echo(key);
    //   key        p        stored           written after the echo    next
    if (key == enter && p == 0) {  // Enter  0  nothing  abort notice  abandon, status 1
      textio::terminal_print(layout::abort_notice);
      textio::exit_process(1);
    }
    if (key == enter) {  // Enter  1 to 73  zero at p  -  line ends
      line[p] = '\0';
      return;
    }
    if (key == backspace && p == 0) {  // 0  0x08 at 0  " " and the bell  p stays 0
      line[0] = static_cast<char>(backspace);
      textio::terminal_print(" \a");
      continue;
    }
    if (key == backspace) {  // 1 to 73  blank at p  " " and 0x08  p - 1
      line[p] = ' ';
      textio::terminal_print(" %c", key);
      --p;
      continue;
    }
    fill_gap_up_to(line, p);  // any other byte: stored at p, p + 1
    line[p++] = static_cast<char>(key);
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
