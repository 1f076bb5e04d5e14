// The door's sequences as a caller's terminal receives them, written out
// here once for every test that checks exact bytes.
#pragma once

#include <string>

namespace harness {

inline const std::string first_line_typing = "\x1B[0;1;30;47m\x1B[6;4H";
inline const std::string second_line_typing = "\x1B[0;1;30;47m\x1B[7;4H";
inline const std::string first_line_end_cell = "\x1B[0;1;30;47m\x1B[6;77H \x1B[6;77H";
inline const std::string prompt = "\x1B[0;1;34m\x1B[10;0HWould you like to leave a new message?(y,N)";
inline const std::string abort_notice = "\x1B[0;1;36m\x1B[10;0HAborted!!";
inline const std::string data_file_error = "ERROR: Unable to process data file!";

}  // namespace harness
