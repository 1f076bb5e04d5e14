// Message entry: the caller types two lines in a small line editor of the
// door's own. Keys arrive unechoed; every key a line takes is echoed here
// first, then acted on, and a key it refuses rings the bell instead. The
// key that ends the message is the exception: the save echoes it.
// Position p stands at column p + 4 of the line's row.
#include <cstring>

#include "caller_session.h"
#include "message.h"
#include "message_entry.h"
#include "screen_layout.h"
#include "string_control.h"
#include "textio/console.h"
#include "textio/process.h"

namespace door {
namespace {

constexpr unsigned char enter = 0x0D;
constexpr unsigned char backspace = 0x08;

// What comes after a key, as the tables below name it.
enum class Next { stay, line_ends, abandon, first_line_again };

// Enter or backspace at position 0, where the lines differ: after the
// echo, written is sent and the typing goes on by next.
struct StartRule {
  const char* written;
  Next next;
};

// One line's rules. Both lines act alike above position 0: Enter stores a
// zero at p and ends the line, backspace a blank at p and goes back to
// p - 1, any other byte is stored at p and goes on to p + 1, and the line
// ends when p reaches its positions, a zero stored there.
struct LineRules {
  int positions;
  StartRule enter_at_start;      // a zero stored at 0
  StartRule backspace_at_start;  // 0x08 stored at 0
  // The key that ends this line ends the message: it is left for the save
  // to echo, the save's hold of the output coming first.
  bool ends_message;
};

// The first line, 74 positions, from 0 (or 73 on a return from the second
// line), after the echo of each key:
//
//   key          p        stored         written after the echo   next
//   Enter        0        zero at 0      abort notice             abandon: status 1, nothing saved
//   Enter        1 to 73  zero at p      -                        the line ends
//   backspace    0        0x08 at 0      " " and the bell         p stays 0
//   backspace    1 to 73  blank at p     " " 0x08                 p - 1
//   other byte   0 to 73  the byte at p  -                        p + 1; at 74 the line ends
constexpr LineRules first_line_rules = {
    first_line_positions,
    {layout::abort_notice, Next::abandon},
    {" \a", Next::stay},
    false,
};

// The second line, 75 positions, from 0, after the echo of each key:
//
//   key          p        stored         written after the echo   next
//   Enter        0 to 74  zero at p      -                        the line ends
//   backspace    0        0x08 at 0      first-line end cell      the first line again from 73
//   backspace    1 to 74  blank at p     " " 0x08                 p - 1
//   other byte   0 to 74  the byte at p  -                        p + 1; at 75 the line ends
constexpr LineRules second_line_rules = {
    second_line_positions,
    {"", Next::line_ends},
    {layout::first_line_end_cell, Next::first_line_again},
    true,
};

// Bytes the message file cannot carry: a zero would end the typed text, a
// line feed would split it into the next field, a Ctrl-Z would end the file
// on reading. They ring the bell and take no position.
bool cannot_be_stored(unsigned char key) { return key == 0x00 || key == 0x0A || key == 0x1A; }

// A key at position p that would turn the escape stored before it into a
// string control, which the next caller's terminal would obey. A position
// past the end of the text follows a blank (the gap is filled with them).
bool would_start_string_control(const char* line, int positions, int p, unsigned char key) {
  if (p == 0) return false;
  const auto end = static_cast<int>(::strnlen(line, static_cast<std::size_t>(positions)));
  return p <= end && starts_string_control(static_cast<unsigned char>(line[p - 1]), key);
}

// The next key that may stand at position p of the line; the others ring
// the bell and take no position.
unsigned char read_storable_key(const char* line, int positions, int p) {
  for (;;) {
    const unsigned char key = textio::read_key();
    if (!cannot_be_stored(key) && !would_start_string_control(line, positions, p, key)) return key;
    textio::terminal_print("\a");
  }
}

// After a return to the first line the position can stand beyond the end of
// its text; blanks fill the gap so the saved line is what row 6 shows. A
// line typed from position 0 has no gap.
void fill_gap_up_to(char* line, int positions, int p) {
  const int end = static_cast<int>(::strnlen(line, static_cast<std::size_t>(positions)));
  if (p > end) std::memset(line + end, ' ', static_cast<std::size_t>(p - end));
}

bool ends_line(const LineRules& rules, unsigned char key, int p) {
  return key == enter || (key != backspace && p == rules.positions - 1);
}

// Types one line from position start by its rules, until a key's next is
// not to stay on it. Returns that next, the key it came with in *last_key.
Next edit_line(const LineRules& rules, char* line, int start, unsigned char* last_key) {
  int p = start;
  while (p < rules.positions) {
    const unsigned char key = read_storable_key(line, rules.positions, p);
    *last_key = key;
    if (!(rules.ends_message && ends_line(rules, key, p))) textio::terminal_print("%c", key);
    if (p == 0 && (key == enter || key == backspace)) {
      const StartRule& rule = key == enter ? rules.enter_at_start : rules.backspace_at_start;
      line[0] = key == enter ? '\0' : static_cast<char>(backspace);
      textio::terminal_print("%s", rule.written);
      if (rule.next != Next::stay) return rule.next;
    } else if (key == enter) {
      line[p] = '\0';
      return Next::line_ends;
    } else if (key == backspace) {
      // A blank where the cursor stood, and the echo's cell blanked on
      // screen with the cursor back on it.
      line[p] = ' ';
      textio::terminal_print(" %c", key);
      --p;
    } else {
      fill_gap_up_to(line, rules.positions, p);
      line[p++] = static_cast<char>(key);
    }
  }
  line[rules.positions] = '\0';
  return Next::line_ends;
}

// Where message entry stands. The return to the first line takes it from
// the second line back to the first, at its end cell; the first line never
// goes back into the second itself: it ends, and the second starts again.
enum class Stage { first_line, second_line, done };

}  // namespace

EnteredMessage enter_message(const char* caller_name) {
  EnteredMessage entered{};
  TypedMessage& typed = entered.typed;
  show_screen(layout::main_screen);
  draw_header_line(caller_name);
  textio::terminal_print(layout::first_line_typing);
  Stage stage = Stage::first_line;
  int first_line_start = 0;
  while (stage != Stage::done) {
    if (stage == Stage::first_line) {
      if (edit_line(first_line_rules, typed.first_line, first_line_start, &entered.ended_by) == Next::abandon)
        textio::exit_after_notice(1);
      // The key that ended the first line has no further effect.
      textio::terminal_print(layout::second_line_typing);
      stage = Stage::second_line;
    } else if (edit_line(second_line_rules, typed.second_line, 0, &entered.ended_by) == Next::first_line_again) {
      first_line_start = first_line_positions - 1;
      stage = Stage::first_line;
    } else {
      stage = Stage::done;
    }
  }
  return entered;
}

}  // namespace door
