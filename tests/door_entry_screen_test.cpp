// What the caller sees while typing a message: the door's output fed into
// a terminal emulator, cell by cell, with colours and the cursor.
#include <gtest/gtest.h>

#include <string>

#include "harness/case_name.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"
#include "harness/paths.h"
#include "harness/screen.h"

namespace {

using harness::DoorDirectory;
using harness::joined;
using harness::PrintTo;
using harness::repeat;
using harness::Screen;
using harness::shipped_screen;
using harness::visible;

// A main screen that draws dots over rows 6 and 7, so that every cell the
// door blanks shows, and leaves row 10 alone.
std::string dotted_main() {
  return "\x1B[0;37;40m\x1B[6;1H" + repeat('.', 79) + "\x1B[7;1H" + repeat('.', 79) + "\x1B[1;1H";
}

struct Run {
  harness::RunResult result;
  std::string message;  // the message file afterwards
};

Run run_entry(const std::string& keys, const std::string& main, const std::string& title = "TITLE\r\n") {
  DoorDirectory dir;
  dir.write_door_files(harness::caller_abc, harness::old_message, title, main);
  Run run{harness::run_door(dir, "y" + keys), ""};
  run.message = dir.read(harness::message_file_name);
  return run;
}

// The screen as it stood once the door had written `shown` after the
// entry's header line: the moment it waited for the next key.
void feed_up_to(Screen& screen, const std::string& output, const std::string& shown) {
  const auto header = output.rfind("said,");
  ASSERT_NE(header, std::string::npos) << visible(output);
  const auto end = header + 5 + shown.size();
  ASSERT_EQ(visible(output.substr(header + 5, shown.size())), visible(shown));
  screen.feed(std::string_view(output).substr(0, end));
}

using harness::first_line_end_cell;
using harness::first_line_typing;
using harness::second_line_typing;

void expect_typing_colours(const Screen& screen, int row, int column) {
  EXPECT_EQ(screen.foreground(row, column), harness::dark_grey) << row << ";" << column;
  EXPECT_EQ(screen.background(row, column), harness::light_grey) << row << ";" << column;
}

// The typed lines stand on rows 6 and 7 from column 4, dark grey on light
// grey, inside the frame of the main screen; the cursor stays where the
// last echo left it.
TEST(EntryScreen, TypedLinesStandOnRowsSixAndSevenFromColumnFour) {
  const std::string main = shipped_screen("QOVIMAIN.ANS");
  ASSERT_FALSE(main.empty());
  std::string first;
  std::string second;
  for (int i = 0; i < 74; ++i) first += static_cast<char>('A' + i % 26);
  for (int i = 0; i < 75; ++i) second += static_cast<char>('a' + i % 26);
  const auto run = run_entry(first + second, main, shipped_screen("QOVITIT.ANS"));
  ASSERT_EQ(run.result.exit_status, 0) << visible(run.result.output);

  Screen before;  // the main screen as the entry drew it
  feed_up_to(before, run.result.output, first_line_typing);
  Screen screen;
  screen.feed(run.result.output);
  EXPECT_EQ(screen.text(6, 4, 74), first);
  EXPECT_EQ(screen.text(7, 4, 75), second);
  for (int column = 4; column <= 77; ++column) expect_typing_colours(screen, 6, column);
  for (int column = 4; column <= 78; ++column) expect_typing_colours(screen, 7, column);
  // Nothing outside the two lines changed.
  for (const int row : {6, 7}) {
    for (const int column : {1, 2, 3, row == 6 ? 78 : 79, 80}) {
      EXPECT_EQ(screen.character(row, column), before.character(row, column)) << row << ";" << column;
      EXPECT_EQ(screen.foreground(row, column), before.foreground(row, column)) << row << ";" << column;
    }
  }
  EXPECT_EQ(screen.text(5, 4, 9), "abc said,");
  // The 75th byte ended the entry: the cursor stays after it.
  EXPECT_EQ(screen.cursor_row(), 7);
  EXPECT_EQ(screen.cursor_column(), 79);
}

TEST(EntryScreen, CursorAtColumnOneOfRowSevenAfterEnter) {
  const auto run = run_entry("hello\rworld\r", dotted_main());
  ASSERT_EQ(run.result.exit_status, 0);
  Screen screen;
  screen.feed(run.result.output);
  EXPECT_EQ(screen.row_text(6), "..." + std::string("hello") + repeat('.', 71));
  EXPECT_EQ(screen.row_text(7), "..." + std::string("world") + repeat('.', 71));
  EXPECT_EQ(screen.cursor_row(), 7);
  EXPECT_EQ(screen.cursor_column(), 1);
}

struct CursorCase {
  const char* name;
  std::string keys;   // up to the moment looked at
  std::string shown;  // what the door has written after the header by then
  int row;
  int column;                 // of the cursor, which is where the next byte goes
  std::string rest = "\r\r";  // ends the entry after the next key
};

class CursorAfterBackspace : public testing::TestWithParam<CursorCase> {};

// After each backspace the cursor stands on the cell where the next byte
// goes, and that cell shows blank; the next byte typed lands there.
TEST_P(CursorAfterBackspace, StandsWhereNextByteGoes) {
  const CursorCase& entry = GetParam();
  const auto run = run_entry(entry.keys + "Z" + entry.rest, dotted_main());
  ASSERT_FALSE(run.result.timed_out);
  Screen screen;
  feed_up_to(screen, run.result.output, entry.shown);
  EXPECT_EQ(screen.cursor_row(), entry.row);
  EXPECT_EQ(screen.cursor_column(), entry.column);
  EXPECT_EQ(screen.character(entry.row, entry.column), U' ');
  expect_typing_colours(screen, entry.row, entry.column);

  Screen after;
  feed_up_to(after, run.result.output, entry.shown + "Z");
  EXPECT_EQ(after.character(entry.row, entry.column), U'Z');
}

const std::string erase = "\b \b";

INSTANTIATE_TEST_SUITE_P(
    Backspaces, CursorAfterBackspace,
    testing::Values(
        CursorCase{"LastByteOfFirstLine", "abc\b", first_line_typing + "abc" + erase, 6, 6},
        CursorCase{"WholeFirstLine", "abc\b\b\b", first_line_typing + "abc" + erase + erase + erase, 6, 4},
        CursorCase{"SecondLine", "de\rxy\b", first_line_typing + "de\r" + second_line_typing + "xy" + erase, 7, 5,
                   "\r"},
        // The return from the second line: the end cell, blank.
        CursorCase{"ReturnToFirstLine", "de\r\b",
                   first_line_typing + "de\r" + second_line_typing + "\b" + first_line_end_cell, 6, 77, "\r"},
        CursorCase{"InFirstLineAfterReturn", repeat('a', 74) + "\b\b",
                   first_line_typing + repeat('a', 74) + second_line_typing + "\b" + first_line_end_cell + erase, 6, 76,
                   "\r\r"}),
    harness::NamedCase());

// Backspace at position 0 of the first line: a blank at column 3 in the
// typing colours, the cursor back on column 4.
TEST(EntryScreen, BackspaceAtStartOfFirstLine) {
  const auto run = run_entry("\bq\r\r", dotted_main());
  Screen screen;
  feed_up_to(screen, run.result.output, first_line_typing + "\b \a");
  EXPECT_EQ(screen.character(6, 3), U' ');
  expect_typing_colours(screen, 6, 3);
  EXPECT_EQ(screen.character(6, 2), U'.');
  EXPECT_EQ(screen.character(6, 4), U'.');
  EXPECT_EQ(screen.cursor_row(), 6);
  EXPECT_EQ(screen.cursor_column(), 4);
}

// The return to the first line blanks its end cell, whatever it showed,
// and leaves the cell before it; a byte typed there shows in it.
TEST(EntryScreen, FirstLineEndCellIsBlankAfterReturn) {
  for (const std::string& first : {std::string("de"), repeat('a', 74)}) {
    SCOPED_TRACE(first.size());
    const std::string typed = first.size() < 74 ? first + "\r" : first;
    const auto run = run_entry(typed + "\bx\r", dotted_main());
    ASSERT_EQ(run.result.exit_status, 0);
    const std::string shown = joined({first_line_typing, typed, second_line_typing, "\b", first_line_end_cell});
    Screen screen;
    feed_up_to(screen, run.result.output, shown);
    EXPECT_EQ(screen.character(6, 77), U' ');
    expect_typing_colours(screen, 6, 77);
    EXPECT_EQ(screen.character(6, 76), first.size() < 74 ? U'.' : U'a');
    EXPECT_EQ(screen.character(6, 78), U'.');
    EXPECT_EQ(screen.cursor_row(), 6);
    EXPECT_EQ(screen.cursor_column(), 77);

    Screen after;
    feed_up_to(after, run.result.output, joined({shown, "x", second_line_typing}));
    EXPECT_EQ(after.character(6, 77), U'x');
    EXPECT_EQ(after.cursor_row(), 7);
    EXPECT_EQ(after.cursor_column(), 4);
  }
}

// What row 6 shows is what is saved: abc, Enter, the return, backspaces to
// position 40, hello. Between abc and hello the shipped main screen shows
// blanks, and the saved line has blanks there.
TEST(EntryScreen, RowSixShowsWhatIsSaved) {
  const auto run = run_entry("abc\r\b" + repeat('\b', 33) + "hello\rxyz\r", shipped_screen("QOVIMAIN.ANS"),
                             shipped_screen("QOVITIT.ANS"));
  ASSERT_EQ(run.result.exit_status, 0);
  Screen screen;
  screen.feed(run.result.output);
  const std::string saved_first = "abc" + repeat(' ', 37) + "hello";
  EXPECT_EQ(visible(run.message), visible("abc\r\n" + saved_first + "\r\r\nxyz"));
  EXPECT_EQ(screen.text(6, 4, 74), saved_first + repeat(' ', 74 - 45));
  EXPECT_EQ(screen.text(7, 4, 3), "xyz");
}

// The abandon writes "Aborted!!" in bright cyan over the first nine cells
// of row 10; the rest of the answer prompt stays as it stood.
TEST(EntryScreen, AbortNoticeOverPrompt) {
  for (const std::string keys : {"\r", "ab\b\b\r"}) {
    SCOPED_TRACE(visible(keys));
    const auto run = run_entry(keys, dotted_main());
    ASSERT_EQ(run.result.exit_status, 1);
    Screen screen;
    screen.feed(run.result.output);
    EXPECT_EQ(screen.row_text(10), "Aborted!! like to leave a new message?(y,N)");
    for (int column = 1; column <= 9; ++column) {
      EXPECT_EQ(screen.foreground(10, column), harness::bright_cyan) << column;
      EXPECT_TRUE(screen.default_background(10, column)) << column;
    }
    for (int column = 10; column <= 43; ++column) EXPECT_EQ(screen.foreground(10, column), harness::bright_blue);
    EXPECT_EQ(screen.cursor_row(), 10);
    EXPECT_EQ(screen.cursor_column(), 10);
  }
}

}  // namespace
