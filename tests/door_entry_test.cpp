// Message entry end to end: the built door on a pty answers y, the caller
// types a key script, and the test checks every byte the terminal receives
// after the entry's header line, the message file the door leaves and the
// exit status.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "harness/case_name.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"

namespace {

using harness::DoorDirectory;
using harness::PrintTo;
using harness::visible;
using namespace std::string_literals;

using harness::abort_notice;
using harness::first_line_end_cell;
using harness::first_line_typing;
using harness::second_line_typing;
// The echo of a backspace above position 0: the key, a blank, the key.
const std::string erase = "\b \b";

using harness::old_message;
using harness::repeat;
// The author field a save by that caller writes.
const std::string saved_author = "abc\r\n";

std::string erases(int count) {
  std::string all;
  for (int i = 0; i < count; ++i) all += erase;
  return all;
}

struct EntryCase {
  const char* name;
  std::string keys;    // typed after the y that starts message entry
  std::string screen;  // every byte after the entry's "said,"
  std::string file;    // the message file afterwards
  int status;
  std::string stored = old_message;
};

class MessageEntry : public testing::TestWithParam<std::tuple<harness::CallerChannel, EntryCase>> {};

TEST_P(MessageEntry, SendsExactBytesAndLeavesExactFile) {
  const auto& [channel, entry] = GetParam();
  DoorDirectory dir;
  harness::write_door(dir, entry.stored);
  harness::RunOptions options;
  options.channel = channel.kind;
  options.keys = "y" + entry.keys;
  const auto result = harness::run_door(dir, options);
  ASSERT_FALSE(result.timed_out) << visible(result.output);
  // The entry's own header line: the caller's name and its said column.
  EXPECT_NE(result.output.find(harness::header_line("abc\n")), std::string::npos) << visible(result.output);
  EXPECT_EQ(visible(harness::after_last(result.output, "said,")), visible(entry.screen));
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(entry.file));
  EXPECT_EQ(result.exit_status, entry.status);
  EXPECT_EQ(result.signal, 0);
}

const std::string a73 = repeat('a', 73);
const std::string a74 = repeat('a', 74);
const std::string b75 = repeat('b', 75);

