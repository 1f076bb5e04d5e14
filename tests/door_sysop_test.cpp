// The sysop's commands (show, clear, init) and the save log, end to end on
// the built door: what it prints on standard output and standard error, its
// status, and the files it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness/case_name.h"
#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"
#include "harness/paths.h"
#include "harness/stored_messages.h"

namespace {

using harness::DoorDirectory;
using harness::message_file_name;
using harness::message_file_utf8_name;
using harness::mode_of;
using harness::PrintTo;
using harness::visible;

// The UTF-8 form of the code page 437 byte 0xB0, a light shade. File names on disk may hold the
// raw byte, but the commands print names and text in UTF-8, so expected output is built with this
// string and not with the byte.
const std::string shade = "\xE2\x96\x91";
const std::string unable = harness::data_file_error + "\n";
const std::string not_created = harness::creating_error + "\n";
// Serves as user and as group number wherever a test needs somebody who is not root.
constexpr uid_t nobody = 65534;

// Runs one sysop command over pipes, so that standard output and standard error come back apart
// and can each be compared whole. in_child is for settings that must hit the door alone, such as a
// umask or a file-size limit; set in the test process they would leak into later tests.
harness::RunResult run_command(const DoorDirectory& dir, std::vector<std::string> arguments,
                               std::function<void()> in_child = {}, std::optional<harness::RunAs> run_as = {}) {
  harness::RunOptions options;
  options.channel = harness::ChannelKind::pipes;
  options.arguments = std::move(arguments);
  options.capture_error = true;
  options.in_child = std::move(in_child);
  options.run_as = std::move(run_as);
  return harness::run_door(dir, options);
}

// ---- show ----------------------------------------------------------------------

struct ShowCase {
  const char* name;
  std::string file;
  std::string shown;
};

// The stored form is the name, CR LF, the first line, CR CR LF, and the second line with nothing
// after it; show prints the three fields with a line feed after each. In the cut case 35 a's give
// 29 as the name, and the 6 left over up to the line end become the first line; then 79 of the 90
// b's fill the last field, and neither the other 11 nor the c is shown.
const ShowCase show_cases[] = {
    {"a saved message", "Sysop Joe\r\nfirst line\r\r\nsecond line", "Sysop Joe\nfirst line\nsecond line\n"},
    {"an empty file", "", "\n\n\n"},
    {"control bytes as \\xHH in lower case, a backslash doubled", "a\x1B[5;1Hb\r\n\x01\x7F\t\\n\r\r\n\\\\",
     "a\\x1b[5;1Hb\n\\x01\\x7f\\x09\\\\n\n\\\\\\\\\n"},
    {"code page 437 bytes in UTF-8", "Jos\x82\r\n\xB0\xB1\xB2 \xC9\xCD\xBB\r\r\n\xFF\x80",
     "Jos\xC3\xA9\n" + shade + "\xE2\x96\x92\xE2\x96\x93 \xE2\x95\x94\xE2\x95\x90\xE2\x95\x97\n\xC2\xA0\xC3\x87\n"},
    {"fields cut where a run cuts them, at 29 and 79 bytes",
     std::string(35, 'a') + "\r\n" + std::string(90, 'b') + "\r\r\nc",
     std::string(29, 'a') + "\n" + std::string(6, 'a') + "\n" + std::string(79, 'b') + "\n"},
    {"a Ctrl-Z ends the message", "Joe\r\nfi\x1Arst\r\r\nsecond", "Joe\nfi\n\n"},
    {"a line feed inside a line ends the field", "Joe\r\nab\ncd\r\r\nsecond", "Joe\nab\ncd\n"},
};

class Show : public testing::TestWithParam<ShowCase> {};

// The file is read again at the end because show must only read: the stored bytes have to be the
// same ones the test wrote.
TEST_P(Show, PrintsTheThreeFieldsAsARunReadsThem) {
  DoorDirectory dir;
  dir.write(message_file_name, GetParam().file);
  const auto result = run_command(dir, {"show"});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(visible(result.output), visible(GetParam().shown));
  EXPECT_EQ(result.error_output, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(visible(dir.read(message_file_name)), visible(GetParam().file));
}

INSTANTIATE_TEST_SUITE_P(Sysop, Show, testing::ValuesIn(show_cases), harness::NamedCase());

TEST(Show, FindsTheFileUnderAnySpellingInTheDoorDirectory) {
  DoorDirectory start;
  ::mkdir(start.path_of("door").c_str(), 0755);
  // The name is in lower case with UTF-8 shades, unlike message_file_name, and lies in a
  // subdirectory. It is therefore found only if -C takes effect and the lookup accepts other
  // spellings.
  start.write("door/qovi." + shade + shade + shade, "Joe\r\nhi\r\r\nthere");
  harness::RunOptions options;
  options.channel = harness::ChannelKind::pipes;
  options.arguments = {"show", "-C", "door"};
  options.capture_error = true;
  const auto result = harness::run_door(start, options);
  EXPECT_EQ(result.output, "Joe\nhi\nthere\n");
  EXPECT_EQ(result.exit_status, 0);
}

// ---- show --json --------------------------------------------------------------------

// A message's three fields, as a JSON answer gives them: the texts as a
// caller's screen shows their bytes, or the bytes as stored.
struct Fields {
  std::string author, line1, line2;
};

// The message file's time of the last save in the tests, and the same in UTC.
constexpr std::time_t saved_at = 1798137005;
const std::string saved_at_utc = "2026-12-24T18:30:05Z";

// What Python's json module reads from an answer: the object's names in
// order, whether the answer is exactly as json.dumps writes that object, and
// a line for each value. Each text goes back to the code page 437 bytes
// whose characters it holds (Python's cp437 codec and the PC's glyphs for
// the control bytes, which no text may hold as themselves), in hex; each
// _bytes value is decoded from base64 (strictly), in hex.
const char* const read_json = R"(
import base64, json, sys
raw = open(sys.argv[1], 'rb').read()
answer = json.loads(raw.decode('utf-8'))
print('names', *answer)
print('as json.dumps writes it', raw == (json.dumps(answer, ensure_ascii=False) + '\n').encode('utf-8'))
glyphs = '\u263a\u263b\u2665\u2666\u2663\u2660\u2022\u25d8\u25cb\u25d9\u2642\u2640\u266a\u266b\u263c\u25ba' \
         '\u25c4\u2195\u203c\u00b6\u00a7\u25ac\u21a8\u2191\u2193\u2192\u2190\u221f\u2194\u25b2\u25bc'
def byte_of(character):
    if character in glyphs: return glyphs.index(character) + 1
    if character == '\u2302': return 0x7F
    byte = character.encode('cp437')[0]
    if byte < 0x20 or byte == 0x7F: raise ValueError('a control character as itself: %r' % character)
    return byte
for name in ('author', 'line1', 'line2'):
    print(name, bytes(byte_of(character) for character in answer[name]).hex())
for name in ('author_bytes', 'line1_bytes', 'line2_bytes'):
    print(name, base64.b64decode(answer[name], validate=True).hex())
print('saved', answer['saved'])
)";

std::string hex(const std::string& bytes) {
  std::string out;
  for (const char byte : bytes) {
    constexpr char digits[] = "0123456789abcdef";
    out += digits[static_cast<unsigned char>(byte) >> 4];
    out += digits[static_cast<unsigned char>(byte) & 0x0F];
  }
  return out;
}

std::string python_report(const Fields& shown, const Fields& stored) {
  return "names author line1 line2 author_bytes line1_bytes line2_bytes saved\nas json.dumps writes it True\n"
         "author " +
         hex(shown.author) + "\nline1 " + hex(shown.line1) + "\nline2 " + hex(shown.line2) + "\nauthor_bytes " +
         hex(stored.author) + "\nline1_bytes " + hex(stored.line1) + "\nline2_bytes " + hex(stored.line2) + "\nsaved " +
         saved_at_utc + "\n";
}

// show --json over a message file saved at saved_at, its answer read by
// Python.
std::string shown_as_json_to_python(const std::string& message) {
  DoorDirectory dir;
  dir.write(message_file_name, message);
  const timespec times[2] = {{saved_at, 0}, {saved_at, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, dir.path_of(message_file_name).c_str(), times, 0), 0);
  const auto result = run_command(dir, {"show", "--json"});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(visible(result.error_output), "");
  EXPECT_EQ(visible(dir.read(message_file_name)), visible(message));
  dir.write("answer.json", result.output);
  harness::Pipe report;
  const std::string answer = dir.path_of("answer.json");
  harness::Child python([&] {
    if (::dup2(report.write_end, 1) < 0) ::_exit(126);
    ::execlp("python3", "python3", "-c", read_json, answer.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  });
  report.close_write();
  std::string read = harness::read_to_end(report.read_end, std::chrono::seconds(10));
  EXPECT_EQ(python.wait().exit_status, 0) << visible(result.output);
  return read;
}

// A field as the reading-rule table has it, written to the terminal,
// without the line feed that ends it.
std::string without_line_end(const std::string& field) {
  return field.ends_with('\n') ? field.substr(0, field.size() - 1) : field;
}

// The fields of the table's messages where the answer differs from the
// screen's bytes: where the screen's text ends at a zero byte the bytes go
// on, and escape sequences stand in the bytes but not in the text.
const std::map<std::string, Fields> stored_unlike_the_screen = {
    {"zero bytes and 0xFF", {std::string("A\0B\xFF", 4), "x\xFFy", std::string("\xFF\0z", 3)}}};
const std::map<std::string, Fields> shown_unlike_the_screen = {{"escape sequences are data", {"", "\a", "\b"}}};

class ShowAsJson : public testing::TestWithParam<harness::MessageCase> {};

// Every message of the reading rules: the texts and the bytes of what a run
// reads, the time of the save, one object exactly as JSON writes it.
TEST_P(ShowAsJson, GivesTheFieldsAsARunReadsThem) {
  const harness::MessageCase& message = GetParam();
  const Fields screen{without_line_end(message.author), without_line_end(message.first),
                      without_line_end(message.second)};
  const auto stored = stored_unlike_the_screen.find(message.name);
  const auto shown = shown_unlike_the_screen.find(message.name);
  EXPECT_EQ(shown_as_json_to_python(message.message),
            python_report(shown != shown_unlike_the_screen.end() ? shown->second : screen,
                          stored != stored_unlike_the_screen.end() ? stored->second : screen));
}

INSTANTIATE_TEST_SUITE_P(Sysop, ShowAsJson, testing::ValuesIn(harness::stored_messages), harness::NamedCase());

// Bytes first to last, in order.
std::string byte_range(int first, int last) {
  std::string bytes;
  for (int byte = first; byte <= last; ++byte) bytes += static_cast<char>(byte);
  return bytes;
}

// Every byte from 0x01 to 0xFF, in two messages (the three fields of one
// hold 187 bytes at most): LF and CR in the line ends, where the reading
// drops the CR; ESC in a colour sequence, which the texts leave out;
// Ctrl-Z last, where it ends the second file. '"' and '\' are among them.
TEST(ShowAsJson, GivesEveryByteAsItsCodePage437Character) {
  const std::string author = byte_range(0x01, 0x09) + "\x0B\x0C" + byte_range(0x0E, 0x19) + byte_range(0x1C, 0x1F);
  const std::string colour = "\x1B[0;1;31m";
  const Fields first{author, byte_range(0x20, 0x5F), byte_range(0x60, 0xAE)};
  EXPECT_EQ(shown_as_json_to_python(first.author + "\r\n" + colour + first.line1 + "\r\r\n" + first.line2),
            python_report(first, {first.author, colour + first.line1, first.line2}));
  const Fields second{byte_range(0xAF, 0xCA), byte_range(0xCB, 0xFF), ""};
  EXPECT_EQ(shown_as_json_to_python(second.author + "\r\n" + second.line1 + "\r\r\n\x1A"),
            python_report(second, second));
}

// Escape sequences of every kind leave the text, as far as they go; the
// bytes keep them.
TEST(ShowAsJson, LeavesEveryEscapeSequenceOutOfTheText) {
  struct Case {
    std::string field;  // the author's bytes
    std::string shown;
  };
  const Case cases[] = {
      {"a\x1B[1;31mb\x1B[?25lc\x1B[ qd", "abcd"},          // CSI, private parameters, an intermediate
      {"a\x1B[1\x01m", "a\x01m"},                          // a byte no CSI takes ends it, and is text
      {"a\x1B]0;title\ab\x1B]8;;x\x1B\\c", "abc"},         // OSC to BEL and to ST
      {"a\x1BPq#0\x1B\x1B\\b\x1B_x\ac\x1B^y\ad", "abcd"},  // DCS, APC, PM; ESC ESC \ within
      {"a\x1B"
       "cb\x1B(Bc\x1B#8d",
       "abcd"},  // ESC and one byte, after intermediates
      {"a\x9B"
       "1mb",
       "a\x9B"
       "1mb"},                  // 0x9B is a character, no CSI
      {"ab\x1B[1;3", "ab"},     // cut short by the end
      {"a\x1B\x1B[6nb", "ab"},  // a second ESC begins a sequence of its own
      {"ab\x1BXsos", "ab"},
  };
  for (const Case& sample : cases) {
    SCOPED_TRACE(visible(sample.field));
    EXPECT_EQ(shown_as_json_to_python(sample.field + "\r\n\r\r\n"),
              python_report({sample.shown, "", ""}, {sample.field, "", ""}));
  }
}

// ---- failures without a message file ------------------------------------------------

// A command, its own name.
struct CommandCase {
  const char* name;
};

class WithoutMessageFile : public testing::TestWithParam<CommandCase> {};

// The door's message, then the file and why; with no file of the name at
// all, the command that makes it, as the sysop types it on this system.
TEST_P(WithoutMessageFile, FailsWithTheDoorsMessageAndCreatesNone) {
  DoorDirectory dir;
  dir.write("XTRN.DAT", "Joe\r\n");
  const auto result = run_command(dir, {GetParam().name});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.output, "");
  const std::string init = harness::is_wine(harness::door_launcher()) ? "qovi.exe init" : "./qovi init";
  EXPECT_EQ(result.error_output,
            unable + "qovi: QOVI." + shade + shade + shade + ": No such file or directory; " + init + " makes it\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"XTRN.DAT"});
}

// A link whose target has gone is no message file either: clear makes no
// file at the far end of it, and init would make none, so the line names
// the link and points nowhere. Wine lists no entry for such a link: to the
// Windows door no file of the name is there, and init is what makes one.
TEST_P(WithoutMessageFile, ALinkToNothingIsNoMessageFile) {
  DoorDirectory dir;
  ASSERT_EQ(::symlink("gone", dir.path_of(message_file_name).c_str()), 0);
  const auto result = run_command(dir, {GetParam().name});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.output, "");
  const std::string hint = harness::is_wine(harness::door_launcher()) ? "; qovi.exe init makes it" : "";
  EXPECT_EQ(result.error_output,
            unable + "qovi: QOVI." + shade + shade + shade + ": No such file or directory" + hint + "\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(dir.names(), std::vector<std::string>{message_file_name});
}

INSTANTIATE_TEST_SUITE_P(Sysop, WithoutMessageFile, testing::Values(CommandCase{"show"}, CommandCase{"clear"}),
                         harness::NamedCase());

// ---- clear ----------------------------------------------------------------------------

TEST(Clear, EmptiesTheMessageAndKeepsItsMode) {
  // The explicit mode 0640 lets the check below tell a kept mode from one the door would have
  // chosen for a new file.
  DoorDirectory dir;
  dir.write(message_file_name, "Joe\r\nhi\r\r\nthere", 0640);
  const auto result = run_command(dir, {"clear"});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.output, "The stored message in \"QOVI." + shade + shade + shade + "\" is empty now.\n");
  EXPECT_EQ(result.error_output, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(dir.read(message_file_name), "");
  EXPECT_EQ(mode_of(dir.path_of(message_file_name)), 0640);
  // After a clear that succeeds the listing goes through without_sweep_marker; where clear is
  // refused, the raw listing is compared, so there not even a marker may appear.
  EXPECT_EQ(harness::without_sweep_marker(dir.names()), std::vector<std::string>{message_file_name});
  // The next run shows an empty message.
  EXPECT_EQ(run_command(dir, {"show"}).output, "\n\n\n");
}

TEST(Clear, EmptiesTheFileALinkPointsAtAndKeepsTheLink) {
  DoorDirectory dir;
  dir.write("stored", "Joe\r\nhi\r\r\nthere");
  // The link has the UTF-8 spelling, so the name in the output equals the name on disk, with no
  // conversion from 0xB0 to expect.
  ASSERT_EQ(::symlink("stored", dir.path_of(message_file_utf8_name).c_str()), 0);
  const auto result = run_command(dir, {"clear"});
  EXPECT_EQ(result.exit_status, 0) << visible(result.error_output);
  EXPECT_EQ(result.output, "The stored message in \"" + message_file_utf8_name + "\" is empty now.\n");
  EXPECT_EQ(dir.read("stored"), "");
  struct stat link = {};
  // lstat looks at the link itself; stat would follow it and report the regular file, and a link
  // replaced by a file would go unnoticed.
  ASSERT_EQ(::lstat(dir.path_of(message_file_utf8_name).c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(harness::without_sweep_marker(dir.names()), (std::vector<std::string>{message_file_utf8_name, "stored"}));
}

// No run_as is given, so the refusal is expected under root too, whom the mode bits alone would
// not stop from writing. Besides the error text, the old bytes must survive and no additional file
// may remain.
TEST(Clear, RefusesAReadOnlyMessageFile) {
  DoorDirectory dir;
  dir.write(message_file_name, "Joe\r\nhi\r\r\nthere", 0444);
  const auto result = run_command(dir, {"clear"});
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.error_output, not_created);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(dir.read(message_file_name), "Joe\r\nhi\r\r\nthere");
  EXPECT_EQ(dir.names(), std::vector<std::string>{message_file_name});
}

// ---- init -------------------------------------------------------------------------------

const std::string title_screen = harness::shipped_screen("QOVITIT.ANS");
// Both screens are loaded once, before the tests run. An empty string here would make the byte
// comparisons prove nothing, which is why InitMode first asserts that neither is empty.
const std::string main_screen = harness::shipped_screen("QOVIMAIN.ANS");
const std::string screens_created =
    "Created the default screen \"QOVITIT.ANS\".\nCreated the default screen \"QOVIMAIN.ANS\".\n";

class InitMode : public testing::TestWithParam<harness::UmaskCase> {};

// The umask is set in the child, just for that door. The message file and the screens have
// separate expected modes in the case, since they need not be created with the same permissions.
TEST_P(InitMode, CreatesTheMessageFileUnderTheCodePageNameAndTheScreens) {
  ASSERT_FALSE(title_screen.empty());
  ASSERT_FALSE(main_screen.empty());
  DoorDirectory dir;
  const auto result = run_command(dir, {"init"}, [mask = GetParam().umask] { ::umask(mask); });
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.output,
            "Created the empty message file \"QOVI." + shade + shade + shade + "\".\n" + screens_created);
  EXPECT_EQ(result.error_output, "");
  EXPECT_EQ(result.exit_status, 0);
  // The expected names stand in byte order: after the common "QOVI" the message file has '.'
  // (0x2E), which sorts before 'M' (0x4D), and that before 'T'.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{message_file_name, "QOVIMAIN.ANS", "QOVITIT.ANS"}));
  EXPECT_EQ(dir.read(message_file_name), "");
  EXPECT_EQ(mode_of(dir.path_of(message_file_name)), GetParam().message_mode);
  for (const char* screen : {"QOVITIT.ANS", "QOVIMAIN.ANS"})
    EXPECT_EQ(mode_of(dir.path_of(screen)), GetParam().screen_mode) << screen;
  // The screens are the build's defaults, byte for byte.
  EXPECT_EQ(harness::read_path(dir.path_of("QOVITIT.ANS")), title_screen);
  EXPECT_EQ(harness::read_path(dir.path_of("QOVIMAIN.ANS")), main_screen);
}

INSTANTIATE_TEST_SUITE_P(Sysop, InitMode, testing::ValuesIn(harness::umask_cases), harness::NamedCase());

class InitExisting : public testing::TestWithParam<harness::Spelling> {};

TEST_P(InitExisting, LeavesAnyExistingSpellingAlone) {
  const std::string& file = GetParam().file;
  DoorDirectory dir;
  // Mode 0400 goes with the stored text: init must neither write to the file nor alter its
  // permissions, and both are checked afterwards.
  dir.write(file, "Joe\r\nhi\r\r\nthere", 0400);
  const auto result = run_command(dir, {"init"});
  ASSERT_FALSE(result.timed_out);
  std::string shown_name;
  // Turns the name on disk into the name as printed: each 0xB0 becomes the three-byte shade and
  // other bytes pass as they are. A UTF-8 spelling comes out unchanged, because E2 96 91 holds no
  // 0xB0. The cast matters where char is signed: there the byte reads as -80 and would not equal
  // 176.
  for (const char byte : file) shown_name += static_cast<unsigned char>(byte) == 0xB0 ? shade : std::string(1, byte);
  EXPECT_EQ(result.output,
            "The message file \"" + shown_name + "\" is there already; left as it was.\n" + screens_created);
  EXPECT_EQ(result.exit_status, 0);
  // Sorted at run time because the place of the message file depends on its spelling; one in lower
  // case comes after both screens.
  EXPECT_EQ(dir.names(), harness::sorted({file, "QOVIMAIN.ANS", "QOVITIT.ANS"}));
  EXPECT_EQ(dir.read(file), "Joe\r\nhi\r\r\nthere");
  EXPECT_EQ(mode_of(dir.path_of(file)), 0400);
}

INSTANTIATE_TEST_SUITE_P(Sysop, InitExisting, testing::ValuesIn(harness::message_file_spellings), harness::NamedCase());

struct ScreenThereCase {
  const char* name;
  std::string file;   // the screen there: the title under any spelling
  std::string bytes;  // its bytes
};

class InitScreenThere : public testing::TestWithParam<ScreenThereCase> {};

// A screen there under any case of its name is the one a run shows: init
// leaves it as it is and puts no second one beside it, whether it is the
// sysop's own or the current default already.
TEST_P(InitScreenThere, IsLeftAsItIs) {
  const ScreenThereCase& sample = GetParam();
  DoorDirectory dir;
  dir.write(message_file_name, "");
  // The mode 0640 is checked again at the end, so a screen rewritten with the same bytes but new
  // permissions would still fail the test.
  dir.write(sample.file, sample.bytes, 0640);
  const auto result = run_command(dir, {"init"});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.output, "The message file \"QOVI." + shade + shade + shade +
                               "\" is there already; left as it was.\nThe screen \"" + sample.file +
                               "\" is there already; left as it was.\nCreated the default screen \"QOVIMAIN.ANS\".\n");
  EXPECT_EQ(result.error_output, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(dir.names(), harness::sorted({message_file_name, sample.file, "QOVIMAIN.ANS"}));
  EXPECT_EQ(visible(dir.read(sample.file)), visible(sample.bytes));
  EXPECT_EQ(mode_of(dir.path_of(sample.file)), 0640);
}

// The default without its last byte is there to show that closeness to the default does not count:
// init must not complete or replace it. The full default gives the same output, so what the screen
// holds has no influence on the message.
INSTANTIATE_TEST_SUITE_P(Sysop, InitScreenThere,
                         testing::Values(ScreenThereCase{"TheSysopsOwn", "QOVITIT.ANS", "\x1B[2JMy own title\r\n"},
                                         ScreenThereCase{"TheSysopsOwnInLowerCase", "qovitit.ans",
                                                         "\x1B[2JMy own title\r\n"},
                                         ScreenThereCase{"TheDefaultLessItsLastByte", "QOVITIT.ANS",
                                                         title_screen.substr(0, title_screen.size() - 1)},
                                         ScreenThereCase{"TheCurrentDefault", "QOVITIT.ANS", title_screen}),
                         harness::NamedCase());

// A screen that is a symbolic link is the sysop's wherever it leads (a file
// elsewhere, nothing at all): init says so and leaves the link and its far
// end as they were.
TEST(Init, LeavesAScreenThatIsALinkAsItIs) {
  DoorDirectory dir;
  DoorDirectory elsewhere;
  dir.write(message_file_name, "");
  elsewhere.write("title.ans", title_screen, 0640);
  ASSERT_EQ(::symlink(elsewhere.path_of("title.ans").c_str(), dir.path_of("QOVITIT.ANS").c_str()), 0);
  ASSERT_EQ(::symlink("gone", dir.path_of("QOVIMAIN.ANS").c_str()), 0);
  const auto result = run_command(dir, {"init"});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.output, "The message file \"QOVI." + shade + shade + shade +
                               "\" is there already; left as it was.\n"
                               "The screen \"QOVITIT.ANS\" is a symbolic link; left as it was.\n"
                               "The screen \"QOVIMAIN.ANS\" is a symbolic link; left as it was.\n");
  EXPECT_EQ(result.error_output, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(harness::link_text(dir.path_of("QOVITIT.ANS")), elsewhere.path_of("title.ans"));
  EXPECT_EQ(harness::link_text(dir.path_of("QOVIMAIN.ANS")), "gone");
  EXPECT_EQ(elsewhere.names(), std::vector<std::string>{"title.ans"});
  EXPECT_EQ(elsewhere.read("title.ans"), title_screen);
  EXPECT_EQ(mode_of(elsewhere.path_of("title.ans")), 0640);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{message_file_name, "QOVIMAIN.ANS", "QOVITIT.ANS"}));
}

