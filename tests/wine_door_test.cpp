// qovi.exe under Wine behind the Windows test host, a caller on the socket
// the host hands it (comm type 2) or on the pipe it relays (comm type 1),
// against the Linux door on a socket of its own with the same comm type,
// door files and keys: the same bytes on the caller's screen, the same
// message file, the same status; the idle limit and a hang-up end it as
// they end the Linux door; a handle that is no socket is refused as the
// Linux door refuses it. The Windows
// programs are those the wine test presets name (harness/windows_host.h);
// without them the tests are skipped.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"
#include "harness/paths.h"
#include "harness/screen.h"
#include "harness/windows_host.h"

namespace {

using harness::DoorDirectory;
using harness::visible;
using harness::windows_tool;
using namespace std::chrono_literals;

constexpr auto time_limit = 20s;
const std::string stored_message = "Old author\r\nold first\r\nold second\r\n";

// The door files both doors start from, the message file under the name a
// Windows door's init gives it: screens with code page 437 art, a byte
// 0xFF (doubled on telnet), an escape sequence, and bytes after a Ctrl-Z.
void write_door_files(const DoorDirectory& dir) {
  dir.write(harness::message_file_utf8_name, stored_message);
  dir.write("QOVITIT.ANS", "\x1B[2J\xB0\xB1\xB2 TITLE \xDB\xFF\r\n");
  dir.write("QOVIMAIN.ANS", "\x1B[0;1;37mMAIN\r\n\x1A after the end");
}

struct Call {
  std::string output;  // every byte the caller received
  int status = -1;
};

// The host's modes, and the comm type each hands the door.
struct Mode {
  const char* name;
  int comm_type;
};
constexpr Mode on_socket{"socket", 2};
constexpr Mode on_pipe{"pipe", 1};
// The door's standard input and output on anonymous pipes, which the host
// relays (comm type 0).
constexpr Mode on_stdio{"stdio", 0};
void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

// The Linux door in dir with the caller on a socket it inherits, as the
// host hands the Windows door one.
Call linux_door_call(const DoorDirectory& dir, int comm_type, const std::string& keys) {
  harness::LinuxDoorOnSocket door(dir, comm_type);
  Call call;
  call.output = harness::converse(door.caller, keys, time_limit);
  door.hang_up();
  const harness::Ended ended = door.wait(time_limit);
  EXPECT_FALSE(ended.timed_out);
  call.status = ended.exit_status;
  return call;
}

class WindowsDoor : public testing::Test {
 protected:
  void SetUp() override {
    if (windows_tool("qovi.exe").empty() || windows_tool("door_host.exe").empty())
      GTEST_SKIP() << "QOVI_TEST_WINDOWS_DOOR, QOVI_TEST_WINDOWS_TOOLS and a wine launcher are not set";
    write_door_files(dir_);
  }