const EntryCase key_scripts[] = {
    EntryCase{"TwoShortLines", "de\rfgh\r", first_line_typing + "de\r" + second_line_typing + "fgh\r",
              "abc\r\nde\r\r\nfgh", 0},
    EntryCase{"SeventyFourthByteEndsFirstLine", a74 + "xyz\r", first_line_typing + a74 + second_line_typing + "xyz\r",
              saved_author + a74 + "\r\r\nxyz", 0},
    EntryCase{"SeventyFifthByteEndsSecondLineOverLongerStoredOne", "de\r" + b75,
              first_line_typing + "de\r" + second_line_typing + b75, saved_author + "de\r\r\n" + b75, 0,
              "Old author\r\nold first\r\r\n" + repeat('s', 79)},
    EntryCase{"BackspaceAtStartOfFirstLineRings", "\bde\rfgh\r",
              first_line_typing + "\b \a" + "de\r" + second_line_typing + "fgh\r", "abc\r\nde\r\r\nfgh", 0},
    EntryCase{"DeleteKeyIsBackspace",
              "ab\x7F"
              "c\r\x7F\rx\r",
              first_line_typing + "ab" + erase + "c\r" + second_line_typing + "\b" + first_line_end_cell + "\r" +
                  second_line_typing + "x\r",
              "abc\r\nac\r\r\nx", 0},
    EntryCase{"BackspaceErasesLastByte", "abc\b\rfgh\r",
              first_line_typing + "abc" + erase + "\r" + second_line_typing + "fgh\r", "abc\r\nab\r\r\nfgh", 0},
    EntryCase{"BackspacesThenRetype", "abc\b\b\bx\r\r",
              first_line_typing + "abc" + erases(3) + "x\r" + second_line_typing + "\r", "abc\r\nx\r\r\n", 0},
    EntryCase{"EnterAtStartOfSecondLineSavesEmptyLine", "de\r\r",
              first_line_typing + "de\r" + second_line_typing + "\r", "abc\r\nde\r\r\n", 0},
    EntryCase{"BackspaceInSecondLine", "de\rfgx\b\bh\r",
              first_line_typing + "de\r" + second_line_typing + "fgx" + erases(2) + "h\r", "abc\r\nde\r\r\nfh", 0},
    // Return to the first line after a short first line: Enter there
    // keeps the line as it was and does not end the second line.
    EntryCase{"ReturnAfterShortFirstLineThenEnter", "de\r\b\rfgh\r",
              first_line_typing + "de\r" + second_line_typing + "\b" + first_line_end_cell + "\r" + second_line_typing +
                  "fgh\r",
              "abc\r\nde\r\r\nfgh", 0},
    // A byte typed at the end cell after a short first line shows at
    // column 77 and is saved there, the gap filled with blanks.
    EntryCase{"ReturnAfterShortFirstLineThenByte", "de\r\bxfgh\r",
              first_line_typing + "de\r" + second_line_typing + "\b" + first_line_end_cell + "x" + second_line_typing +
                  "fgh\r",
              saved_author + "de" + repeat(' ', 71) + "x\r\r\nfgh", 0},
    // Return after a full first line: a byte replaces the 74th byte.
    EntryCase{
        "ReturnAfterFullFirstLineThenByte", a74 + "\bzfgh\r",
        first_line_typing + a74 + second_line_typing + "\b" + first_line_end_cell + "z" + second_line_typing + "fgh\r",
        saved_author + a73 + "z\r\r\nfgh", 0},
    EntryCase{
        "ReturnAfterFullFirstLineThenEnter", a74 + "\b\rfgh\r",
        first_line_typing + a74 + second_line_typing + "\b" + first_line_end_cell + "\r" + second_line_typing + "fgh\r",
        saved_author + a73 + "\r\r\nfgh", 0},
    EntryCase{"ReturnAfterFullFirstLineThenBackspace", a74 + "\b\byzfgh\r",
              first_line_typing + a74 + second_line_typing + "\b" + first_line_end_cell + erase + "yz" +
                  second_line_typing + "fgh\r",
              saved_author + repeat('a', 72) + "yz\r\r\nfgh", 0},
    // The second line typed before a return starts again at position 0.
    EntryCase{"SecondLineStartsAgainAfterReturn", "de\rxy\b\b\b\rq\r",
              first_line_typing + "de\r" + second_line_typing + "xy" + erases(2) + "\b" + first_line_end_cell + "\r" +
                  second_line_typing + "q\r",
              "abc\r\nde\r\r\nq", 0},
    EntryCase{"ReturnTakenTwice", "de\r\b\r\b\rfgh\r",
              first_line_typing + "de\r" + second_line_typing + "\b" + first_line_end_cell + "\r" + second_line_typing +
                  "\b" + first_line_end_cell + "\r" + second_line_typing + "fgh\r",
              "abc\r\nde\r\r\nfgh", 0},
    EntryCase{"AbandonAtFirstKey", "\rfgh\r", first_line_typing + "\r" + abort_notice, old_message, 1},
    EntryCase{"AbandonAfterErasingFirstLine", "ab\b\b\r", first_line_typing + "ab" + erases(2) + "\r" + abort_notice,
              old_message, 1},
    // After a return the whole first line erased from position 73 down:
    // Enter at position 0 abandons, the second line typed so far too.
    EntryCase{"AbandonAfterReturnAndErasing", "de\rxy\b\b\b" + repeat('\b', 73) + "\r",
              first_line_typing + "de\r" + second_line_typing + "xy" + erases(2) + "\b" + first_line_end_cell +
                  erases(73) + "\r" + abort_notice,
              old_message, 1},
    // The escape byte and bytes from 0x80 up are stored and echoed.
    EntryCase{"EscapeAndHighBytesStored", "\x1B[1m\xB0\xFF\r%s%d\r",
              first_line_typing + "\x1B[1m\xB0\xFF\r" + second_line_typing + "%s%d\r",
              "abc\r\n\x1B[1m\xB0\xFF\r\r\n%s%d", 0},
    // A string control (ESC ], P, _, ^, X) in a saved message would
    // reach every later caller's terminal: the byte that would make a
    // stored ESC start one rings the bell and takes no position. ESC [
    // and the introducers elsewhere stay.
    EntryCase{"StringControlIntroducersAfterEscapeRefused", "\x1B]\x1BP\x1B_\x1B^\x1BXa]P_^X\r\x1B[1mX\x1BX\x1B\x1B]\r",
              first_line_typing + "\x1B\a\x1B\a\x1B\a\x1B\a\x1B\aa]P_^X\r" + second_line_typing +
                  "\x1B[1mX\x1B\a\x1B\x1B\a\r",
              "abc\r\n\x1B\x1B\x1B\x1B\x1B"
              "a]P_^X\r\r\n\x1B[1mX\x1B\x1B\x1B",
              0},
    // An escape erased is no longer before the next position.
    EntryCase{"IntroducerAfterErasedEscapeStored", "a\x1B\b]\rx\r",
              first_line_typing + "a\x1B" + erase + "]\r" + second_line_typing + "x\r", "abc\r\na]\r\r\nx", 0},
    // The lines are stored and shown apart: an escape ending the first
    // does not stand before the second.
    EntryCase{"IntroducerAfterFirstLineEndingInEscape", a73 + "\x1B]x\r",
              first_line_typing + a73 + "\x1B" + second_line_typing + "]x\r", saved_author + a73 + "\x1B\r\r\n]x", 0},
    // A return to the end cell comes back behind the escape before it.
    EntryCase{"IntroducerAfterEscapeOnReturn", repeat('a', 72) + "\x1B" + "b\b]z\r",
              first_line_typing + repeat('a', 72) + "\x1B" + "b" + second_line_typing + "\b" + first_line_end_cell +
                  "\az" + second_line_typing + "\r",
              saved_author + repeat('a', 72) + "\x1Bz\r\r\n", 0},
    // 0x00, line feed and Ctrl-Z would cut or split the saved message:
    // they ring the bell, take no position and store nothing. The zero
    // byte right after the first line's Enter is the rest of a telnet
    // Enter: dropped without the bell.
    EntryCase{"RefusedKeysRingTheBell",
              "\0a\nb\x1A"
              "c\r\0\n\x1A"
              "xy\r"s,
              first_line_typing + "\aa\ab\ac\r" + second_line_typing + "\a\axy\r", "abc\r\nabc\r\r\nxy", 0},
    EntryCase{"RefusedKeysTakeNoPosition", a73 + "\0\n\x1A"s + "z" + repeat('b', 74) + "\0\n\x1A"s + "c",
              first_line_typing + a73 + "\a\a\az" + second_line_typing + repeat('b', 74) + "\a\a\ac",
              saved_author + a73 + "z\r\r\n" + repeat('b', 74) + "c", 0},
    // The refused keys do not abandon at position 0 either.
    EntryCase{"RefusedKeysAtStartDoNotAbandon", "\0\r"s, first_line_typing + "\a\r" + abort_notice, old_message, 1},
    // What row 6 shows is what is saved: abc, Enter, the return, 33
    // backspaces to position 40, hello at columns 44 to 48.
    EntryCase{"BlankFilledFirstLineAfterReturn", "abc\r\b" + repeat('\b', 33) + "hello\rxyz\r",
              first_line_typing + "abc\r" + second_line_typing + "\b" + first_line_end_cell + erases(33) + "hello\r" +
                  second_line_typing + "xyz\r",
              saved_author + "abc" + repeat(' ', 37) + "hello\r\r\nxyz", 0}};

