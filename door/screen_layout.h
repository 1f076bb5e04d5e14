// Everything the door writes over the main screen, in one place.
//
// Rows and columns count from 1 at the top left. Each element starts with
// SGR 0 (reset), then its own attributes; on a terminal with the IBM PC
// palette, bold with a foreground colour gives its bright form.
//
//   element                  sequence                                   place, colours
//   header line              ESC[0;1;31;47m ESC[5;4H %s ESC[5;%dH said,   name from row 5 col 4, "said," at the
//                                                                        said column; bright red on light grey
//   first line               ESC[0;1;30;47m ESC[6;4H %s                   row 6 from col 4; dark grey on light grey
//   first line, typing       ESC[0;1;30;47m ESC[6;4H                      cursor to row 6, col 4
//   second line              ESC[0;1;30;47m ESC[7;4H %s                   row 7 from col 4
//   second line, typing      ESC[0;1;30;47m ESC[7;4H                      cursor to row 7, col 4
//   first-line end cell      ESC[0;1;30;47m ESC[6;77H blank ESC[6;77H     blank at row 6 col 77, cursor left on it
//   answer prompt            ESC[0;1;34m ESC[10;0H Would you ...(y,N)     row 10 cols 1-43 (column 0 is taken as 1);
//                                                                        bright blue on the default background
//   abort notice             ESC[0;1;36m ESC[10;0H Aborted!!              row 10 cols 1-9; bright cyan
//   idle notice              ESC[0;1;36m ESC[10;0H Timed out!!            where and as the abort notice
//   idle notice at the       ESC[0;1;36m ESC[10;0H Timed out!! and 32     row 10 cols 1-43, over the prompt's
//   prompt                   blanks                                     text and no further: right of it is
//                                                                        the screen's art
//
// Position p of a typed line stands at column p + 4 of its row. No element
// clears anything: every other cell keeps what the screen files drew.
#pragma once

namespace door::layout {

inline constexpr char header_line[] = "\x1B[0;1;31;47m\x1B[5;4H%s\x1B[5;%dHsaid,";
inline constexpr char first_line[] = "\x1B[0;1;30;47m\x1B[6;4H%s";
inline constexpr char first_line_typing[] = "\x1B[0;1;30;47m\x1B[6;4H";
inline constexpr char second_line[] = "\x1B[0;1;30;47m\x1B[7;4H%s";
inline constexpr char second_line_typing[] = "\x1B[0;1;30;47m\x1B[7;4H";
inline constexpr char first_line_end_cell[] = "\x1B[0;1;30;47m\x1B[6;77H \x1B[6;77H";
inline constexpr char answer_prompt[] = "\x1B[0;1;34m\x1B[10;0HWould you like to leave a new message?(y,N)";
inline constexpr char abort_notice[] = "\x1B[0;1;36m\x1B[10;0HAborted!!";
inline constexpr char timed_out_notice[] = "\x1B[0;1;36m\x1B[10;0HTimed out!!";
inline constexpr char timed_out_at_prompt[] = "\x1B[0;1;36m\x1B[10;0HTimed out!!                                ";
static_assert(sizeof timed_out_at_prompt - sizeof "\x1B[0;1;36m\x1B[10;0H" ==
                  sizeof answer_prompt - sizeof "\x1B[0;1;34m\x1B[10;0H",
              "the notice at the prompt covers the prompt's text exactly");

// The column of the name's first cell; "said," follows the bytes written
// for the name (string_control.h keeps what another caller's terminal may
// be sent), its line feed counted.
inline constexpr int header_name_column = 4;

inline constexpr char title_screen[] = "QOVITIT.ANS";
inline constexpr char main_screen[] = "QOVIMAIN.ANS";

}  // namespace door::layout