  // The Windows door behind the host, started with -d DOOR32.SYS and more.
  std::unique_ptr<harness::WindowsHost> start(const Mode& mode, const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = {"-d", "DOOR32.SYS"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return std::make_unique<harness::WindowsHost>(dir_, mode.name, windows_tool("qovi.exe"), arguments);
  }

  DoorDirectory dir_;
};

struct Keys {
  const char* name;
  Mode mode;
  std::string keys;
};
void PrintTo(const Keys& keys, std::ostream* out) { *out << keys.name; }

class SameAsTheLinuxDoor : public WindowsDoor, public testing::WithParamInterface<Keys> {};

// Byte for byte what the Linux door sends, from the title to the door's
// end, and the message file it leaves, whatever the caller answers.
TEST_P(SameAsTheLinuxDoor, OnTheScreenAndInTheMessageFile) {
  const DoorDirectory linux_dir;
  write_door_files(linux_dir);
  const Call expected = linux_door_call(linux_dir, GetParam().mode.comm_type, GetParam().keys);
  ASSERT_EQ(expected.status, 0) << visible(expected.output);

  const auto host = start(GetParam().mode);
  ASSERT_GE(host->caller, 0);
  const std::string output = harness::converse(host->caller, GetParam().keys, time_limit);
  host->hang_up();
  host->expect_ended_with(0);
  EXPECT_EQ(visible(output), visible(expected.output));
  EXPECT_EQ(visible(dir_.read(harness::message_file_utf8_name)),
            visible(linux_dir.read(harness::message_file_utf8_name)));
  // The same files, the date of a save's sweep of killed saves' copies
  // included.
  EXPECT_EQ(dir_.names(), linux_dir.names());
}

INSTANTIATE_TEST_SUITE_P(Answers, SameAsTheLinuxDoor,
                         testing::Values(Keys{"Declines", on_socket, "n"},
                                         Keys{"SavesAMessage", on_socket, "yHello from Windows\r\nSecond line\r\n"},
                                         Keys{"EndsTheMessageAtTheLastPosition", on_socket,
                                              "y" + std::string(74, 'a') + std::string(75, 'b')},
                                         Keys{"DeclinesOnAPipe", on_pipe, "n"},
                                         Keys{"SavesAMessageOnAPipe", on_pipe,
                                              "yHello from Windows\r\nSecond line\r\n"}),
                         [](const testing::TestParamInfo<Keys>& info) { return std::string(info.param.name); });

class IdleLimit : public WindowsDoor, public testing::WithParamInterface<Mode> {};

// No key for the idle limit: the notice, status 1, the message as it was.
TEST_P(IdleLimit, EndsTheRunWithTheNotice) {
  const auto host = start(GetParam(), {"--idle", "1s"});
  ASSERT_GE(host->caller, 0);
  const std::string output = harness::read_to_end(host->caller, time_limit);
  EXPECT_TRUE(output.ends_with(harness::prompt + harness::timed_out_at_prompt)) << visible(output);
  host->hang_up();
  host->expect_ended_with(1);
  EXPECT_EQ(dir_.read(harness::message_file_utf8_name), stored_message);
}

INSTANTIATE_TEST_SUITE_P(Modes, IdleLimit, testing::Values(on_socket, on_pipe, on_stdio),
                         [](const testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

class StalledCaller : public WindowsDoor, public testing::WithParamInterface<Mode> {};

// A caller who takes nothing of a screen far larger than every buffer on
// the way: the door's write gives up at the idle limit, and the run ends
// with status 1, the message as it was.
TEST_P(StalledCaller, IsHungUpAtTheIdleLimit) {
  const std::string row = std::string(79, '\xB0') + "\r\n";
  std::string screen;
  for (int i = 0; i < 50000; ++i) screen += row;
  dir_.write("QOVITIT.ANS", screen);
  const auto host = start(GetParam(), {"--idle", "2s"});
  ASSERT_GE(host->caller, 0);
  host->expect_ended_with(1);
  EXPECT_EQ(dir_.read(harness::message_file_utf8_name), stored_message);
}

// On the pipe the test host relays the door's bytes with a send that waits
// for the caller as long as it takes, and waits for that relay before it
// ends: a stalled caller holds the host, so that case is left out.
INSTANTIATE_TEST_SUITE_P(Modes, StalledCaller, testing::Values(on_socket),
                         [](const testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

struct HangUp {
  const char* name;
  Mode mode;
  bool reset;  // the connection reset (SO_LINGER 0), not closed
  std::string typed;
};
void PrintTo(const HangUp& hang_up, std::ostream* out) { *out << hang_up.name; }

class CallerHangsUp : public WindowsDoor, public testing::WithParamInterface<HangUp> {};

// A caller who closes or resets the connection (the host then disconnects
// a pipe), at the prompt or while typing, ends the run with status 1 and the message as it was.
TEST_P(CallerHangsUp, EndsTheRunAndSavesNothing) {
  const auto host = start(GetParam().mode);
  ASSERT_GE(host->caller, 0);
  const std::string output = harness::read_until_ends_with(host->caller, harness::prompt, time_limit);
  ASSERT_TRUE(output.ends_with(harness::prompt)) << visible(output);
  if (!GetParam().typed.empty()) {
    harness::write_bytes(host->caller, GetParam().typed);
    (void)harness::read_until_ends_with(host->caller, GetParam().typed.substr(GetParam().typed.size() - 1), time_limit);
  }
  if (GetParam().reset) {
    const linger abort_on_close{1, 0};
    ::setsockopt(host->caller, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  host->hang_up();
  host->expect_ended_with(1);
  EXPECT_EQ(dir_.read(harness::message_file_utf8_name), stored_message);
  EXPECT_EQ(dir_.names(),
            (std::vector<std::string>{"DOOR32.SYS", harness::message_file_utf8_name, "QOVIMAIN.ANS", "QOVITIT.ANS"}));
}

INSTANTIATE_TEST_SUITE_P(Ways, CallerHangsUp,
                         testing::Values(HangUp{"CloseAtThePrompt", on_socket, false, ""},
                                         HangUp{"ResetAtThePrompt", on_socket, true, ""},
                                         HangUp{"CloseWhileTyping", on_socket, false, "yHalf a li"},
                                         HangUp{"ResetWhileTyping", on_socket, true, "yHalf a li"},
                                         HangUp{"CloseAtThePromptOnAPipe", on_pipe, false, ""},
                                         HangUp{"CloseWhileTypingOnAPipe", on_pipe, false, "yHalf a li"}),
                         [](const testing::TestParamInfo<HangUp>& info) { return std::string(info.param.name); });

// A handle on line 2 of comm type 2 that is no socket: what the Windows
// host opens and hands over, and what the Linux door inherits instead.
struct NotASocket {
  const char* name;
  std::string windows_path;
  std::string linux_path;  // in the door directory, or absolute
};
void PrintTo(const NotASocket& handed, std::ostream* out) { *out << handed.name; }

class HandedNotASocket : public WindowsDoor, public testing::WithParamInterface<NotASocket> {};

// A disk file or a character device is refused as the Linux door refuses
// it: its line on standard error, status 2, and nothing written to the
// handle.
TEST_P(HandedNotASocket, IsRefusedAsByTheLinuxDoor) {
  const DoorDirectory linux_dir;
  write_door_files(linux_dir);
  linux_dir.write("DOOR32.SYS", "2\r\n5\r\n" + harness::host_drop_file_tail);
  const std::string linux_path =
      GetParam().linux_path.starts_with('/') ? GetParam().linux_path : linux_dir.path_of(GetParam().linux_path);
  harness::RunOptions linux_door;
  linux_door.launched = false;
  linux_door.channel = harness::ChannelKind::pipes;
  linux_door.capture_error = true;
  linux_door.arguments = {"-d", "DOOR32.SYS"};
  linux_door.in_child = [&] {
    const int handed = ::open(linux_path.c_str(), O_RDWR | O_CREAT, 0644);
    if (handed < 0 || ::dup2(handed, 5) < 0) ::_exit(125);
  };
  const harness::RunResult expected = harness::run_door(linux_dir, linux_door);
  ASSERT_EQ(expected.exit_status, 2) << visible(expected.error_output);

  harness::RunOptions windows_door;
  windows_door.door = windows_tool("qovi.exe");
  windows_door.host = {windows_tool("door_host.exe"), "file", GetParam().windows_path};
  windows_door.channel = harness::ChannelKind::pipes;
  windows_door.capture_error = true;
  windows_door.arguments = {"-d", "DOOR32.SYS"};
  windows_door.time_limit = harness::wine_start_limit;
  const harness::RunResult result = harness::run_door(dir_, windows_door);
  EXPECT_EQ(result.exit_status, 2) << visible(result.output);
  EXPECT_EQ(visible(result.output), visible("status 2\n"));
  EXPECT_EQ(visible(result.error_output), visible(expected.error_output));
  if (!GetParam().linux_path.starts_with('/')) {
    EXPECT_EQ(visible(linux_dir.read(GetParam().linux_path)), "");
    EXPECT_EQ(visible(dir_.read(GetParam().windows_path)), "");
  }
  EXPECT_EQ(visible(dir_.read(harness::message_file_utf8_name)), visible(stored_message));
}

INSTANTIATE_TEST_SUITE_P(Handles, HandedNotASocket,
                         testing::Values(NotASocket{"DiskFile", "caller.txt", "caller.txt"},
                                         NotASocket{"CharacterDevice", "NUL", "/dev/null"}),
                         [](const testing::TestParamInfo<NotASocket>& info) { return std::string(info.param.name); });

struct ConsoleKeys {
  const char* name;
  std::string keys;
  // Wine's console passes the door's escape sequences on without following
  // their cursor moves itself, so its own drawing of the echoes while a
  // message is typed goes elsewhere: that screen is not compared.
  bool screens_compared;
  bool utf8 = false;  // both doors started with -u
  // The Windows door started with --utf8=auto instead, which on a console
  // means UTF-8 with no question to the terminal.
  bool windows_asks = false;
};
void PrintTo(const ConsoleKeys& keys, std::ostream* out) { *out << keys.name; }

class OnTheConsole : public WindowsDoor, public testing::WithParamInterface<ConsoleKeys> {};

// The keys typed on a pty once the prompt is there, the door started in
// dir as options say, with -d DOOR32.SYS.
harness::RunResult run_on_a_pty(const DoorDirectory& dir, harness::RunOptions options, const ConsoleKeys& keys,
                                const char* utf8_option = "-u") {
  options.arguments = {"-d", "DOOR32.SYS"};
  if (keys.utf8) options.arguments.emplace_back(utf8_option);
  options.type_after = "(y,N)";
  options.keys = keys.keys;
  options.time_limit = harness::wine_start_limit;
  harness::RunResult result = harness::run_door(dir, options);
  EXPECT_FALSE(result.timed_out) << visible(result.output);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  return result;
}

// On the console (comm type 0), on a pty: the screen the caller sees, the
// host's status line after the door's, is the one the Linux door draws on
// its terminal, and the message file is the one it leaves. Wine's console
// draws what the door writes rather than passing its bytes on, so the
// screens are compared, not the bytes. With -u the console's code page is
// UTF-8's, and the door's UTF-8 shows as the Linux door's.
TEST_P(OnTheConsole, ShowsTheLinuxDoorsScreenAndLeavesItsMessageFile) {
  const DoorDirectory linux_dir;
  write_door_files(linux_dir);
  linux_dir.write("DOOR32.SYS", "0\r\n0\r\n" + harness::host_drop_file_tail);
  harness::RunOptions linux_door;
  linux_door.launched = false;
  const harness::RunResult expected = run_on_a_pty(linux_dir, linux_door, GetParam());
  harness::Screen expected_screen;
  if (GetParam().utf8) {
    expected_screen.feed_utf8(expected.output + "status 0\r\n");
  } else {
    expected_screen.feed(expected.output + "status 0\r\n");
  }

  harness::RunOptions windows_door;
  windows_door.door = windows_tool("qovi.exe");
  windows_door.host = {windows_tool("door_host.exe"), "console"};
  const harness::RunResult result =
      run_on_a_pty(dir_, windows_door, GetParam(), GetParam().windows_asks ? "--utf8=auto" : "-u");
  if (GetParam().windows_asks) {
    EXPECT_EQ(result.output.find("\x1B[6n"), std::string::npos) << visible(result.output);
  }
  harness::Screen screen;
  screen.feed_utf8(result.output);
  for (int row = 1; GetParam().screens_compared && row <= harness::Screen::rows; ++row)
    EXPECT_EQ(visible(screen.row_text(row)), visible(expected_screen.row_text(row))) << "row " << row;
  EXPECT_EQ(visible(dir_.read(harness::message_file_utf8_name)),
            visible(linux_dir.read(harness::message_file_utf8_name)));
}

INSTANTIATE_TEST_SUITE_P(Answers, OnTheConsole,
                         testing::Values(ConsoleKeys{"Declines", "n", true},
                                         ConsoleKeys{"DeclinesInUtf8", "n", true, true},
                                         ConsoleKeys{"DeclinesAskingForUtf8", "n", true, true, true},
                                         ConsoleKeys{"SavesAMessage", "yHello from the console\rSecond line\r", false}),
                         [](const testing::TestParamInfo<ConsoleKeys>& info) { return std::string(info.param.name); });

// The words of a command line that the front page gives, the first after
// the text marker.
std::vector<std::string> front_page_command(const std::string& marker) {
  std::istringstream line(harness::documented_command("README.md", marker));
  std::vector<std::string> words;
  for (std::string word; line >> word;) words.push_back(word);
  return words;
}

// A newcomer's path on Windows from the front page alone, its commands read
// from there: the Windows zip (the Windows build's archive test leaves it
// in its directory) unpacked into a folder, `qovi.exe init` there, then the
// first call with the sample DOOR.SYS on the console, a message typed and
// saved under the sample's caller.
TEST_F(WindowsDoor, TheFrontPagesFirstStepsWorkOnWindows) {
  const std::string archives = windows_tool("archive");
  std::vector<std::string> zips;
  if (std::filesystem::is_directory(archives)) {
    for (const std::string& name : harness::names_in(archives))
      if (name.ends_with(".zip")) zips.push_back((std::filesystem::path(archives) / name).string());
  }
  ASSERT_EQ(zips.size(), 1U) << "no Windows zip in " << archives << ": the Windows build's archive test makes it";
  const DoorDirectory folder;
  harness::Child unzip([&] {
    ::execl("/usr/bin/unzip", "unzip", "-q", "-o", zips.front().c_str(), "-d", folder.path().c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  });
  ASSERT_EQ(unzip.wait().exit_status, 0);
  const std::vector<std::string> init = front_page_command("**On Windows**");
  const std::vector<std::string> first_call = front_page_command("and the first call:");
  ASSERT_EQ(init, (std::vector<std::string>{"qovi.exe", "init"}));
  ASSERT_FALSE(first_call.empty());
  ASSERT_EQ(first_call.front(), "qovi.exe");

  harness::RunOptions command;
  command.door = folder.path_of("qovi.exe");
  command.channel = harness::ChannelKind::pipes;
  command.capture_error = true;
  command.arguments.assign(init.begin() + 1, init.end());
  command.time_limit = harness::wine_start_limit;
  const harness::RunResult made = harness::run_door(folder, command);
  ASSERT_EQ(made.exit_status, 0) << made.output << made.error_output;
  EXPECT_TRUE(folder.exists(harness::message_file_utf8_name)) << made.output;

  harness::RunOptions call;
  call.door = folder.path_of("qovi.exe");
  call.arguments.assign(first_call.begin() + 1, first_call.end());
  call.type_after = "(y,N)";
  call.keys = "yHello\rWorld\r";
  call.time_limit = harness::wine_start_limit;
  const harness::RunResult result = harness::run_door(folder, call);
  EXPECT_FALSE(result.timed_out) << visible(result.output);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  EXPECT_EQ(visible(folder.read(harness::message_file_utf8_name)), visible("Sysop\r\nHello\r\r\nWorld"));
}

// show on the console: the stored message's code page 437 characters as
// the Linux door's show writes them in UTF-8 on its terminal, whatever the
// console's code page.
TEST_F(WindowsDoor, ShowOnTheConsoleWritesWhatTheLinuxDoorWrites) {
  const std::string message = "Caf\x82 \xB0\xB1\xB2\r\nfirst \x9C\r\nsecond\r\n";
  const DoorDirectory linux_dir;
  linux_dir.write(harness::message_file_utf8_name, message);
  dir_.write(harness::message_file_utf8_name, message);
  harness::RunOptions linux_door;
  linux_door.launched = false;
  linux_door.arguments = {"show"};
  const harness::RunResult expected = harness::run_door(linux_dir, linux_door);
  ASSERT_EQ(expected.exit_status, 0) << visible(expected.output);
  harness::Screen expected_screen;
  expected_screen.feed_utf8(expected.output);

  harness::RunOptions windows_door;
  windows_door.door = windows_tool("qovi.exe");
  windows_door.arguments = {"show"};
  windows_door.time_limit = harness::wine_start_limit;
  const harness::RunResult result = harness::run_door(dir_, windows_door);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  harness::Screen screen;
  screen.feed_utf8(result.output);
  for (int row = 1; row <= 4; ++row)
    EXPECT_EQ(visible(screen.row_text(row)), visible(expected_screen.row_text(row))) << "row " << row;
}

}  // namespace
