// The door's sequences as a caller's terminal receives them, written out
// here once for every test that checks exact bytes.
#pragma once

#include <string>

#include "harness/door_process.h"

namespace harness {

inline const std::string header_start = "\x1B[0;1;31;47m\x1B[5;4H";
inline const std::string first_line_typing = "\x1B[0;1;30;47m\x1B[6;4H";
inline const std::string second_line_typing = "\x1B[0;1;30;47m\x1B[7;4H";
inline const std::string first_line_end_cell = "\x1B[0;1;30;47m\x1B[6;77H \x1B[6;77H";
inline const std::string prompt = "\x1B[0;1;34m\x1B[10;0HWould you like to leave a new message?(y,N)";
inline const std::string abort_notice = "\x1B[0;1;36m\x1B[10;0HAborted!!";
inline const std::string timed_out_notice = "\x1B[0;1;36m\x1B[10;0HTimed out!!";
// At the prompt the notice blanks the rest of the prompt's text, columns
// 12 to 43.
inline const std::string timed_out_at_prompt = timed_out_notice + std::string(32, ' ');
inline const std::string data_file_error = "ERROR: Unable to process data file!";
inline const std::string creating_error = "Error creating data file!";

// The header line with the author as read: "said," stands at column 4 plus
// the author's length, its line feed counted.
inline std::string header_line(const std::string& author) {
  return header_start + with_cr_lf(author) + "\x1B[5;" + std::to_string(4 + author.size()) + "Hsaid,";
}

// The two stored lines as read, each at its place.
inline std::string stored_lines(const std::string& first, const std::string& second) {
  return first_line_typing + with_cr_lf(first) + second_line_typing + with_cr_lf(second);
}

// Every byte after the main screen up to the answer: the header line, the
// two stored lines, the prompt.
inline std::string after_screens(const std::string& author, const std::string& first, const std::string& second) {
  return header_line(author) + stored_lines(first, second) + prompt;
}

// Those bytes when the stored message is old_message.
inline const std::string old_message_shown = after_screens("Old author\n", "old first\n", "old second");

}  // namespace harness
