// What the caller sees: the door's output on an 80 by 25 terminal with the
// IBM PC palette (libvterm), cell by cell.
#include <gtest/gtest.h>

#include <string>

#include "harness/door_process.h"
#include "harness/screen.h"

namespace {

using harness::DoorDirectory;
using harness::Screen;
using harness::visible;

// The terminal itself, on the sequences the door sends: bold with 30-37 is
// the bright colour, 30-37 alone the dark one, column 0 is column 1, and
// code page 437 bytes from 0x80 up are characters, not C1 controls.
TEST(ScreenHelper, ShowsTheDoorsSequencesAsAPcTerminal) {
  struct Case {
    const char* bytes;
    int row, column;
    char32_t character;
    int foreground, background;
  };
  const Case cases[] = {
      {"\x1B[0;1;31;47m\x1B[5;4HA", 5, 4, U'A', harness::bright_red, harness::light_grey},
      {"\x1B[0;1;30;47m\x1B[6;4HB", 6, 4, U'B', harness::dark_grey, harness::light_grey},
      {"\x1B[0;1;34m\x1B[10;0HC", 10, 1, U'C', harness::bright_blue, harness::black},
      {"\x1B[0;34;46m\x1B[2;2HD", 2, 2, U'D', harness::blue, harness::cyan},
      {"\x1B[0;1;37;40m\x1B[3;80HE", 3, 80, U'E', harness::white, harness::black},
      {"\x1B[0m\x1B[1;1H\xB0", 1, 1, U'\u2591', harness::light_grey, harness::black},
      {"\x1B[0m\x1B[1;1H\xFF", 1, 1, U'\u00A0', harness::light_grey, harness::black},
      // 0x9B is a character here, not the one-byte CSI: "1m" stays text.
      {"\x1B[0m\x1B[1;1H\x9B\x31m", 1, 2, U'1', harness::light_grey, harness::black},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.bytes));
    Screen screen;
    screen.feed(c.bytes);
    EXPECT_EQ(screen.character(c.row, c.column), c.character);
    EXPECT_EQ(screen.foreground(c.row, c.column), c.foreground);
    EXPECT_EQ(screen.background(c.row, c.column), c.background);
  }
}

TEST(ScreenHelper, GivesCodePage437BytesCursorAndRowText) {
  Screen screen;
  screen.feed("\x1B[0;1;34m\x1B[10;0HAb\xB0\xDB\x80 z \r\nxy");
  EXPECT_EQ(screen.row_text(10), "Ab\xB0\xDB\x80 z");
  EXPECT_EQ(screen.text(10, 3, 3), "\xB0\xDB\x80");
  EXPECT_TRUE(screen.default_background(10, 1));
  EXPECT_FALSE(screen.default_foreground(10, 1));
  EXPECT_EQ(screen.cursor_row(), 11);
  EXPECT_EQ(screen.cursor_column(), 3);
  EXPECT_EQ(screen.row_text(12), "");
}

// A main screen of the installation's kind: rows 4 to 10 filled with light
// shade blocks, cyan on blue, so that every cell the door leaves alone shows.
std::string drawn_main_screen() {
  std::string art = "\x1B[0;36;44m";
  for (int row = 4; row <= 10; ++row) art += "\x1B[" + std::to_string(row) + ";1H" + std::string(80, '\xB0');
  return art + "\x1B[0m\x1B[1;1H\n";
}

void expect_main_screen_cell(const Screen& screen, int row, int column) {
  SCOPED_TRACE("row " + std::to_string(row) + " column " + std::to_string(column));
  EXPECT_EQ(screen.byte(row, column), '\xB0');
  EXPECT_EQ(screen.foreground(row, column), harness::cyan);
  EXPECT_EQ(screen.background(row, column), harness::blue);
}

void expect_text(const Screen& screen, int row, int column, const std::string& text, int foreground, int background) {
  SCOPED_TRACE("row " + std::to_string(row) + " from column " + std::to_string(column) + ": " + visible(text));
  EXPECT_EQ(screen.text(row, column, static_cast<int>(text.size())), text);
  for (int at = 0; at < static_cast<int>(text.size()); ++at) {
    EXPECT_EQ(screen.foreground(row, column + at), foreground) << "column " << column + at;
    EXPECT_EQ(screen.background(row, column + at), background) << "column " << column + at;
  }
}

Screen screen_after(const std::string& message, const std::string& keys = "n") {
  DoorDirectory dir;
  dir.write_door_files("Sysop Joe\r\n", message, "TITLE\r\n", drawn_main_screen());
  const auto result = harness::run_door(dir, keys);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  Screen screen;
  screen.feed(result.output);
  return screen;
}

