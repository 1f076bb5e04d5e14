// The door run end to end: the built door in a fresh door directory, on a
// real pty (and on pipes, and with output into a file), its exact bytes, its
// exit status and the message file it leaves, which a run without a save
// never changes, creates or removes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "harness/case_name.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"
#include "harness/stored_messages.h"

namespace {

using harness::DoorDirectory;
using harness::PrintTo;
using harness::visible;
using harness::with_cr_lf;
using namespace std::string_literals;

using harness::data_file_error;
using harness::prompt;

using harness::after_screens;
using harness::MessageCase;
using harness::stored_messages;

// The door files of a working door, each replaceable.
struct DoorFiles {
  std::string drop = "Sysop Joe\r\n";
  std::string message = "Author\r\nfirst\r\r\nsecond";
  std::string title = "TITLE\r\n";
  std::string main = "MAIN\r\n";
};

const std::string normal_output = "TITLE\r\nMAIN\r\n" + after_screens("Author\n", "first\n", "second");

// Files in the directory before a run, with their bytes.
std::vector<std::pair<std::string, std::string>> snapshot(const DoorDirectory& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& name : dir.names()) {
    struct stat status = {};
    const bool regular = ::stat(dir.path_of(name).c_str(), &status) == 0 && S_ISREG(status.st_mode);
    files.emplace_back(name, regular ? dir.read(name) : "<not a file>");
  }
  return files;
}

// Runs the door and checks that the directory holds afterwards exactly
// what it held before, byte for byte: the message file above all.
harness::RunResult run_unchanged(const DoorDirectory& dir, const harness::RunOptions& options) {
  const auto before = snapshot(dir);
  auto result = harness::run_door(dir, options);
  EXPECT_FALSE(result.timed_out) << visible(result.output);
  const auto after = snapshot(dir);
  EXPECT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
    EXPECT_EQ(visible(after[i].first), visible(before[i].first));
    EXPECT_TRUE(after[i].second == before[i].second) << "changed: " << visible(after[i].first);
  }
  return result;
}

harness::RunResult run_unchanged(const DoorDirectory& dir, std::string keys,
                                 harness::ChannelKind channel = harness::ChannelKind::pty) {
  harness::RunOptions options;
  options.keys = std::move(keys);
  options.channel = channel;
  return run_unchanged(dir, options);
}

void write_files(const DoorDirectory& dir, const DoorFiles& files) {
  dir.write_door_files(files.drop, files.message, files.title, files.main);
}

TEST(DoorRun, AnswerNEndsWithStatusZero) {
  DoorDirectory dir;
  dir.write_door_files();
  const auto result = harness::run_door(dir, "n");
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << harness::visible(result.output);
  EXPECT_NE(result.output.find("(y,N)"), std::string::npos) << harness::visible(result.output);
}

// The answer loop: one bell for every key but y, n and Enter, nothing for
// the answer itself, nothing after it.
struct AnswerCase {
  const char* name;
  std::string keys;
  std::string bells;  // every byte after the prompt
};

class Answer : public testing::TestWithParam<std::tuple<harness::CallerChannel, AnswerCase>> {};

TEST_P(Answer, RingsForOtherKeysAndEndsWithZero) {
  const auto& [channel, answer] = GetParam();
  DoorDirectory dir;
  write_files(dir, {});
  const auto result = run_unchanged(dir, answer.keys, channel.kind);
  EXPECT_EQ(visible(result.output), visible(normal_output + answer.bells));
  EXPECT_EQ(result.exit_status, 0);
}

const AnswerCase answers[] = {
    AnswerCase{"n in lower case", "n", ""},
    AnswerCase{"N in upper case", "N", ""},
    AnswerCase{"Enter", "\r", ""},
    AnswerCase{"keys after n are not read", "nabc\r", ""},
    AnswerCase{"keys after Enter are not read", "\rxyz", ""},
    AnswerCase{"letters, then N", "abcN", "\a\a\a"},
    AnswerCase{"zero byte, line feed, then n", "\0\nn"s, "\a\a"},
    AnswerCase{"bytes above 0x7F", "\xB0\xFF\x80n", "\a\a\a"},
    AnswerCase{"an arrow key's sequence, one key", "\x1B[A\r", "\a"},
    AnswerCase{"a keypad key's sequence holding y, one key", "\x1BOy\x1BOn\x1BO\rn", "\a\a\a"},
    AnswerCase{"a report holding n, one key", "\x1B[12;40R\x1B[0nn", "\a\a"},
    AnswerCase{"a sequence ends at 32 bytes", "\x1B[" + std::string(31, '1') + "n", "\a\a"},
    AnswerCase{"control keys on the raw terminal", "\x03\x04\x1A\x11\x13\x7F\x08\tn", "\a\a\a\a\a\a\a\a"},
    AnswerCase{"a blank, then Enter", " \r", "\a"},
    AnswerCase{"digits and upper case letters, then n", "0Z9Mn", "\a\a\a\a"}};