TEST(Init, ByRootGivesTheFilesTheDoorDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  DoorDirectory dir;
  // The directory goes to another user while init still runs as root. Files left with root as
  // owner would then show up in the stat checks below.
  ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
  const auto result = run_command(dir, {"init"});
  EXPECT_EQ(result.exit_status, 0) << visible(result.error_output);
  // The literals are wrapped in std::string because the elements of a braced list in a range-for
  // must have one type.
  for (const std::string& name : {message_file_name, std::string("QOVITIT.ANS"), std::string("QOVIMAIN.ANS")}) {
    struct stat made = {};
    ASSERT_EQ(::stat(dir.path_of(name).c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, nobody) << visible(name);
    EXPECT_EQ(made.st_gid, nobody) << visible(name);
  }
  // The host's user, nobody here, can save into it.
  const auto as_host = run_command(dir, {"clear"}, {}, harness::RunAs{nobody, nobody, {}});
  EXPECT_EQ(as_host.exit_status, 0) << visible(as_host.error_output);
}

TEST(Init, FailsWhereNoFileCanBeCreated) {
  DoorDirectory dir;
  ::chmod(dir.path().c_str(), 0555);
  // Root could create it anyway: run as an ordinary user then.
  std::optional<harness::RunAs> as_user;
  // Mode 0555 does not keep root from creating files, so a root run needs the door to be an
  // ordinary user. For anybody else run_as stays empty and the door runs as the test does.
  if (::geteuid() == 0) as_user = harness::RunAs{nobody, nobody, {}};
  const auto result = run_command(dir, {"init"}, {}, as_user);
  ::chmod(dir.path().c_str(), 0700);
  // The directory's mode is put back before this line, since a failed ASSERT leaves the test at
  // once. Without a proper launch the output checks below would say nothing about init.
  ASSERT_EQ(result.launch_error, "");
  EXPECT_EQ(result.output, "");
  // Three failures are reported one by one: init does not stop at the message file but tries each
  // screen too.
  EXPECT_EQ(result.error_output, not_created + "Error creating QOVITIT.ANS!\nError creating QOVIMAIN.ANS!\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(dir.names().empty());
}

// A screen that cannot be written whole leaves nothing under its name, and
// the other files are made all the same: here the files may grow to a size
// between the two screens'.
TEST(Init, MakesTheOthersWhenOneCannotBeWritten) {
  // The limit set below is exactly the size of the main screen, which therefore just fits, while
  // the title is cut off. That works only if the title is the larger one.
  ASSERT_GT(title_screen.size(), main_screen.size());
  DoorDirectory dir;
  const auto result = run_command(dir, {"init"}, [] {
    // A write beyond RLIMIT_FSIZE raises SIGXFSZ, which by default kills the process. Ignored, and
    // an ignored signal stays ignored across exec, it leaves the door with a failed write (EFBIG)
    // that it can report.
    const rlimit size{main_screen.size(), main_screen.size()};
    ::setrlimit(RLIMIT_FSIZE, &size);
    (void)::signal(SIGXFSZ, SIG_IGN);
  });
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.output, "Created the empty message file \"QOVI." + shade + shade + shade +
                               "\".\nCreated the default screen \"QOVIMAIN.ANS\".\n");
  EXPECT_EQ(result.error_output, "Error creating QOVITIT.ANS!\n");
  EXPECT_EQ(result.exit_status, 1);
  // No QOVITIT.ANS in the listing, not even a part of it, and no temporary file under another
  // name.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{message_file_name, "QOVIMAIN.ANS"}));
  EXPECT_EQ(harness::read_path(dir.path_of("QOVIMAIN.ANS")), main_screen);
}

// ---- the save log -------------------------------------------------------------------------

harness::RunResult run_saving(const DoorDirectory& dir, const std::string& keys, std::vector<std::string> arguments) {
  // Unlike run_command this leaves the channel at its default and types keys, so the door runs for
  // a caller. Standard error is still captured apart.
  harness::RunOptions options;
  options.keys = keys;
  options.arguments = std::move(arguments);
  options.capture_error = true;
  return harness::run_door(dir, options);
}

// getline drops the line feed and yields the same lines whether or not the text ends with one, so
// callers check the last byte themselves. Empty lines in between are kept and count.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Matches exactly 20 characters: 10 of date, the T, 8 of time and the Z. The tests rely on that
// number when they split a log line with substr(0, 20) and substr(20).
const std::regex log_time("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$");

TEST(SaveLog, AppendsOneLinePerSave) {
  DoorDirectory start;
  ::mkdir(start.path_of("door").c_str(), 0755);
  // The caller's name holds one backslash, Jo\e, and must be logged with two, so that it cannot be
  // mistaken for the start of an escape.
  start.write("door/XTRN.DAT", "Jo\\e\r\n");
  start.write("door/QOVITIT.ANS", "T");
  start.write("door/QOVIMAIN.ANS", "M");
  start.write("door/" + message_file_name, "");
  // A tab, an escape and a code page 437 byte typed; the log counts from
  // the start directory.
  ASSERT_EQ(run_saving(start, "ya\tb\x1B\r\x82\xB0\r", {"-C", "door", "--log", "qovi.log"}).exit_status, 0);
  ASSERT_EQ(run_saving(start, "yde\rfgh\r", {"-C", "door", "--log", "qovi.log"}).exit_status, 0);
  // No line without a save.
  ASSERT_EQ(run_saving(start, "n", {"-C", "door", "--log", "qovi.log"}).exit_status, 0);
  // Three runs, two lines: the third answered n and saved nothing.
  const auto lines = lines_of(start.read("qovi.log"));
  ASSERT_EQ(lines.size(), 2U) << visible(start.read("qovi.log"));
  EXPECT_EQ(start.read("qovi.log").back(), '\n');
  // Each entry starts with the tab before the name; the comparison below puts another in front of
  // it. The two tabs in a row are the empty node field. The typed tab is logged as \x09, so a real
  // tab only ever separates fields.
  const std::string expected_fields[2] = {"\tJo\\\\e\ta\\x09b\\x1b\t\xC3\xA9" + shade, "\tJo\\\\e\tde\tfgh"};
  for (int i = 0; i < 2; ++i) {
    // Checked first because substr(20) throws on a line shorter than 20 characters.
    ASSERT_GT(lines[i].size(), 20U);
    EXPECT_TRUE(std::regex_match(lines[i].substr(0, 20), log_time)) << lines[i];
    // The node is empty for XTRN.DAT.
    EXPECT_EQ(visible(lines[i].substr(20)), visible("\t" + expected_fields[i])) << i;
  }
}

TEST(SaveLog, NamesTheNodeOfTheDropFile) {
  DoorDirectory dir;
  dir.write_door_files();
  ::mkdir(dir.path_of("node3").c_str(), 0755);
  dir.write("node3/DORINFO3.DEF", "BBS\r\nSYS\r\nOP\r\nCOM0\r\n0 BAUD\r\n0\r\nJOE\r\nBLOW\r\n");
  const auto result = run_saving(dir, "yde\rfgh\r", {"-d", "node3/DORINFO3.DEF", "--log", "node3/qovi.log"});
  ASSERT_EQ(result.exit_status, 0) << visible(result.error_output);
  const std::string logged = dir.read("node3/qovi.log");
  ASSERT_GT(logged.size(), 20U);
  EXPECT_EQ(visible(logged.substr(20)), visible("\t3\tJOE BLOW\tde\tfgh\n"));
}

struct NodeCase {
  const char* name;
  std::string file_name;
  std::string drop;
  std::string logged;  // the line after its time stamp
};

// Each line typed to its end, where the editor ends it without Enter.
const std::string full_first_line(74, '\x01');
const std::string full_second_line(75, '\x02');
// There is no Enter in these keys: 74 bytes end the first line and 75 the second. One byte fewer
// in the first would pull a byte of the second line into it.
const std::string typed_in_full = "y" + full_first_line + full_second_line;

// Builds the expected escapes for bytes from 0 to 9 only, whose decimal and hexadecimal digits
// agree: 3 gives \x03. The bytes used here are 1, 2 and 3.
std::string escaped(const std::string& bytes) {
  std::string shown;
  for (const char byte : bytes) shown += "\\x0" + std::to_string(byte);
  return shown;
}

const NodeCase node_cases[] = {
    {"DoorSysLine4", "DOOR.SYS", "COM0:\r\n2\r\n3\r\n7\r\n5\r\n6\r\n7\r\n8\r\n9\r\nJoe\r\n",
     "\t7\tJoe\t" + escaped(full_first_line) + "\t" + escaped(full_second_line) + "\n"},
    {"Door32SysLine11", "DOOR32.SYS", "0\n0\n3\n4\n5\nJoe\n\n8\n9\n10\n12\n",
     "\t12\tJoe\t" + escaped(full_first_line) + "\t" + escaped(full_second_line) + "\n"},
    {"ChainTxtNone", "CHAIN.TXT", "1\r\nJoe\r\nJoe Blow\r\n",
     "\t\tJoe\t" + escaped(full_first_line) + "\t" + escaped(full_second_line) + "\n"},
    // The longest line there is: a node of control bytes as long as the
    // door keeps one, and both lines typed full of them.
    {"LongestNode", "DOOR.SYS",
     "COM0:\r\n2\r\n3\r\n" + std::string(127, '\x03') + "\r\n5\r\n6\r\n7\r\n8\r\n9\r\nJoe\r\n",
     "\t" + escaped(std::string(127, '\x03')) + "\tJoe\t" + escaped(full_first_line) + "\t" +
         escaped(full_second_line) + "\n"},
};

class SaveLogNode : public testing::TestWithParam<NodeCase> {};

TEST_P(SaveLogNode, IsTheDropFilesNodeAndTheLineIsWhole) {
  const NodeCase& sample = GetParam();
  DoorDirectory dir;
  dir.write_door_files();
  ::mkdir(dir.path_of("node").c_str(), 0755);
  dir.write("node/" + sample.file_name, sample.drop);
  const auto result = run_saving(dir, typed_in_full, {"-d", "node/" + sample.file_name, "--log", "qovi.log"});
  ASSERT_EQ(result.exit_status, 0) << visible(result.error_output);
  const std::string logged = dir.read("qovi.log");
  ASSERT_GT(logged.size(), 20U);
  EXPECT_TRUE(std::regex_match(logged.substr(0, 20), log_time)) << logged;
  EXPECT_EQ(visible(logged.substr(20)), visible(sample.logged));
}

INSTANTIATE_TEST_SUITE_P(Sysop, SaveLogNode, testing::ValuesIn(node_cases), harness::NamedCase());

// A missing directory, a directory, and a FIFO (not a regular file, though
// a reader waits on it): no line goes anywhere, and the run is as without
// the log.
TEST(SaveLog, ALogThatCannotBeWrittenChangesNothing) {
  // A run without a log gives the screen output and the saved message that each run below has to
  // reproduce.
  DoorDirectory plain;
  plain.write_door_files();
  const auto without = run_saving(plain, "yde\rfgh\r", {});
  for (const std::string log : {"no/such/directory/qovi.log", ".", "qovi.fifo"}) {
    DoorDirectory dir;
    dir.write_door_files();
    int reader = -1;
    if (log == "qovi.fifo") {
      ASSERT_EQ(::mkfifo(dir.path_of(log).c_str(), 0666), 0);
      // A non-blocking open for reading succeeds though nobody writes yet. With a reader present,
      // a writer's open would succeed as well, so the line can be kept out only by the door's
      // looking at the file type.
      reader = ::open(dir.path_of(log).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    }
    const auto result = run_saving(dir, "yde\rfgh\r", {"--log", log});
    EXPECT_EQ(result.exit_status, 0) << log;
    EXPECT_EQ(visible(result.output), visible(without.output)) << log;
    EXPECT_EQ(result.error_output, "") << log;
    EXPECT_EQ(dir.read(message_file_name), plain.read(message_file_name)) << log;
    if (reader >= 0) {
      char line[256];
      // With no writer left read returns 0, and with one still open it returns -1; a positive
      // count means bytes got into the FIFO.
      EXPECT_LE(::read(reader, line, sizeof line), 0) << "a line went into the FIFO";
      ::close(reader);
    }
  }
}

// On a full disk (a file-size limit stands for one) a log line is cut
// short; the next line still begins a line of its own, so the cut one
// stands alone, visibly short of fields.
TEST(SaveLog, ALineCutShortIsNeverGluedToTheNext) {
  DoorDirectory dir;
  dir.write_door_files();
  dir.write("qovi.log", "earlier line\n");
  // 20 + 2 + 3 = 25, the two tabs enclosing the empty node.
  constexpr rlim_t kept = 25;  // of the cut line: its time stamp, two tabs, three bytes of the name
  harness::RunOptions options;
  options.keys = "yde\rfgh\r";
  options.arguments = {"--log", "qovi.log"};
  options.capture_error = true;
  options.in_child = [] {
    // The limit counts the whole file: 13 bytes of "earlier line\n" plus the 25 kept. The saved
    // message, 19 bytes here, stays below it, so the save itself succeeds and only the log line is
    // cut.
    const rlimit file_size{13 + kept, 13 + kept};
    ::setrlimit(RLIMIT_FSIZE, &file_size);
  };
  ASSERT_EQ(harness::run_door(dir, options).exit_status, 0);
  // This run has no limit, so it finds a log whose last byte is not a line feed and must start a
  // new line before its own.
  ASSERT_EQ(run_saving(dir, "yxy\rzz\r", {"--log", "qovi.log"}).exit_status, 0);
  const std::string logged = dir.read("qovi.log");
  const auto lines = lines_of(logged);
  // Two lines would mean the new entry was glued to the cut one; a fourth would mean a stray empty
  // line.
  ASSERT_EQ(lines.size(), 3U) << visible(logged);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_EQ(visible(lines[1].substr(20)), visible("\t\tSys"));
  // The length is 20 + 17: the full entry and nothing left over from the cut line.
  ASSERT_EQ(lines[2].size(), 20 + std::string("\t\tSysop Joe\txy\tzz").size()) << visible(lines[2]);
  EXPECT_TRUE(std::regex_match(lines[2].substr(0, 20), log_time)) << lines[2];
  EXPECT_EQ(logged.back(), '\n');
}

// The message file is read-only, so the save fails after the keys are typed. The log must not even
// be created, which shows that it is not opened ahead of a successful save.
TEST(SaveLog, NoLineForASaveThatFails) {
  DoorDirectory dir;
  dir.write_door_files();
  ::chmod(dir.path_of(message_file_name).c_str(), 0444);
  const auto result = run_saving(dir, "yde\rfgh\r", {"--log", "qovi.log"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_FALSE(dir.exists("qovi.log"));
}

}  // namespace
