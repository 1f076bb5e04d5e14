// A caller on a UTF-8 terminal (--utf8): the door's code page 437 bytes go
// out as UTF-8 and the caller's UTF-8 comes in as code page 437, so the
// screen, the box and the stored message are the same as for a code page
// 437 caller. Checked on the built door's exact bytes and through libvterm
// as a UTF-8 terminal shows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "harness/case_name.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"
#include "harness/paths.h"
#include "harness/screen.h"

namespace {

using harness::DoorDirectory;
using harness::message_file_name;
using harness::PrintTo;
using harness::Screen;
using harness::shipped_screen;
using harness::visible;

// The bytes a code page 437 caller receives, as a UTF-8 caller receives
// them: each byte from 0x80 up as its character in UTF-8.
std::string in_utf8(const std::string& bytes) {
  std::string out;
  for (const char byte : bytes) harness::append_utf8(out, harness::cp437_character(static_cast<unsigned char>(byte)));
  return out;
}

void write_shipped_door(const DoorDirectory& dir, const std::string& caller, const std::string& message) {
  dir.write_door_files(caller, message, shipped_screen("QOVITIT.ANS"), shipped_screen("QOVIMAIN.ANS"));
}

harness::RunResult run(const DoorDirectory& dir, const std::string& keys, bool utf8) {
  harness::RunOptions options;
  options.keys = keys;
  if (utf8) options.arguments = {"--utf8"};
  return harness::run_door(dir, options);
}

// Every cell, its colours and the cursor the same on both screens.
void expect_same_screen(const Screen& cp437, const Screen& utf8) {
  for (int row = 1; row <= Screen::rows; ++row) {
    EXPECT_EQ(visible(utf8.row_text(row)), visible(cp437.row_text(row))) << "row " << row;
    for (int column = 1; column <= Screen::columns; ++column) {
      ASSERT_EQ(utf8.character(row, column), cp437.character(row, column)) << row << ";" << column;
      ASSERT_EQ(utf8.foreground(row, column), cp437.foreground(row, column)) << row << ";" << column;
      ASSERT_EQ(utf8.background(row, column), cp437.background(row, column)) << row << ";" << column;
      ASSERT_EQ(utf8.bold(row, column), cp437.bold(row, column)) << row << ";" << column;
    }
  }
  EXPECT_EQ(utf8.cursor_row(), cp437.cursor_row());
  EXPECT_EQ(utf8.cursor_column(), cp437.cursor_column());
}

TEST(Utf8Caller, SeesTheScreenTheBoxAndSaidAsACodePage437Caller) {
  DoorDirectory dir;
  // Code page 437 in the name and both lines, a line of box drawing.
  write_shipped_door(dir, "Ren\x82\r\n",
                     "Jos\x82 M\x81ller\r\n\xB0\xB1\xB2 \xAB\xBD\xBB \x9B\xE1\r\r\n\xC9\xCD\xCD\xBB\xBA\xC8\xBC");
  const auto cp437 = run(dir, "n", false);
  const auto utf8 = run(dir, "n", true);
  ASSERT_EQ(cp437.exit_status, 0);
  ASSERT_EQ(utf8.exit_status, 0);
  EXPECT_EQ(visible(utf8.output), visible(in_utf8(cp437.output)));

  Screen cp437_screen;
  cp437_screen.feed(cp437.output);
  Screen utf8_screen;
  utf8_screen.feed_utf8(utf8.output);
  expect_same_screen(cp437_screen, utf8_screen);
  // "said," one cell after the nine-byte name, as for any caller.
  EXPECT_EQ(utf8_screen.text(5, 4, 8), "Jos\x82 M\x81l");
  EXPECT_EQ(utf8_screen.text(6, 4, 10), "\xB0\xB1\xB2 \xAB\xBD\xBB \x9B\xE1");
  EXPECT_EQ(utf8_screen.text(7, 4, 7), "\xC9\xCD\xCD\xBB\xBA\xC8\xBC");
  EXPECT_NE(utf8_screen.row_text(5).find(std::string("ller said,")), std::string::npos)
      << visible(utf8_screen.row_text(5));
}

TEST(Utf8Caller, EveryUpperHalfByteOfAScreenGoesOutAsItsCharacter) {
  DoorDirectory dir;
  std::string title;
  for (int byte = 0x80; byte <= 0xFF; ++byte) title += static_cast<char>(byte);
  // Far more than one output buffer, with line feeds between, so that the
  // buffer's edges fall everywhere in the characters.
  std::string big;
  for (int i = 0; i < 300; ++i) big += title + "\n";
  dir.write_door_files("Joe\r\n", "A\r\nb\r\r\nc", big, "MAIN\r\n");
  const auto cp437 = run(dir, "n", false);
  const auto utf8 = run(dir, "n", true);
  ASSERT_EQ(utf8.exit_status, 0);
  ASSERT_GT(cp437.output.size(), 38000U);
  EXPECT_TRUE(utf8.output == in_utf8(cp437.output)) << "the UTF-8 output differs";
}

// What a UTF-8 caller's typed line becomes, the bells it rings on the way.
struct TypedCase {
  const char* name;
  std::string typed;  // the first line, before its Enter
  std::string stored;
  int bells;
};

const TypedCase typed_cases[] = {
    {"code page 437 characters", "\xC3\xA9\xE2\x96\x91 \xC2\xBD", "\x82\xB0 \xAB", 0},
    {"a character code page 437 lacks rings the bell",
     "a\xE2\x82\xAC"
     "b",
     "ab", 1},
    {"a character beyond the Basic Multilingual Plane", "\xF0\x9F\x98\x80z", "z", 1},
    {"a broken sequence: one bell, then the byte that broke it",
     "a\xC3"
     "Ab",
     "aAb", 1},
    {"a surrogate: a bell for each of its bytes", "\xED\xA0\x80q", "q", 3},
    {"a control byte's glyph is no control byte", "x\xE2\x98\xBA\xE2\x8C\x82y", "xy", 2},
    {"Backspace erases a character", "\xC3\xA9\xC3\xA8\x7F!", "\x82!", 0},
};

class Utf8Typing : public testing::TestWithParam<TypedCase> {};

TEST_P(Utf8Typing, StoresCodePage437BytesAndRingsTheBellForTheRest) {
  DoorDirectory dir;
  dir.write_door_files("Joe\r\n", "Old\r\nold\r\r\nold");
  const auto result = run(dir, "y" + GetParam().typed + "\rz\r", true);
  ASSERT_EQ(result.exit_status, 0) << visible(result.output);
  EXPECT_EQ(visible(dir.read(message_file_name)), visible("Joe\r\n" + GetParam().stored + "\r\r\nz"));
  const std::string typing = harness::after_last(result.output, "said,");
  EXPECT_EQ(std::count(typing.begin(), typing.end(), '\a'), GetParam().bells) << visible(typing);
  // The echo is the stored line's characters in UTF-8; a bell takes no
  // cell. The screen as it stood when Enter ended the first line, before
  // its echo.
  const auto enter_echo = result.output.rfind("\r" + harness::second_line_typing);
  ASSERT_NE(enter_echo, std::string::npos);
  Screen screen;
  screen.feed_utf8(result.output.substr(0, enter_echo));
  const int length = static_cast<int>(GetParam().stored.size());
  EXPECT_EQ(visible(screen.text(6, 4, length)), visible(GetParam().stored));
  EXPECT_EQ(screen.cursor_row(), 6);
  EXPECT_EQ(screen.cursor_column(), 4 + length);
}

INSTANTIATE_TEST_SUITE_P(Utf8, Utf8Typing, testing::ValuesIn(typed_cases), harness::NamedCase());

TEST(Utf8Caller, TheNextCodePage437CallerReadsTheMessage) {
  DoorDirectory dir;
  write_shipped_door(dir, "Joe\r\n", "Old\r\nold\r\r\nold");
  ASSERT_EQ(run(dir, "y\xC3\xA9\xE2\x96\x91\r\xE2\x95\x94\r", true).exit_status, 0);
  EXPECT_EQ(visible(dir.read(message_file_name)), visible("Joe\r\n\x82\xB0\r\r\n\xC9"));
  const auto next = run(dir, "n", false);
  ASSERT_EQ(next.exit_status, 0);
  EXPECT_NE(next.output.find("\x1B[6;4H\x82\xB0"), std::string::npos) << visible(next.output);
  Screen screen;
  screen.feed(next.output);
  EXPECT_EQ(screen.text(6, 4, 2), "\x82\xB0");
  EXPECT_EQ(screen.text(7, 4, 1), "\xC9");
}

// An unfinished sequence is no key: it neither rings the bell nor holds
// off the idle limit.
TEST(Utf8Caller, AnUnfinishedSequenceIsNoKeyForTheIdleLimit) {
  DoorDirectory dir;
  dir.write_door_files();
  harness::RunOptions options;
  options.keys = "\xE2\x96";
  options.arguments = {"--utf8", "-t", "1s"};
  const auto result = harness::run_door(dir, options);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(visible(harness::after_last(result.output, "(y,N)")), visible(harness::timed_out_at_prompt));
  EXPECT_EQ(dir.read(message_file_name), "Author\r\nfirst\r\r\nsecond");
}

}  // namespace