INSTANTIATE_TEST_SUITE_P(DoorRun, Answer,
                         testing::Combine(testing::ValuesIn(harness::caller_channels), testing::ValuesIn(answers)),
                         harness::NamedCaseOnChannel());

// The host starts the door on a pty in its normal cooked mode; the door
// takes it raw itself, so that Enter (0x0D) arrives as Enter and not as a
// line feed.
TEST(DoorRun, PtyStartsCookedAndEnterStillArrivesAsEnter) {
  DoorDirectory dir;
  write_files(dir, {});
  const std::string record = dir.path_of("settings");
  harness::RunOptions options;
  options.keys = "\r";
  options.in_child = [record] {
    termios settings{};
    FILE* out = std::fopen(record.c_str(), "w");
    if (out == nullptr) return;
    // A record that could not be written whole fails the comparison below.
    if (::tcgetattr(STDIN_FILENO, &settings) == 0) {
      (void)std::fprintf(out, "icanon=%d echo=%d icrnl=%d opost=%d", (settings.c_lflag & ICANON) != 0,
                         (settings.c_lflag & ECHO) != 0, (settings.c_iflag & ICRNL) != 0,
                         (settings.c_oflag & OPOST) != 0);
    }
    (void)std::fclose(out);
  };
  const auto result = harness::run_door(dir, options);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(dir.read("settings"), "icanon=1 echo=1 icrnl=1 opost=1");
  EXPECT_EQ(visible(result.output), visible(normal_output));
  EXPECT_EQ(result.exit_status, 0);
}

// Not only a pty: on pipes, and with output into a regular file (the
// buffered path), a run gives the same bytes.
TEST(DoorRun, PipesAndFileGiveTheSameBytesAsThePty) {
  const std::string keys = "x\0q\n"s + "n";
  const std::string expected = normal_output + "\a\a\a\a";
  for (const auto channel : {harness::ChannelKind::pty, harness::ChannelKind::pipes, harness::ChannelKind::file}) {
    SCOPED_TRACE(static_cast<int>(channel));
    DoorDirectory dir;
    write_files(dir, {});
    harness::RunOptions options;
    options.channel = channel;
    options.keys = keys;
    const auto result = run_unchanged(dir, options);
    EXPECT_EQ(visible(result.output), visible(expected));
    EXPECT_EQ(result.exit_status, 0);
  }
}

// A screen of several read blocks and output buffers, on every channel:
// the file's rules hold wherever a block or a write-out cuts it (each CR
// dropped, a lone one too, each line feed as CR LF, each 0xFF as it is,
// nothing from the Ctrl-Z on).
TEST(DoorRun, AScreenOfManyBlocksKeepsTheRulesAcrossThem) {
  std::string screen;
  for (int row = 0; screen.size() < std::size_t{300} * 1024; ++row) {
    screen += "\x1B[0;3" + std::to_string(row % 8) + "m\xB0\xFF\r row " + std::to_string(row) + " \xDB";
    screen += row % 3 == 0 ? "\n" : "\r\n";
  }
  std::string kept = screen;
  std::erase(kept, '\r');
  const std::string shown = with_cr_lf(kept);
  screen += "\x1A after the end\r\n";
  for (const auto channel : {harness::ChannelKind::pty, harness::ChannelKind::pipes, harness::ChannelKind::socket}) {
    SCOPED_TRACE(static_cast<int>(channel));
    // The same run with a title of one row gives every byte after it.
    std::string runs[2];
    for (const bool big : {false, true}) {
      DoorDirectory dir;
      write_files(dir, {});
      dir.write("QOVITIT.ANS", big ? screen : "T\r\n");
      harness::RunOptions options;
      options.channel = channel;
      options.keys = "n";
      const auto result = harness::run_door(dir, options);
      ASSERT_FALSE(result.timed_out);
      EXPECT_EQ(result.exit_status, 0);
      runs[big ? 1 : 0] = result.output;
    }
    ASSERT_EQ(runs[0].compare(0, 3, "T\r\n"), 0) << visible(runs[0]);
    EXPECT_TRUE(runs[1] == shown + runs[0].substr(3)) << "the screen's bytes changed";
  }
}

