// Message entry: the caller types two lines in a small line editor of the
// door's own. Keys arrive unechoed; every key a line takes is echoed here
// first, then acted on, and a key it refuses rings the bell instead. The
// key that ends the message is the exception: the save echoes it.
// Position p stands at column p + 4 of the line's row.
#include <cstring>

#include "caller_session.h"
#include "keys.h"
#include "message.h"
#include "message_entry.h"
#include "screen_layout.h"
#include "string_control.h"
#include "textio/console.h"
#include "textio/process.h"

namespace door {
namespace {

// What a key does at its position, as the tables below name it; every key
// is echoed first, but the one that ends the message.
enum class Action {
  store,             // the key stored at p, blanks before it in a gap; p + 1
  store_and_end,     // the same at the line's last position; the line ends
  end_line,          // a zero stored at p; the line ends
  blank_and_back,    // a blank stored at p, " " 0x08 written; p - 1
  abandon,           // a zero stored at 0, the abort notice; status 1, nothing saved
  bell_at_start,     // 0x08 stored at 0, " " and the bell written; p stays 0
  first_line_again,  // 0x08 stored at 0, the first line's end cell written;
                     // the first line again from 73
};

// The keys by what they do, and the positions by where they stand.
enum KeyClass { other_key, enter_key, backspace_key, key_classes };
enum PositionClass { first_position, inner_position, last_position, position_classes };

// One line: its positions, and the action of each key class at each
// position class.
struct LineRules {
  int positions;
  Action actions[key_classes][position_classes];
  // The key that ends this line ends the message: it is left for the save
  // to echo, the save's hold of the output coming first.
  bool ends_message;
};

// The first line, 74 positions, from 0 (or 73 on a return from the second
// line). By rows, other bytes, Enter, backspace; by columns, positions 0,
// 1 to 72 and 73.
constexpr LineRules first_line_rules = {
    .positions = first_line_positions,
    .actions = {{Action::store, Action::store, Action::store_and_end},
                {Action::abandon, Action::end_line, Action::end_line},
                {Action::bell_at_start, Action::blank_and_back, Action::blank_and_back}},
    .ends_message = false,
};

// The second line, 75 positions, from 0. By rows, other bytes, Enter,
// backspace; by columns, positions 0, 1 to 73 and 74.
constexpr LineRules second_line_rules = {
    .positions = second_line_positions,
    .actions = {{Action::store, Action::store, Action::store_and_end},
                {Action::end_line, Action::end_line, Action::end_line},
                {Action::first_line_again, Action::blank_and_back, Action::blank_and_back}},
    .ends_message = true,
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

KeyClass key_class(unsigned char key) {
  if (key == enter) return enter_key;
  return key == backspace ? backspace_key : other_key;
}

PositionClass position_class(const LineRules& rules, int p) {
  if (p == 0) return first_position;
  return p == rules.positions - 1 ? last_position : inner_position;
}

// What comes of one key's action: the typing stays on the line, or the line
// ends in one of three ways.
enum class Next { stay, line_ends, abandon, first_line_again };

// Does the action of a key at position *p of the line, after its echo.
Next act(Action action, unsigned char key, char* line, int positions, int* p) {
  switch (action) {
    case Action::store:
      fill_gap_up_to(line, positions, *p);
      line[(*p)++] = static_cast<char>(key);
      return Next::stay;
    case Action::store_and_end:
      fill_gap_up_to(line, positions, *p);
      line[*p] = static_cast<char>(key);
      line[positions] = '\0';
      return Next::line_ends;
    case Action::end_line:
      line[*p] = '\0';
      return Next::line_ends;
    case Action::blank_and_back:
      // A blank where the cursor stood, and the echo's cell blanked on
      // screen with the cursor back on it.
      line[(*p)--] = ' ';
      textio::terminal_print(" %c", backspace);
      return Next::stay;
    case Action::abandon:
      line[0] = '\0';
      textio::terminal_print("%s", layout::abort_notice);
      return Next::abandon;
    case Action::bell_at_start:
      line[0] = static_cast<char>(backspace);
      textio::terminal_print(" \a");
      return Next::stay;
    case Action::first_line_again:
      line[0] = static_cast<char>(backspace);
      textio::terminal_print("%s", layout::first_line_end_cell);
      return Next::first_line_again;
  }
  return Next::stay;
}

bool ends_line(Action action) { return action == Action::store_and_end || action == Action::end_line; }

// Types one line from position start by its rules, until a key's action
// ends it. Returns how it ended, the key that ended it in *last_key.
Next edit_line(const LineRules& rules, char* line, int start, unsigned char* last_key) {
  int p = start;
  for (;;) {
    const unsigned char key = read_storable_key(line, rules.positions, p);
    *last_key = key;
    const Action action = rules.actions[key_class(key)][position_class(rules, p)];
    if (!(rules.ends_message && ends_line(action))) textio::terminal_print("%c", key);
    const Next next = act(action, key, line, rules.positions, &p);
    if (next != Next::stay) return next;
  }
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