TEST(DoorScreen, HeaderLineShowsTheAuthorAndSaidAfterIt) {
  struct Case {
    const char* what;
    std::string message;
    std::string name;  // as it shows from column 4
    int said_column;
  };
  const std::string name29 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabc";
  const Case cases[] = {
      {"8 letters read with the line feed", "Sysop Jo\r\nfirst\r\r\nsecond", "Sysop Jo", 13},
      {"29 bytes cut without a line feed", name29 + "defgh\r\nfirst\r\r\nsecond", name29, 33},
      {"a lone line feed", "\r\nfirst\r\r\nsecond", "", 5},
      {"an empty message file", "", "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Screen screen = screen_after(c.message);
    expect_text(screen, 5, 4, c.name, harness::bright_red, harness::light_grey);
    expect_text(screen, 5, c.said_column, "said,", harness::bright_red, harness::light_grey);
    // The name's line feed writes nothing: its cell keeps the main screen.
    for (int column = 4 + static_cast<int>(c.name.size()); column < c.said_column; ++column)
      expect_main_screen_cell(screen, 5, column);
    expect_main_screen_cell(screen, 5, 3);
    expect_main_screen_cell(screen, 5, c.said_column + 5);
  }
}

TEST(DoorScreen, StoredLinesStandOnRowsSixAndSeven) {
  const Screen screen = screen_after("Sysop Jo\r\nThe first line.\r\r\nAnd the second.");
  expect_text(screen, 6, 4, "The first line.", harness::dark_grey, harness::light_grey);
  expect_text(screen, 7, 4, "And the second.", harness::dark_grey, harness::light_grey);
  for (const int row : {6, 7}) {
    expect_main_screen_cell(screen, row, 3);
    expect_main_screen_cell(screen, row, 19);
  }
  // The first line's line feed moved the cursor and wrote nothing.
  expect_main_screen_cell(screen, 7, 1);
  expect_main_screen_cell(screen, 8, 4);
}

TEST(DoorScreen, PromptOnRowTenInBrightBlueWithTheCursorAfterIt) {
  const Screen screen = screen_after("Sysop Jo\r\nfirst\r\r\nsecond");
  const std::string prompt = "Would you like to leave a new message?(y,N)";
  expect_text(screen, 10, 1, prompt, harness::bright_blue, harness::black);
  EXPECT_TRUE(screen.default_background(10, 1));
  EXPECT_TRUE(screen.default_background(10, 43));
  expect_main_screen_cell(screen, 10, 44);
  EXPECT_EQ(screen.cursor_row(), 10);
  EXPECT_EQ(screen.cursor_column(), 44);
}

// The idle limit at the prompt: "Timed out!!" in bright cyan, the rest of
// the prompt's text blanked, and the main screen's art right of it kept.
TEST(DoorScreen, TimedOutAtThePromptCoversThePromptAndNoMore) {
  DoorDirectory dir;
  dir.write_door_files("Sysop Joe\r\n", "Sysop Jo\r\nfirst\r\r\nsecond", "TITLE\r\n", drawn_main_screen());
  harness::RunOptions options;
  options.arguments = {"-t", "1s"};
  const auto result = harness::run_door(dir, options);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
  Screen screen;
  screen.feed(result.output);
  expect_text(screen, 10, 1, "Timed out!!" + std::string(32, ' '), harness::bright_cyan, harness::black);
  for (int column = 1; column <= 43; ++column) EXPECT_TRUE(screen.default_background(10, column)) << column;
  for (int column = 44; column <= Screen::columns; ++column) expect_main_screen_cell(screen, 10, column);
}

// After N the door writes no line break and no reset: what comes next on
// the terminal lands after "(y,N)" in bright blue.
TEST(DoorScreen, AfterTheAnswerTheCursorAndColoursStay) {
  for (const char* answer : {"N", "\r"}) {
    SCOPED_TRACE(visible(answer));
    Screen screen = screen_after("Sysop Jo\r\nfirst\r\r\nsecond", answer);
    screen.feed("Z");
    EXPECT_EQ(screen.byte(10, 44), 'Z');
    EXPECT_EQ(screen.foreground(10, 44), harness::bright_blue);
    EXPECT_TRUE(screen.default_background(10, 44));
    expect_main_screen_cell(screen, 10, 45);
  }
}

// Other keys ring the bell and change nothing that shows.
TEST(DoorScreen, KeysBeforeTheAnswerLeaveTheScreenAsItWas) {
  const std::string message = "Sysop Jo\r\nfirst\r\r\nsecond";
  const Screen plain = screen_after(message, "n");
  const Screen rung = screen_after(message, std::string("x\x1B[2J\0\n\x7F q", 10) + "N");
  for (int row = 1; row <= Screen::rows; ++row) {
    EXPECT_EQ(rung.row_text(row), plain.row_text(row)) << "row " << row;
    for (int column = 1; column <= Screen::columns; ++column) {
      EXPECT_EQ(rung.foreground(row, column), plain.foreground(row, column)) << row << ";" << column;
      EXPECT_EQ(rung.background(row, column), plain.background(row, column)) << row << ";" << column;
    }
  }
  EXPECT_EQ(rung.cursor_row(), 10);
  EXPECT_EQ(rung.cursor_column(), 44);
}

}  // namespace
