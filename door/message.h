// The texts of a message: fixed-size fields, each with room for its longest
// text and a terminating zero. A field that is not filled is all zero.
#pragma once

namespace door {

inline constexpr int name_capacity = 29;          // caller name, author
inline constexpr int stored_line_capacity = 79;   // stored first and second line
inline constexpr int first_line_positions = 74;   // typed first line: positions 0 to 73
inline constexpr int second_line_positions = 75;  // typed second line: positions 0 to 74

// The message file's content as a run reads it.
struct StoredMessage {
  char author[name_capacity + 1];  // the caller name its author left, as read
  char first_line[stored_line_capacity + 1];
  char second_line[stored_line_capacity + 1];
  // The bytes read into each, zero bytes among them counted: a text ends at
  // its first zero, what the file held beyond it is still there.
  int author_length;
  int first_line_length;
  int second_line_length;
};

// The message a caller types, apart from the stored one it replaces.
struct TypedMessage {
  // Each line has room for its positions and the zero that ends it when full.
  char first_line[first_line_positions + 1];
  char second_line[second_line_positions + 1];
};

}  // namespace door
