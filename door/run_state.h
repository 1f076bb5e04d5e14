// The door's run state: fixed-size fields, all zero when the process starts
// and alive for the whole run. Each text field has room for its longest text
// and a terminating zero.
#pragma once

namespace door {

inline constexpr int name_capacity = 29;          // caller name, author
inline constexpr int stored_line_capacity = 79;   // stored first and second line
inline constexpr int first_line_positions = 74;   // typed first line: positions 0 to 73
inline constexpr int second_line_positions = 75;  // typed second line: positions 0 to 74

struct RunState {
  char caller_name[name_capacity + 1];  // first line of the drop file, as read
  char author[name_capacity + 1];       // first line of the message file
  char stored_first_line[stored_line_capacity + 1];
  // The second line is typed into this field too, over the stored one.
  char stored_second_line[stored_line_capacity + 1];
  // Positions 74 and 75 are never written: they end a full line's text.
  char typed_first_line[first_line_positions + 2];
  char answer[2];  // the key that ended the answer prompt, as a text
  short said_column;
  short input_position;  // one position serves both typed lines
};

extern RunState run;

}  // namespace door