// The failure table. The screen files' failure waits for one byte of
// standard input before it ends.
struct FailureCase {
  const char* name;
  void (*arrange)(const DoorDirectory&);
  std::string output;
  bool waits_for_a_byte;
};

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, GivesItsMessageAndStatusOne) {
  const FailureCase& failure = GetParam();
  DoorDirectory dir;
  write_files(dir, {});
  failure.arrange(dir);
  const bool had_message_file = dir.exists(harness::message_file_name);
  harness::RunOptions options;
  if (failure.waits_for_a_byte) {
    options.type_after = failure.output;
    options.keys = "x";
  }
  const auto result = run_unchanged(dir, options);
  EXPECT_EQ(visible(result.output), visible(failure.output));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(dir.exists(harness::message_file_name), had_message_file);
}

void make_directory(const DoorDirectory& dir, const std::string& name) {
  dir.remove(name);
  ASSERT_EQ(::mkdir(dir.path_of(name).c_str(), 0755), 0);
}

void make_dangling_link(const DoorDirectory& dir, const std::string& name) {
  dir.remove(name);
  ASSERT_EQ(::symlink("nowhere", dir.path_of(name).c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    DoorRun, Failure,
    testing::Values(
        FailureCase{"missing drop file", [](const DoorDirectory& dir) { dir.remove("XTRN.DAT"); }, data_file_error,
                    false},
        FailureCase{"drop file a directory", [](const DoorDirectory& dir) { make_directory(dir, "XTRN.DAT"); },
                    data_file_error, false},
        FailureCase{"missing message file", [](const DoorDirectory& dir) { dir.remove(harness::message_file_name); },
                    data_file_error, false},
        FailureCase{"message file a directory",
                    [](const DoorDirectory& dir) { make_directory(dir, harness::message_file_name); }, data_file_error,
                    false},
        FailureCase{"message file a dangling link",
                    [](const DoorDirectory& dir) { make_dangling_link(dir, harness::message_file_name); },
                    data_file_error, false},
        FailureCase{"drop file a dangling link", [](const DoorDirectory& dir) { make_dangling_link(dir, "XTRN.DAT"); },
                    data_file_error, false},
        FailureCase{"both data files missing",
                    [](const DoorDirectory& dir) {
                      dir.remove("XTRN.DAT");
                      dir.remove(harness::message_file_name);
                    },
                    data_file_error, false},
        FailureCase{"missing title screen", [](const DoorDirectory& dir) { dir.remove("QOVITIT.ANS"); },
                    "ERROR: Unable to open - QOVITIT.ANS", true},
        FailureCase{"title screen a directory", [](const DoorDirectory& dir) { make_directory(dir, "QOVITIT.ANS"); },
                    "ERROR: Unable to open - QOVITIT.ANS", true},
        // The main screen is not tried after a missing title screen.
        FailureCase{"both screens missing",
                    [](const DoorDirectory& dir) {
                      dir.remove("QOVITIT.ANS");
                      dir.remove("QOVIMAIN.ANS");
                    },
                    "ERROR: Unable to open - QOVITIT.ANS", true},
        FailureCase{"missing main screen", [](const DoorDirectory& dir) { dir.remove("QOVIMAIN.ANS"); },
                    "TITLE\r\nERROR: Unable to open - QOVIMAIN.ANS", true},
        FailureCase{"data files checked before the screens",
                    [](const DoorDirectory& dir) {
                      dir.remove(harness::message_file_name);
                      dir.remove("QOVITIT.ANS");
                    },
                    data_file_error, false}),
    harness::NamedCase());

// After "ERROR: Unable to open - " the door waits for a byte and has not
// ended while none comes; the main screen stays untried.
TEST(DoorRun, MissingTitleScreenWaitsForOneByte) {
  DoorDirectory dir;
  write_files(dir, {});
  dir.remove("QOVITIT.ANS");
  harness::RunOptions options;
  options.type_after = "never typed";
  options.time_limit = std::chrono::seconds(3);
  const auto result = harness::run_door(dir, options);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(visible(result.output), visible("ERROR: Unable to open - QOVITIT.ANS"));
}

// Bad drop files: the caller name is not shown by the run, which goes on
// as usual.
TEST(DoorRun, BadDropFilesAreNoError) {
  const std::string cases[] = {
      "",
      "\r\n",
      "\0\xFF\r\r\r\0\n\xFF"s,
      "\r\r\r\rno line feed",
      std::string(1 << 20, 'x') + "\r\nsecond line\r\n",
      std::string(1 << 20, '\0'),
      "\x1A\r\n",
  };
  for (const std::string& drop : cases) {
    SCOPED_TRACE(visible(drop.substr(0, 40)));
    DoorDirectory dir;
    DoorFiles files;
    files.drop = drop;
    write_files(dir, files);
    const auto result = run_unchanged(dir, "n");
    EXPECT_EQ(visible(result.output), visible(normal_output));
    EXPECT_EQ(result.exit_status, 0);
  }
}

// Message files of every shape, each shown as the reading rules read it
// (harness/stored_messages.h).
class StoredMessage : public testing::TestWithParam<std::tuple<harness::CallerChannel, MessageCase>> {};

TEST_P(StoredMessage, IsShownAsRead) {
  const auto& [channel, message] = GetParam();
  DoorDirectory dir;
  DoorFiles files;
  files.message = message.message;
  write_files(dir, files);
  const auto result = run_unchanged(dir, "n", channel.kind);
  EXPECT_EQ(visible(result.output),
            visible("TITLE\r\nMAIN\r\n" + after_screens(message.author, message.first, message.second)));
  EXPECT_EQ(result.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(DoorRun, StoredMessage,
                         testing::Combine(testing::ValuesIn(harness::caller_channels),
                                          testing::ValuesIn(stored_messages)),
                         harness::NamedCaseOnChannel());

// Screens reach the terminal by the reading rules: carriage returns dropped,
// each line feed as CR LF, a Ctrl-Z ends the file, every other byte (0x00 and
// 0xFF included) copied; nothing of the door's own around them.
struct ScreenCase {
  const char* name;
  std::string file;
  std::string shown;
};

class ScreenFile : public testing::TestWithParam<std::tuple<harness::CallerChannel, ScreenCase>> {};

TEST_P(ScreenFile, IsCopiedByTheReadingRules) {
  const auto& [channel, screen] = GetParam();
  for (const bool as_title : {true, false}) {
    SCOPED_TRACE(as_title ? "title screen" : "main screen");
    DoorDirectory dir;
    DoorFiles files;
    (as_title ? files.title : files.main) = screen.file;
    write_files(dir, files);
    const auto result = run_unchanged(dir, "n", channel.kind);
    const std::string screens = as_title ? screen.shown + "MAIN\r\n" : "TITLE\r\n" + screen.shown;
    EXPECT_EQ(visible(result.output), visible(screens + after_screens("Author\n", "first\n", "second")));
    EXPECT_EQ(result.exit_status, 0);
  }
}

// Every byte value but CR, LF and Ctrl-Z, in order.
std::string other_bytes() {
  std::string bytes;
  for (int value = 0; value < 256; ++value)
    if (value != '\r' && value != '\n' && value != 0x1A) bytes += static_cast<char>(value);
  return bytes;
}

const ScreenCase screen_files[] = {
    ScreenCase{"empty", "", ""},
    ScreenCase{"CR LF lines", "ab\r\ncd\r\n", "ab\r\ncd\r\n"},
    ScreenCase{"lone line feeds", "\n\nab\n", "\r\n\r\nab\r\n"},
    ScreenCase{"lone carriage returns", "\ra\rb\r\r", "ab"},
    ScreenCase{"0xFF and 0x00", "\xFF\0\xFF\0\r\n\0"s, "\xFF\0\xFF\0\r\n\0"s},
    ScreenCase{"Ctrl-Z ends it", "\x1B[0;1;31mart\x1A\r\nnot shown", "\x1B[0;1;31mart"},
    ScreenCase{"Ctrl-Z first", "\x1A\x1A", ""},
    ScreenCase{"every other byte", other_bytes(), other_bytes()},
    ScreenCase{"blocks of the stream", std::string(5000, '\xDB') + "\r\n" + std::string(3000, '\r'),
               std::string(5000, '\xDB') + "\r\n"}};

INSTANTIATE_TEST_SUITE_P(DoorRun, ScreenFile,
                         testing::Combine(testing::ValuesIn(harness::caller_channels), testing::ValuesIn(screen_files)),
                         harness::NamedCaseOnChannel());

// A screen of tens of megabytes streams through whole.
TEST(DoorRun, LargeScreenStreamsThrough) {
  std::string line = "\x1B[0;1;33;44m" + std::string(60, '\xB2') + "\x1B[0m\r\n";
  std::string art;
  while (art.size() < (24U << 20)) art += line;
  DoorDirectory dir;
  DoorFiles files;
  files.main = art;
  write_files(dir, files);
  harness::RunOptions options;
  options.keys = "n";
  options.time_limit = std::chrono::seconds(100);
  const auto result = run_unchanged(dir, options);
  const std::string expected = "TITLE\r\n" + art + after_screens("Author\n", "first\n", "second");
  EXPECT_EQ(result.output.size(), expected.size());
  EXPECT_TRUE(result.output == expected);
  EXPECT_EQ(result.exit_status, 0);
}

}  // namespace