INSTANTIATE_TEST_SUITE_P(KeyScripts, MessageEntry,
                         testing::Combine(testing::ValuesIn(harness::caller_channels), testing::ValuesIn(key_scripts)),
                         harness::NamedCaseOnChannel());

class OnChannel : public testing::TestWithParam<harness::CallerChannel> {};

// A second run shows what the first one saved, under the new author.
TEST_P(OnChannel, NextRunShowsSavedMessage) {
  DoorDirectory dir;
  harness::write_door(dir);
  harness::RunOptions options;
  options.channel = GetParam().kind;
  options.keys = "yde\rfgh\r";
  const auto saved = harness::run_door(dir, options);
  ASSERT_EQ(saved.exit_status, 0) << visible(saved.output);
  ASSERT_EQ(visible(dir.read(harness::message_file_name)), visible("abc\r\nde\r\r\nfgh"));

  dir.write("XTRN.DAT", "Somebody Else\r\n");
  options.keys = "n";
  const auto shown = harness::run_door(dir, options);
  ASSERT_FALSE(shown.timed_out);
  EXPECT_EQ(shown.exit_status, 0);
  EXPECT_NE(shown.output.find(harness::header_line("abc\n")), std::string::npos) << visible(shown.output);
  EXPECT_EQ(visible(harness::after_last(shown.output, "said,")),
            visible("\x1B[0;1;30;47m\x1B[6;4Hde\r\n\x1B[0;1;30;47m\x1B[7;4Hfgh"
                    "\x1B[0;1;34m\x1B[10;0HWould you like to leave a new message?(y,N)"));
}

// A caller who hangs up while typing ends the run with status 1 and the
// stored message stays as it was.
TEST_P(OnChannel, HangUpWhileTypingLeavesFileUntouched) {
  for (const std::string keys : {"y", "yabc", "yde\rfg", "yde\r\b"}) {
    SCOPED_TRACE(visible(keys));
    DoorDirectory dir;
    harness::write_door(dir);
    harness::RunOptions options;
    options.channel = GetParam().kind;
    options.keys = keys;
    options.hang_up_after_keys = true;
    const auto result = harness::run_door(dir, options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(old_message));
    EXPECT_EQ(dir.names().size(), 4U);
  }
}

INSTANTIATE_TEST_SUITE_P(MessageEntry, OnChannel, testing::ValuesIn(harness::caller_channels), harness::NamedCase());

}  // namespace
