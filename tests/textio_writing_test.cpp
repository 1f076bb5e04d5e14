// Writing: text files get CR LF for every line feed and nothing else
// changed; a replacement's whole life (begin, open, write, commit; abandon;
// a commit without a stream), the mode of a file it makes, what it refuses
// to replace; terminal_print's conversions, byte for byte, captured by
// pointing standard output at a file.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "harness/case_name.h"
#include "harness/child.h"
#include "harness/door_process.h"
#include "harness/paths.h"
#include "textio/console.h"
#include "textio/internal.h"
#include "textio/process.h"
#include "textio/replacement.h"
#include "textio/text_files.h"

namespace {

using harness::DoorDirectory;
using harness::mode_of;
using harness::PrintTo;
using harness::visible;
using harness::with_cr_lf;
using namespace std::string_literals;

std::string every_tenth_a_line_feed(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += i % 10 == 9 ? '\n' : static_cast<char>('a' + i % 26);
  return text;
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

struct WritingCase {
  const char* name;
  std::vector<std::string> texts;  // one write_text each
  std::string on_disk;
};

const std::string high_bytes = "\x1A\xFF\x80\x7F\x1B\x07\x01";
const std::string long_text = every_tenth_a_line_feed(1300);

const WritingCase writing_cases[] = {
    {"CR LF becomes CR CR LF", {"\r\n"}, "\r\r\n"},
    {"a letter and a line feed", {"A\n"}, "A\r\n"},
    {"nothing written: an empty file, no Ctrl-Z", {}, ""},
    {"empty texts write nothing", {"", "ab", "", "c\n\n"}, "abc\r\n\r\n"},
    {"a lone CR stays", {"a\rb"}, "a\rb"},
    {"Ctrl-Z and high bytes unchanged", {high_bytes}, high_bytes},
    {"more than one buffer", {long_text}, with_cr_lf(long_text)},
    {"a buffer full of line feeds", {std::string(512, '\n'), "x"}, with_cr_lf(std::string(512, '\n')) + "x"},
    {"many small texts across buffers", std::vector<std::string>(300, "ab\n"), repeated("ab\r\n", 300)},
};

// The text written through a replacement, committed: the file then holds
// exactly the bytes on disk of the case.
void replace_with(const std::string& path, const std::vector<std::string>& texts) {
  textio::Failure why;
  textio::Replacement* const replacement = textio::begin_replacement(path.c_str(), &why);
  ASSERT_NE(replacement, nullptr) << textio::failure_reason(why);
  textio::TextStream* stream = textio::open_replacement(replacement);
  ASSERT_NE(stream, nullptr);
  for (const std::string& text : texts) EXPECT_GE(textio::write_text(stream, text.c_str()), 0);
  EXPECT_EQ(textio::commit_replacement(replacement, &why), 0);
}

class Writing : public ::testing::TestWithParam<WritingCase> {};

TEST_P(Writing, LineFeedsLeaveAsCrLf) {
  const WritingCase& sample = GetParam();
  DoorDirectory directory;
  replace_with(directory.path_of("OUT.TXT"), sample.texts);
  EXPECT_EQ(visible(directory.read("OUT.TXT")), visible(sample.on_disk));
  EXPECT_EQ(harness::without_sweep_marker(directory.names()), std::vector<std::string>{"OUT.TXT"});
}

INSTANTIATE_TEST_SUITE_P(Texts, Writing, ::testing::ValuesIn(writing_cases), harness::NamedCase());

// ---- A replacement's life ------------------------------------------------------

// Until the commit the old file is as it was and nothing new is seen in
// the directory; the commit puts the whole new content in place, in the
// old file's mode.
TEST(ReplacementLife, BeginOpenWriteCommit) {
  DoorDirectory directory;
  const std::string path = directory.path_of("DATA.DAT");
  directory.write("DATA.DAT", std::string(2000, 'o'), 0604);
  textio::Failure why;
  textio::Replacement* const replacement = textio::begin_replacement(path.c_str(), &why);
  ASSERT_NE(replacement, nullptr) << textio::failure_reason(why);
  textio::TextStream* stream = textio::open_replacement(replacement);
  ASSERT_NE(stream, nullptr);
  EXPECT_GE(textio::write_text(stream, "new\n"), 0);
  EXPECT_EQ(directory.read("DATA.DAT"), std::string(2000, 'o'));
  EXPECT_EQ(textio::commit_replacement(replacement, &why), 0);
  EXPECT_EQ(directory.read("DATA.DAT"), "new\r\n");
  EXPECT_EQ(mode_of(path), 0604);
  EXPECT_EQ(harness::without_sweep_marker(directory.names()), std::vector<std::string>{"DATA.DAT"});
}

// Abandoned, with or without its stream: the old file stays, nothing is
// left, and the stream goes back to the pool (more lives than it has
// streams).
TEST(ReplacementLife, AbandonLeavesOldFileAndNothingElse) {
  DoorDirectory directory;
  const std::string path = directory.path_of("DATA.DAT");
  directory.write("DATA.DAT", "old\r\n", 0640);
  for (int life = 0; life < 10; ++life) {
    SCOPED_TRACE(life);
    textio::Failure why;
    textio::Replacement* const replacement = textio::begin_replacement(path.c_str(), &why);
    ASSERT_NE(replacement, nullptr) << textio::failure_reason(why);
    if (life % 2 == 0) {
      textio::TextStream* stream = textio::open_replacement(replacement);
      ASSERT_NE(stream, nullptr);
      EXPECT_GE(textio::write_text(stream, std::string(700, 'x').c_str()), 0);
    }
    textio::abandon_replacement(replacement);
    EXPECT_EQ(directory.read("DATA.DAT"), "old\r\n");
    EXPECT_EQ(directory.names(), std::vector<std::string>{"DATA.DAT"});
  }
}

// A commit without a stream has nothing to put in place: -1, the old file
// as it was (or still none), and no copy left.
TEST(ReplacementLife, CommitWithoutOpenFailsCleanly) {
  DoorDirectory directory;
  directory.write("DATA.DAT", "old\r\n", 0640);
  for (const std::string name : {"DATA.DAT", "NEW.DAT"}) {
    SCOPED_TRACE(name);
    textio::Failure why;
    textio::Replacement* const replacement = textio::begin_replacement(directory.path_of(name).c_str(), &why);
    ASSERT_NE(replacement, nullptr) << textio::failure_reason(why);
    EXPECT_EQ(textio::commit_replacement(replacement, &why), -1);
    EXPECT_EQ(directory.names(), std::vector<std::string>{"DATA.DAT"});
    EXPECT_EQ(directory.read("DATA.DAT"), "old\r\n");
  }
}

struct NewFileCase {
  mode_t mask;
  mode_t mode;
};

// A file made by a replacement gets 0666 less the umask, plus read and
// write for its owner: always one the next run can read and replace.
TEST(ReplacementLife, NewFileGetsTheUmaskedModeAndStaysUsable) {
  const NewFileCase cases[] = {{022, 0644}, {0, 0666}, {077, 0600}, {0777, 0600}, {0222, 0644}, {0266, 0600}};
  for (const NewFileCase& sample : cases) {
    SCOPED_TRACE("umask " + std::to_string(sample.mask));
    DoorDirectory directory;
    const mode_t old_mask = ::umask(sample.mask);
    replace_with(directory.path_of("NEW.DAT"), {"made\n"});
    ::umask(old_mask);
    EXPECT_EQ(mode_of(directory.path_of("NEW.DAT")), static_cast<int>(sample.mode));
    EXPECT_EQ(directory.read("NEW.DAT"), "made\r\n");
  }
}

// Only a regular file is replaced: a FIFO, a socket or a directory, as the
// name itself or at the end of a link, refuses the begin and stays.
TEST(ReplacementLife, RefusesWhatIsNotARegularFile) {
  DoorDirectory directory;
  ASSERT_EQ(::mkfifo(directory.path_of("FIFO").c_str(), 0666), 0);
  ASSERT_EQ(::mkdir(directory.path_of("SUB").c_str(), 0755), 0);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = directory.path_of("SOCKET");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  for (const std::string target : {"FIFO", "SOCKET", "SUB"}) {
    const std::string link = "LINK-" + target;
    ASSERT_EQ(::symlink(target.c_str(), directory.path_of(link).c_str()), 0);
    for (const std::string& name : {target, link}) {
      SCOPED_TRACE(name);
      textio::Failure why;
      EXPECT_EQ(textio::begin_replacement(directory.path_of(name).c_str(), &why), nullptr);
    }
  }
  ::close(listening);
  struct stat status = {};
  ASSERT_EQ(::lstat(directory.path_of("FIFO").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  ASSERT_EQ(::lstat(directory.path_of("SOCKET").c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(directory.names(),
            (std::vector<std::string>{"FIFO", "LINK-FIFO", "LINK-SOCKET", "LINK-SUB", "SOCKET", "SUB"}));
}

// How many streams the pool can still give: a file opened until no stream
// is left, then closed again.
int free_streams(const std::string& path) {
  std::vector<textio::TextStream*> opened;
  while (opened.size() < 100) {
    textio::TextStream* stream = textio::open_text_file(path.c_str());
    if (stream == nullptr) break;
    opened.push_back(stream);
  }
  for (textio::TextStream* stream : opened) EXPECT_EQ(textio::close_file(stream), 0);
  return static_cast<int>(opened.size());
}

// A full disk: the write-out fails, the call that wrote out reports it,
// and a close that failed to write out leaves the stream open: its handle
// open and its place in the pool taken.
TEST(WritingFailure, FullDiskIsReportedByTheWritingCall) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  DoorDirectory directory;
  directory.write("ANY.TXT", "any");
  const std::string any = directory.path_of("ANY.TXT");
  const int free_before = free_streams(any);
  ASSERT_GT(free_before, 0);
  textio::TextStream* stream = textio::detail::stream_on_handle(full, true);
  ASSERT_NE(stream, nullptr);
  EXPECT_GE(textio::write_text(stream, std::string(512, 'x').c_str()), 0) << "a full buffer waits for the next byte";
  EXPECT_FALSE(textio::stream_failed(stream));
  EXPECT_EQ(textio::write_text(stream, "y"), -1);
  EXPECT_TRUE(textio::stream_failed(stream));
  EXPECT_GE(textio::write_text(stream, "more\n"), 0) << "only a write-out during the call fails it";
  EXPECT_EQ(textio::close_file(stream), -1);
  EXPECT_EQ(free_streams(any), free_before - 1) << "a close that could not write out leaves the stream open";
  EXPECT_NE(::fcntl(full, F_GETFD), -1) << "a close that could not write out leaves the handle open";
  EXPECT_EQ(textio::close_file(stream), 0) << "nothing left to write out: the close itself succeeds";
  EXPECT_EQ(::fcntl(full, F_GETFD), -1) << "the second close did not close the handle";
  EXPECT_EQ(free_streams(any), free_before);
}

// ---- terminal_print ---------------------------------------------------------

// Everything written to standard output while print runs, its result, and
// the status the process ended with. The output waits in the console's
// buffer until the process ends, so print runs in a child that ends
// through exit_process (and by SIGALRM, should it ever hang).
struct Captured {
  std::string bytes;
  int result;
  int exit_status = -1;
};

Captured capture_output(const std::function<int()>& print, const char* into = nullptr) {
  // What is still buffered would land in the capture.
  if (std::fflush(stdout) != 0 || std::fflush(stderr) != 0) return {"(cannot flush)", -2};
  char pattern[] = "/tmp/qovi-print-XXXXXX";
  const int file = into == nullptr ? ::mkstemp(pattern) : ::open(into, O_WRONLY | O_CLOEXEC);
  int result_pipe[2] = {-1, -1};
  if (file < 0 || ::pipe(result_pipe) != 0) return {"(cannot capture)", -2};
  harness::Child child([&] {
    ::alarm(10);
    ::dup2(file, STDOUT_FILENO);
    const int result = print();
    if (::write(result_pipe[1], &result, sizeof result) != sizeof result) ::_exit(120);
    textio::exit_process(0);
  });
  ::close(result_pipe[1]);
  Captured got{"", -2};
  if (::read(result_pipe[0], &got.result, sizeof got.result) != sizeof got.result) got.result = -3;
  ::close(result_pipe[0]);
  got.exit_status = child.wait().exit_status;
  if (into == nullptr) {
    ::lseek(file, 0, SEEK_SET);
    char chunk[4096];
    for (ssize_t got_now; (got_now = ::read(file, chunk, sizeof chunk)) > 0;)
      got.bytes.append(chunk, static_cast<std::size_t>(got_now));
    ::unlink(pattern);
  }
  ::close(file);
  return got;
}

struct PrintCase {
  const char* name;
  std::function<int()> print;
  std::string sent;
  int result;  // bytes formatted, before line feeds become CR LF
};

const std::string many_feeds(1500, '\n');

const PrintCase print_cases[] = {
    {"%c with 0 sends one NUL", [] { return textio::terminal_print("%c", 0); }, "\0"s, 1},
    {"%c with 10 sends CR LF", [] { return textio::terminal_print("%c", 10); }, "\r\n", 1},
    {"%c with 13 sends CR alone", [] { return textio::terminal_print("%c", 13); }, "\r", 1},
    {"%c takes the low 8 bits", [] { return textio::terminal_print("%c%c", 0x1B5, -1); }, "\xB5\xFF", 2},
    {"%c of a char", [] { return textio::terminal_print("[%c]", 'q'); }, "[q]", 3},
    {"%s with a line feed", [] { return textio::terminal_print("%s", "said,\n"); }, "said,\r\n", 6},
    {"%s is data, never a format", [] { return textio::terminal_print("<%s>", "100%s %d %c %%"); }, "<100%s %d %c %%>",
     16},
    {"%s of an empty text", [] { return textio::terminal_print("a%sb", ""); }, "ab", 2},
    {"%s with high bytes and escapes", [] { return textio::terminal_print("%s", "\x1B[1m\xB0\x07"); },
     "\x1B[1m\xB0\x07", 6},
    {"%d negative", [] { return textio::terminal_print("%d", -42); }, "-42", 3},
    {"%d zero", [] { return textio::terminal_print("%d", 0); }, "0", 1},
    {"%d without leading zeros", [] { return textio::terminal_print("%d|%d", 1000, 7); }, "1000|7", 6},
    {"%d of the most negative int", [] { return textio::terminal_print("%d", INT_MIN); }, "-2147483648", 11},
    {"%d of the most negative long", [] { return textio::terminal_print("%d", LONG_MIN); }, "-9223372036854775808", 20},
    {"%d of the largest long", [] { return textio::terminal_print("%d", LONG_MAX); }, "9223372036854775807", 19},
    {"%% is one percent sign", [] { return textio::terminal_print("100%%"); }, "100%", 4},
    {"CR LF in the format goes out CR CR LF", [] { return textio::terminal_print("x\r\ny"); }, "x\r\r\ny", 4},
    {"a cursor position", [] { return textio::terminal_print("\x1B[%d;%dH%s", 5, 12, "Bob"); }, "\x1B[5;12HBob", 10},
    {"long output keeps every byte", [] { return textio::terminal_print("%s.", many_feeds.c_str()); },
     with_cr_lf(many_feeds) + ".", 1501},
};

class Printing : public ::testing::TestWithParam<PrintCase> {};

TEST_P(Printing, SendsExactlyTheseBytes) {
  const PrintCase& sample = GetParam();
  const Captured got = capture_output(sample.print);
  EXPECT_EQ(visible(got.bytes), visible(sample.sent));
  EXPECT_EQ(got.result, sample.result);
  EXPECT_EQ(got.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, Printing, ::testing::ValuesIn(print_cases), harness::NamedCase());

TEST(TerminalWrite, CopiesRawBytesWithTheLineFeedRule) {
  const std::string block = "\x1B[2J\0\n\r\n\xFF"s;
  const Captured got = capture_output([&block] {
    return textio::terminal_write(reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(block.size()));
  });
  EXPECT_EQ(visible(got.bytes), visible("\x1B[2J\0\r\n\r\r\n\xFF"s));
  EXPECT_EQ(got.result, static_cast<int>(block.size()));
}

// Output that the platform does not take is a caller who has gone: the
// process ends with status 1, as on a hang-up. Once the save has begun the
// failure only makes the print give -1, and the end's status is 1. The
// save under way is its own state: the hold of the signals alone does not
// begin it, and it needs no hold.
TEST(TerminalPrint, OutputNotTakenEndsAsAHangUp) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  const Captured lost = capture_output([] { return textio::terminal_print("%s\n", "lost"); }, "/dev/full");
  EXPECT_EQ(lost.result, 5) << "formatted into the buffer";
  EXPECT_EQ(lost.exit_status, 1);
  const std::string full(20000, 'x');
  const Captured saving = capture_output(
      [&full] {
        textio::begin_save();
        const textio::SignalHold hold;
        const int first = textio::terminal_write(reinterpret_cast<const unsigned char*>(full.data()), 20000);
        const int second = textio::terminal_print("%s", "more");
        return first == -1 && second == -1 ? -1 : first;
      },
      "/dev/full");
  EXPECT_EQ(saving.result, -1);
  EXPECT_EQ(saving.exit_status, 1);
  const auto write_full = [&full] {
    return textio::terminal_write(reinterpret_cast<const unsigned char*>(full.data()), 20000);
  };
  const Captured saving_unheld = capture_output(
      [&write_full] {
        textio::begin_save();
        return write_full();
      },
      "/dev/full");
  EXPECT_EQ(saving_unheld.result, -1);
  EXPECT_EQ(saving_unheld.exit_status, 1);
  const Captured held_only = capture_output(
      [&write_full] {
        const textio::SignalHold hold;
        return write_full();
      },
      "/dev/full");
  EXPECT_EQ(held_only.result, -3) << "the hold alone let the door go on";
  EXPECT_EQ(held_only.exit_status, 1);
}

}  // namespace
