// qovi.exe's message file under Wine: the sysop's commands answer as the
// Linux door's do; a folder the two doors share, from either spelling of
// the file's name, passes each one's message to the other, and with both
// spellings there both doors take the same file; a folder that
// takes no new file has the file rewritten in place; two doors saving at
// once, and a door killed during its save, leave one whole message and
// nothing else; eight saving at once each leave their line in the save log.
// The Windows programs are those the wine test presets name
// (harness/windows_host.h); without them the tests are skipped.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"
#include "harness/paths.h"
#include "harness/windows_host.h"

namespace {

using harness::DoorDirectory;
using harness::message_file_name;
using harness::message_file_utf8_name;
using harness::visible;
using harness::windows_tool;
using namespace std::chrono_literals;

constexpr auto time_limit = 20s;
// How Wine lists the name a Linux door's init gives the file (three raw
// 0xB0 bytes): three replacement characters.
const std::string message_file_wine_name = "QOVI.\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
const std::string stored_message = "J\x94rg\r\nold first\r\r\nold second";

// What a sysop command answered.
struct Answer {
  std::string output;
  std::string error;
  int status = -1;
};

// A sysop command of the Windows door, its standard handles pipes.
Answer windows_command(const DoorDirectory& dir, const std::string& command) {
  harness::RunOptions options;
  options.channel = harness::ChannelKind::pipes;
  options.capture_error = true;
  options.door = windows_tool("qovi.exe");
  options.arguments = {command};
  options.time_limit = time_limit;
  const harness::RunResult result = harness::run_door(dir, options);
  return {result.output, result.error_output, result.exit_status};
}

// The same command of the Linux door.
Answer linux_command(const DoorDirectory& dir, const std::string& command) {
  harness::Pipe output;
  harness::Pipe error;
  harness::Child door([&] {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(output.write_end, 1) < 0 || ::dup2(error.write_end, 2) < 0 ||
        ::chdir(dir.path().c_str()) != 0)
      ::_exit(125);
    ::execl(QOVI_DOOR_PATH, "qovi", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  });
  output.close_write();
  error.close_write();
  Answer answer;
  answer.output = harness::read_to_end(output.read_end, time_limit);
  answer.error = harness::read_to_end(error.read_end, time_limit);
  answer.status = door.wait(time_limit).exit_status;
  return answer;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The message a save of these two lines by the host's caller stores.
std::string saved_message(const std::string& first, const std::string& second) {
  return "Joey\r\n" + first + "\r\r\n" + second;
}
std::string typed_message(const std::string& first, const std::string& second) {
  return "y" + first + "\r\n" + second + "\r\n";
}

void write_screens(const DoorDirectory& dir) {
  dir.write("QOVITIT.ANS", "TITLE\r\n");
  dir.write("QOVIMAIN.ANS", "MAIN\r\n");
}

// Whether the caller has the door's screens up to its prompt.
bool reached_the_prompt(int caller) {
  const std::string screen = harness::read_until_ends_with(caller, harness::prompt, time_limit);
  EXPECT_TRUE(screen.ends_with(harness::prompt)) << visible(screen);
  return screen.ends_with(harness::prompt);
}

// The names left in a folder, without the doors' date of their sweep of
// killed saves' copies.
std::vector<std::string> names_left(const DoorDirectory& dir) { return harness::without_sweep_marker(dir.names()); }

class WindowsFiles : public testing::Test {
 protected:
  void SetUp() override {
    if (windows_tool("qovi.exe").empty() || windows_tool("door_host.exe").empty())
      GTEST_SKIP() << "QOVI_TEST_WINDOWS_DOOR, QOVI_TEST_WINDOWS_TOOLS and a wine launcher are not set";
  }

  std::unique_ptr<harness::WindowsHost> start_windows_door() const {
    return std::make_unique<harness::WindowsHost>(dir_, "socket", windows_tool("qovi.exe"),
                                                  std::vector<std::string>{"-d", "DOOR32.SYS"});
  }

  // A caller of the Windows door who types keys; the door's status.
  int windows_call(const std::string& keys) const {
    const auto host = start_windows_door();
    if (host->caller < 0) return -1;
    (void)harness::converse(host->caller, keys, time_limit);
    host->hang_up();
    host->expect_ended_with(0);
    return 0;
  }

  DoorDirectory dir_;
};

// ---- The sysop's commands ----------------------------------------------------------

struct Commands {
  const char* name;
  std::string stored_as;  // the message file's name at the start; empty: none
  std::vector<std::string> commands;
  std::string windows_name;  // the name the Windows door finds it by
};
void PrintTo(const Commands& commands, std::ostream* out) { *out << commands.name; }

class SysopCommands : public WindowsFiles, public testing::WithParamInterface<Commands> {};

// Each command, in turn, answers with the Linux door's bytes on standard
// output and error and its status, the file named as Wine lists it and the
// first-time command as Windows runs it (qovi.exe init); both
// folders then hold the same files, the file a Windows init makes named
// in UTF-8, where Linux gives it the raw bytes.
TEST_P(SysopCommands, AnswerAsTheLinuxDoorAndLeaveTheSameFiles) {
  const DoorDirectory linux_dir;
  write_screens(dir_);
  write_screens(linux_dir);
  if (!GetParam().stored_as.empty()) {
    dir_.write(GetParam().stored_as, stored_message);
    linux_dir.write(GetParam().stored_as, stored_message);
  }
  for (const std::string& command : GetParam().commands) {
    const Answer expected = linux_command(linux_dir, command);
    const Answer answer = windows_command(dir_, command);
    EXPECT_EQ(visible(answer.output),
              visible(replaced(expected.output, message_file_utf8_name, GetParam().windows_name)))
        << command;
    const std::string expected_error = replaced(
        replaced(expected.error, message_file_utf8_name, GetParam().windows_name), "./qovi init", "qovi.exe init");
    EXPECT_EQ(visible(answer.error), visible(expected_error)) << command;
    EXPECT_EQ(answer.status, expected.status) << command;
  }
  const std::vector<std::string> linux_names = linux_dir.names();
  const std::vector<std::string> windows_names = dir_.names();
  ASSERT_EQ(windows_names.size(), linux_names.size()) << testing::PrintToString(windows_names);
  for (std::size_t i = 0; i < linux_names.size(); ++i) {
    const std::string& expected =
        linux_names[i] == message_file_name && GetParam().stored_as.empty() ? message_file_utf8_name : linux_names[i];
    EXPECT_EQ(visible(windows_names[i]), visible(expected));
    EXPECT_EQ(visible(dir_.read(windows_names[i])), visible(linux_dir.read(linux_names[i])));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SysopCommands,
    testing::Values(Commands{"WithoutAMessageFile", "", {"show", "clear"}, message_file_utf8_name},
                    Commands{
                        "InitTwiceThenShowAndClear", "", {"init", "init", "show", "clear"}, message_file_utf8_name},
                    Commands{"StoredUnderTheWindowsName",
                             message_file_utf8_name,
                             {"show", "clear", "show", "init"},
                             message_file_utf8_name},
                    Commands{"StoredInLowerCase",
                             "qovi.\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91",
                             {"show", "clear"},
                             "qovi.\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91"},
                    Commands{"StoredUnderTheLinuxInitsName",
                             message_file_name,
                             {"show", "clear", "show", "init"},
                             message_file_wine_name}),
    [](const testing::TestParamInfo<Commands>& info) { return std::string(info.param.name); });

// A screen that is a Unix symbolic link, which Wine shows a Windows program
// as a plain file, is left as it is by init, as the Linux door leaves it:
// the file it leads to keeps its bytes.
TEST_F(WindowsFiles, InitLeavesAScreenThatIsALinkAsItIs) {
  const DoorDirectory elsewhere;
  elsewhere.write("title.ans", "TITLE\r\n");
  dir_.write(message_file_utf8_name, "");
  dir_.write("QOVIMAIN.ANS", "MAIN\r\n");
  ASSERT_EQ(::symlink(elsewhere.path_of("title.ans").c_str(), dir_.path_of("QOVITIT.ANS").c_str()), 0);
  const Answer answer = windows_command(dir_, "init");
  EXPECT_EQ(answer.output, "The message file \"" + message_file_utf8_name +
                               "\" is there already; left as it was.\n"
                               "The screen \"QOVITIT.ANS\" is a symbolic link; left as it was.\n"
                               "The screen \"QOVIMAIN.ANS\" is there already; left as it was.\n");
  EXPECT_EQ(answer.error, "");
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(harness::link_text(dir_.path_of("QOVITIT.ANS")), elsewhere.path_of("title.ans"));
  EXPECT_EQ(elsewhere.read("title.ans"), "TITLE\r\n");
}

// On a console (a pty under Wine) show writes characters, not bytes: the
// author's code page 437 0x94 shows as the o with two dots, under the
// console's code page 437 too.
TEST_F(WindowsFiles, ShowOnAConsoleWritesTheCharacters) {
  dir_.write(message_file_utf8_name, stored_message);
  harness::RunOptions options;
  options.door = windows_tool("qovi.exe");
  options.arguments = {"show"};
  options.time_limit = time_limit;
  const harness::RunResult result = harness::run_door(dir_, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE(result.output.find("J\xC3\xB6rg"), std::string::npos) << visible(result.output);
  // Its UTF-8 bytes as code page 437 characters: a box drawing piece.
  EXPECT_EQ(result.output.find("\xE2\x94\x9C"), std::string::npos) << visible(result.output);
}

// ---- A folder both doors use ------------------------------------------------------------

struct Start {
  const char* name;
  bool by_windows;    // whose init made the message file
  std::string found;  // the name the folder then lists
};
void PrintTo(const Start& start, std::ostream* out) { *out << start.name; }

class SharedFolder : public WindowsFiles, public testing::WithParamInterface<Start> {};

// The Windows door's message is the Linux door's to show, and the Linux
// door's the Windows door's, with the one file under the name init gave,
// its mode as init made it.
TEST_P(SharedFolder, EachDoorShowsTheOthersMessage) {
  const Answer made = GetParam().by_windows ? windows_command(dir_, "init") : linux_command(dir_, "init");
  ASSERT_EQ(made.status, 0) << visible(made.error);
  const std::vector<std::string> expected_names =
      harness::sorted({"DOOR32.SYS", GetParam().found, "QOVIMAIN.ANS", "QOVITIT.ANS"});

  const auto mode_now = [&] {
    struct stat status = {};
    return ::stat(dir_.path_of(GetParam().found).c_str(), &status) == 0 ? status.st_mode & 07777 : 0U;
  };
  const unsigned made_with = mode_now();

  ASSERT_EQ(windows_call(typed_message("From Windows", "line two")), 0);
  EXPECT_EQ(visible(dir_.read(GetParam().found)), visible(saved_message("From Windows", "line two")));
  // The copy took the access list a new file gets, the same: Wine would
  // have widened the mode of one written back.
  EXPECT_EQ(mode_now(), made_with);
  EXPECT_EQ(names_left(dir_), expected_names);
  const Answer linux_show = linux_command(dir_, "show");
  EXPECT_EQ(linux_show.status, 0);
  EXPECT_EQ(linux_show.output, "Joey\nFrom Windows\nline two\n");

  {
    harness::LinuxDoorOnSocket door(dir_, 2);
    (void)harness::converse(door.caller, typed_message("From Linux", "line three"), time_limit);
    door.hang_up();
    EXPECT_EQ(door.wait(time_limit).exit_status, 0);
  }
  EXPECT_EQ(visible(dir_.read(GetParam().found)), visible(saved_message("From Linux", "line three")));
  EXPECT_EQ(names_left(dir_), expected_names);
  const Answer windows_show = windows_command(dir_, "show");
  EXPECT_EQ(windows_show.status, 0);
  EXPECT_EQ(windows_show.output, "Joey\nFrom Linux\nline three\n");
}

INSTANTIATE_TEST_SUITE_P(Spellings, SharedFolder,
                         testing::Values(Start{"RawBytesOfTheLinuxInit", false, message_file_name},
                                         Start{"LightShadesOfTheWindowsInit", true, message_file_utf8_name}),
                         [](const testing::TestParamInfo<Start>& info) { return std::string(info.param.name); });

class TwoSpellingsInOneFolder : public WindowsFiles, public testing::WithParamInterface<harness::TwoSpellings> {};

// With two spellings of the message file in the folder, both doors take
// the same one: their show shows its message, and each one's save
// replaces it, the other left as it was.
TEST_P(TwoSpellingsInOneFolder, BothDoorsTakeTheSameOne) {
  const std::string other_message = "Other\r\nnot\r\r\ntaken";
  write_screens(dir_);
  dir_.write(GetParam().taken, stored_message);
  dir_.write(GetParam().other, other_message);
  const std::vector<std::string> expected_names =
      harness::sorted({"DOOR32.SYS", GetParam().taken, GetParam().other, "QOVIMAIN.ANS", "QOVITIT.ANS"});
  const Answer linux_show = linux_command(dir_, "show");
  EXPECT_NE(linux_show.output.find("old first"), std::string::npos) << visible(linux_show.output);
  EXPECT_EQ(visible(windows_command(dir_, "show").output), visible(linux_show.output));

  ASSERT_EQ(windows_call(typed_message("From Windows", "line two")), 0);
  EXPECT_EQ(visible(dir_.read(GetParam().taken)), visible(saved_message("From Windows", "line two")));
  EXPECT_EQ(visible(dir_.read(GetParam().other)), visible(other_message));
  {
    harness::LinuxDoorOnSocket door(dir_, 2);
    (void)harness::converse(door.caller, typed_message("From Linux", "line three"), time_limit);
    door.hang_up();
    EXPECT_EQ(door.wait(time_limit).exit_status, 0);
  }
  EXPECT_EQ(visible(dir_.read(GetParam().taken)), visible(saved_message("From Linux", "line three")));
  EXPECT_EQ(visible(dir_.read(GetParam().other)), visible(other_message));
  EXPECT_EQ(names_left(dir_), expected_names);
}

INSTANTIATE_TEST_SUITE_P(Spellings, TwoSpellingsInOneFolder, testing::ValuesIn(harness::two_spellings),
                         [](const testing::TestParamInfo<harness::TwoSpellings>& info) {
                           return std::string(info.param.name);
                         });

// A copy a killed save left is removed by a later save once it is an hour
// old; a younger one is kept, and the sweep dated.
TEST_F(WindowsFiles, ASaveRemovesCopiesOfKilledSavesOnceAnHourOld) {
  dir_.write(message_file_utf8_name, stored_message);
  write_screens(dir_);
  dir_.write(".qovi-new-1", "two hours old");
  dir_.write(".qovi-new-2", "just made");
  std::filesystem::last_write_time(dir_.path_of(".qovi-new-1"),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  ASSERT_EQ(windows_call(typed_message("After", "a kill")), 0);
  EXPECT_EQ(visible(dir_.read(message_file_utf8_name)), visible(saved_message("After", "a kill")));
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{".qovi-new-2", ".qovi-swept", "DOOR32.SYS", message_file_utf8_name,
                                                    "QOVIMAIN.ANS", "QOVITIT.ANS"}));
}

// ---- Only the door's own files ---------------------------------------------------------

// Dates a file (not through a link) the given seconds back.
void age(const std::string& path, time_t seconds) {
  const timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}
constexpr time_t two_hours = 7200;

struct stat status_of(const std::string& path) {
  struct stat status = {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

std::string link_target(const std::string& path) {
  char target[4096] = {};
  return ::readlink(path.c_str(), target, sizeof target - 1) > 0 ? target : "(not a link)";
}

// A link at a copy's name, an hour old, pointing at the main screen: the
// sweep of clear removes the hour-old copy beside it, and leaves the link
// and the screen as they were.
TEST_F(WindowsFiles, TheSweepLeavesALinkAndWhatItPointsAt) {
  dir_.write(message_file_utf8_name, stored_message);
  write_screens(dir_);
  dir_.write(".qovi-new-1", "two hours old");
  ASSERT_EQ(::symlink("QOVIMAIN.ANS", dir_.path_of(".qovi-new-3").c_str()), 0);
  for (const char* name : {".qovi-new-1", ".qovi-new-3", "QOVIMAIN.ANS"}) age(dir_.path_of(name), two_hours);
  const Answer cleared = windows_command(dir_, "clear");
  EXPECT_EQ(cleared.status, 0) << visible(cleared.error);
  EXPECT_EQ(visible(dir_.read(message_file_utf8_name)), "");
  EXPECT_EQ(visible(dir_.read("QOVIMAIN.ANS")), visible("MAIN\r\n"));
  EXPECT_EQ(link_target(dir_.path_of(".qovi-new-3")), "QOVIMAIN.ANS");
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{".qovi-new-3", ".qovi-swept", message_file_utf8_name,
                                                    "QOVIMAIN.ANS", "QOVITIT.ANS"}));
}

// A message file that is a link into another folder stays that link
// through clear and a caller's save: the file it leads to takes the new
// message, and nothing is left beside the link.
TEST_F(WindowsFiles, AMessageFileThatIsALinkStaysALink) {
  const DoorDirectory elsewhere;
  elsewhere.write("shared.msg", stored_message);
  write_screens(dir_);
  const std::string target = elsewhere.path_of("shared.msg");
  ASSERT_EQ(::symlink(target.c_str(), dir_.path_of(message_file_utf8_name).c_str()), 0);
  const Answer cleared = windows_command(dir_, "clear");
  EXPECT_EQ(cleared.status, 0) << visible(cleared.error);
  EXPECT_EQ(link_target(dir_.path_of(message_file_utf8_name)), target);
  EXPECT_EQ(visible(elsewhere.read("shared.msg")), "");
  ASSERT_EQ(windows_call(typed_message("Through", "the link")), 0);
  EXPECT_EQ(link_target(dir_.path_of(message_file_utf8_name)), target);
  EXPECT_EQ(visible(elsewhere.read("shared.msg")), visible(saved_message("Through", "the link")));
  EXPECT_EQ(dir_.names(),
            (std::vector<std::string>{"DOOR32.SYS", message_file_utf8_name, "QOVIMAIN.ANS", "QOVITIT.ANS"}));
  EXPECT_EQ(names_left(elsewhere), std::vector<std::string>{"shared.msg"});
}

class ModeKept : public WindowsFiles, public testing::WithParamInterface<unsigned> {};

// A Windows program under Wine cannot see the Unix mode: clear and a
// caller's save keep the message file's mode, owner and group exactly.
TEST_P(ModeKept, ThroughClearAndASave) {
  const unsigned mode = GetParam();
  dir_.write(message_file_utf8_name, stored_message);
  write_screens(dir_);
  ASSERT_EQ(::chmod(dir_.path_of(message_file_utf8_name).c_str(), mode), 0);
  const struct stat before = status_of(dir_.path_of(message_file_utf8_name));
  const Answer cleared = windows_command(dir_, "clear");
  EXPECT_EQ(cleared.status, 0) << visible(cleared.error);
  struct stat after = status_of(dir_.path_of(message_file_utf8_name));
  EXPECT_EQ(after.st_mode & 07777, mode) << "after clear";
  ASSERT_EQ(windows_call(typed_message("Mode", "kept")), 0);
  EXPECT_EQ(visible(dir_.read(message_file_utf8_name)), visible(saved_message("Mode", "kept")));
  after = status_of(dir_.path_of(message_file_utf8_name));
  EXPECT_EQ(after.st_mode & 07777, mode) << "after a save";
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeKept, testing::Values(0600U, 0640U, 0644U, 0660U, 0664U, 0666U),
                         [](const testing::TestParamInfo<unsigned>& info) {
                           const unsigned mode = info.param;
                           return "Mode0" + std::to_string(mode >> 6) + std::to_string((mode >> 3) & 7) +
                                  std::to_string(mode & 7);
                         });

// What stands at the sweep marker's name, or at both of its names.
struct MarkerCase {
  const char* name;
  void (*plant)(const DoorDirectory& dir);
  bool first_replaced;  // the first name now holds the door's own marker
  bool second_used;     // the name of the door's user's SID holds it
};
void PrintTo(const MarkerCase& entry, std::ostream* out) { *out << entry.name; }

void plant_link(const DoorDirectory& dir) {
  dir.write("elsewhere", "a file of the sysop's");
  age(dir.path_of("elsewhere"), two_hours);
  ::symlink("elsewhere", dir.path_of(harness::sweep_marker).c_str());
}
void plant_fifo(const DoorDirectory& dir) { ::mkfifo(dir.path_of(harness::sweep_marker).c_str(), 0644); }
void plant_directory(const DoorDirectory& dir) { ::mkdir(dir.path_of(harness::sweep_marker).c_str(), 0755); }
void plant_strangers_file(const DoorDirectory& dir) {
  dir.write(harness::sweep_marker, "");
  age(dir.path_of(harness::sweep_marker), two_hours);
  ::chown(dir.path_of(harness::sweep_marker).c_str(), 65534, 65534);
}

// The names of the door's user's own marker in a folder.
std::vector<std::string> users_markers(const DoorDirectory& dir) {
  std::vector<std::string> found;
  for (const std::string& name : dir.names())
    if (name.rfind(harness::sweep_marker + ".S-1-", 0) == 0) found.push_back(name);
  return found;
}

class MarkerNotTheWindowsDoors : public WindowsFiles, public testing::WithParamInterface<MarkerCase> {};

// A link at the marker's name gives way to the door's own marker; a
// directory, another user's file or a FIFO (which Wine moves nothing over)
// stays as it was, and the door's user dates a marker named for its SID.
// The second clear within the hour lists no folder: a copy an hour old
// that comes between the two is still there after the second.
TEST_P(MarkerNotTheWindowsDoors, IsReplacedOrStepsAsideForTheDoorsOwn) {
  const MarkerCase& entry = GetParam();
  if (entry.plant == plant_strangers_file && ::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  dir_.write(message_file_utf8_name, stored_message);
  write_screens(dir_);
  entry.plant(dir_);
  const struct stat planted = status_of(dir_.path_of(harness::sweep_marker));
  for (int save = 0; save < 2; ++save) {
    SCOPED_TRACE(save == 0 ? "the first clear" : "the second clear");
    const std::string copy = ".qovi-new-1-" + std::to_string(save);
    dir_.write(copy, "half");
    age(dir_.path_of(copy), two_hours);
    const Answer cleared = windows_command(dir_, "clear");
    EXPECT_EQ(cleared.status, 0) << visible(cleared.error);
    EXPECT_EQ(visible(cleared.error), "");
    EXPECT_EQ(dir_.exists(copy), save == 1);
  }
  const struct stat first = status_of(dir_.path_of(harness::sweep_marker));
  if (entry.first_replaced) {
    EXPECT_TRUE(S_ISREG(first.st_mode));
    EXPECT_EQ(first.st_size, 0);
  } else {
    EXPECT_EQ(first.st_ino, planted.st_ino);
    EXPECT_EQ(first.st_mode, planted.st_mode);
    EXPECT_EQ(first.st_mtime, planted.st_mtime);
  }
  EXPECT_EQ(users_markers(dir_).size(), entry.second_used ? 1U : 0U) << testing::PrintToString(dir_.names());
  if (dir_.exists("elsewhere")) {
    EXPECT_EQ(dir_.read("elsewhere"), "a file of the sysop's");
    EXPECT_GE(::time(nullptr) - status_of(dir_.path_of("elsewhere")).st_mtime, two_hours - 60)
        << "the link's target was dated";
  }
}

INSTANTIATE_TEST_SUITE_P(Markers, MarkerNotTheWindowsDoors,
                         testing::Values(MarkerCase{"ALink", plant_link, true, false},
                                         MarkerCase{"AFifo", plant_fifo, false, true},
                                         MarkerCase{"ADirectory", plant_directory, false, true},
                                         MarkerCase{"AnotherUsersFile", plant_strangers_file, false, true}),
                         [](const testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

// Where neither name can be the door's marker (a directory at each), every
// clear lists the folder, and says so on standard error.
TEST_F(WindowsFiles, WithoutAMarkerEverySaveSweepsAndSaysSo) {
  dir_.write(message_file_utf8_name, stored_message);
  write_screens(dir_);
  plant_directory(dir_);
  ASSERT_EQ(windows_command(dir_, "clear").status, 0);
  const std::vector<std::string> second = users_markers(dir_);
  ASSERT_EQ(second.size(), 1U) << testing::PrintToString(dir_.names());
  dir_.remove(second[0]);
  ASSERT_EQ(::mkdir(dir_.path_of(second[0]).c_str(), 0755), 0);
  for (int save = 0; save < 2; ++save) {
    const std::string copy = ".qovi-new-1-" + std::to_string(save);
    dir_.write(copy, "half");
    age(dir_.path_of(copy), two_hours);
    const Answer cleared = windows_command(dir_, "clear");
    EXPECT_EQ(cleared.status, 0);
    EXPECT_EQ(visible(cleared.error), visible("qovi: " + message_file_utf8_name +
                                              ": no .qovi-swept of the door's own can be kept beside it, so every "
                                              "save lists its folder\n"));
    EXPECT_FALSE(dir_.exists(copy));
  }
}

// ---- The rewrite in place -------------------------------------------------------------

// A folder's immutable flag for as long as the guard lives: no file can be
// made, renamed or removed in it, by root either, while the files in it
// may still be written. held: the file system took the flag.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(const std::string& path)
      : folder_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (folder_ < 0 || ::ioctl(folder_, FS_IOC_GETFLAGS, &flags_) != 0) return;
    int immutable = flags_ | FS_IMMUTABLE_FL;
    held = ::ioctl(folder_, FS_IOC_SETFLAGS, &immutable) == 0;
  }
  ~ImmutableFolder() {
    if (held) ::ioctl(folder_, FS_IOC_SETFLAGS, &flags_);
    if (folder_ >= 0) ::close(folder_);
  }
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;

  bool held = false;

 private:
  int folder_;
  int flags_ = 0;
};

// Where the folder takes no new file the old one is rewritten in place:
// it holds exactly the new message, shorter than the old, and a hard link
// to it from another folder, which a rename would have left on the old
// message, reads the new one.
TEST_F(WindowsFiles, AFolderThatTakesNoNewFileHasTheFileRewrittenInPlace) {
  const DoorDirectory elsewhere;
  if (!ImmutableFolder(elsewhere.path()).held) GTEST_SKIP() << "the file system takes no immutable flag here";
  dir_.write(message_file_utf8_name, stored_message);
  write_screens(dir_);
  ASSERT_EQ(::link(dir_.path_of(message_file_utf8_name).c_str(), elsewhere.path_of("linked").c_str()), 0);
  const auto host = start_windows_door();
  ASSERT_TRUE(host->caller >= 0 && reached_the_prompt(host->caller));
  {
    // The door has read DOOR32.SYS, which its host wrote into the folder.
    const ImmutableFolder frozen(dir_.path());
    ASSERT_TRUE(frozen.held);
    harness::write_bytes(host->caller, typed_message("In", "place"));
    const std::string output = harness::read_to_end(host->caller, time_limit);
    host->hang_up();
    host->expect_ended_with(0);
    EXPECT_EQ(output.find("Error creating data file!"), std::string::npos) << visible(output);
  }
  const std::string saved = saved_message("In", "place");
  ASSERT_LT(saved.size(), stored_message.size());
  EXPECT_EQ(visible(dir_.read(message_file_utf8_name)), visible(saved));
  EXPECT_EQ(visible(elsewhere.read("linked")), visible(saved));
  struct stat status = {};
  ASSERT_EQ(::stat(dir_.path_of(message_file_utf8_name).c_str(), &status), 0);
  EXPECT_EQ(status.st_nlink, 2U);
  EXPECT_EQ(names_left(dir_),
            (std::vector<std::string>{"DOOR32.SYS", message_file_utf8_name, "QOVIMAIN.ANS", "QOVITIT.ANS"}));
}

// ---- A reader of an older kind ---------------------------------------------------------

// tests/windows/file_holder.exe holding a file in dir, sharing reading
// alone, until release.
class FileHolder {
 public:
  FileHolder(const DoorDirectory& dir, const std::string& name) {
    const harness::DoorCommand command(windows_tool("file_holder.exe"), {name});
    running_ = std::make_unique<harness::Child>([&] {
      if (::dup2(input_.read_end, STDIN_FILENO) < 0 || ::dup2(output_.write_end, STDOUT_FILENO) < 0 ||
          ::chdir(dir.path().c_str()) != 0)
        ::_exit(125);
      command.exec();
      ::_exit(127);
    });
    input_.close_read();
    output_.close_write();
    // Its standard output is in text mode: the line ends in CR LF.
    held = harness::read_until_ends_with(output_.read_end, "\n", harness::wine_start_limit) == "held\r\n";
  }
  ~FileHolder() { release(); }
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  void release() {
    input_.close_write();
    if (running_ != nullptr) {
      EXPECT_EQ(running_->wait(time_limit).exit_status, 0);
    }
    running_.reset();
  }

  bool held = false;

 private:
  harness::Pipe input_;
  harness::Pipe output_;
  std::unique_ptr<harness::Child> running_;
};

struct Holding {
  const char* name;
  int release_after_ms;  // -1: not before the door's end
};
void PrintTo(const Holding& holding, std::ostream* out) { *out << holding.name; }

class HeldByAReader : public WindowsFiles, public testing::WithParamInterface<Holding> {};

// A reader that keeps writers out of the message file (a sharing
// violation) is waited for a second: let go within it, the save goes on;
// held throughout, the save ends with "Error creating data file!",
// status 1 and the old message.
TEST_P(HeldByAReader, IsWaitedForASecond) {
  if (windows_tool("file_holder.exe").empty()) GTEST_SKIP() << "no file_holder.exe";
  dir_.write(message_file_utf8_name, stored_message);
  write_screens(dir_);
  const auto host = start_windows_door();
  ASSERT_TRUE(host->caller >= 0 && reached_the_prompt(host->caller));
  FileHolder holder(dir_, message_file_utf8_name);
  ASSERT_TRUE(holder.held);
  harness::write_bytes(host->caller, typed_message("Held", "for a while"));
  if (GetParam().release_after_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().release_after_ms));
    holder.release();
  }
  const std::string output = harness::read_to_end(host->caller, time_limit);
  host->hang_up();
  const bool released = GetParam().release_after_ms >= 0;
  host->expect_ended_with(released ? 0 : 1);
  EXPECT_EQ(output.ends_with("Error creating data file!"), !released) << visible(output);
  EXPECT_EQ(visible(dir_.read(message_file_utf8_name)),
            visible(released ? saved_message("Held", "for a while") : stored_message));
  EXPECT_EQ(names_left(dir_),
            (std::vector<std::string>{"DOOR32.SYS", message_file_utf8_name, "QOVIMAIN.ANS", "QOVITIT.ANS"}));
}

INSTANTIATE_TEST_SUITE_P(Files, HeldByAReader,
                         testing::Values(Holding{"LetGoWithinTheSecond", 200}, Holding{"HeldThroughout", -1}),
                         [](const testing::TestParamInfo<Holding>& info) { return std::string(info.param.name); });

// ---- Saves at once, and a save killed -----------------------------------------------------

class TwoDoorsAtOnce : public WindowsFiles, public testing::WithParamInterface<bool> {};

// Both callers at the prompt, their keys sent together: both saves end
// well and the file holds one of the two messages whole, nothing beside
// it. The second door is another Windows door, or the Linux one.
TEST_P(TwoDoorsAtOnce, LeaveOneWholeMessage) {
  const bool second_is_windows = GetParam();
  for (int round = 0; round < 3; ++round) {
    dir_.write(message_file_utf8_name, stored_message);
    write_screens(dir_);
    const auto first = start_windows_door();
    ASSERT_TRUE(first->caller >= 0 && reached_the_prompt(first->caller));
    // The first door has read DOOR32.SYS: the second's may take its place.
    std::unique_ptr<harness::WindowsHost> second_windows;
    std::unique_ptr<harness::LinuxDoorOnSocket> second_linux;
    if (second_is_windows) {
      second_windows = start_windows_door();
    } else {
      second_linux = std::make_unique<harness::LinuxDoorOnSocket>(dir_, 2);
    }
    const int second = second_is_windows ? second_windows->caller : second_linux->caller;
    ASSERT_TRUE(second >= 0 && reached_the_prompt(second));

    harness::write_bytes(first->caller, typed_message("first door", "round " + std::to_string(round)));
    harness::write_bytes(second, typed_message("second door", "round " + std::to_string(round)));
    (void)harness::read_to_end(first->caller, time_limit);
    (void)harness::read_to_end(second, time_limit);
    first->hang_up();
    first->expect_ended_with(0);
    if (second_is_windows) {
      second_windows->hang_up();
      second_windows->expect_ended_with(0);
    } else {
      second_linux->hang_up();
      EXPECT_EQ(second_linux->wait(time_limit).exit_status, 0);
    }
    const std::string left = dir_.read(message_file_utf8_name);
    EXPECT_TRUE(left == saved_message("first door", "round " + std::to_string(round)) ||
                left == saved_message("second door", "round " + std::to_string(round)))
        << visible(left);
    EXPECT_EQ(names_left(dir_),
              (std::vector<std::string>{"DOOR32.SYS", message_file_utf8_name, "QOVIMAIN.ANS", "QOVITIT.ANS"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Doors, TwoDoorsAtOnce, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WindowsAndWindows" : "WindowsAndLinux");
                         });

// The message as a door reads it: up to the first Ctrl-Z.
std::string as_read(const std::string& bytes) { return bytes.substr(0, bytes.find('\x1A')); }

// Each line of a save log after its time stamp (YYYY-MM-DDTHH:MM:SSZ),
// the stamps checked for their form; the log ends with its last line.
std::vector<std::string> logged_saves(const std::string& log) {
  EXPECT_TRUE(log.ends_with('\n')) << visible(log);
  std::vector<std::string> logged;
  for (std::size_t at = 0, end = 0; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = log.substr(at, end - at);
    EXPECT_TRUE(line.size() > 20 && line[4] == '-' && line[10] == 'T' && line[19] == 'Z') << visible(line);
    logged.push_back(line.substr(std::min<std::size_t>(line.size(), 20)));
  }
  std::sort(logged.begin(), logged.end());
  return logged;
}

// Eight doors' saves at once, each logged, round after round: the log, held
// by a reader that keeps writers out until every door has saved (so that
// the doors' appends all start together once it lets go), has a whole
// line for every save. Appends that are not kept apart lose a line in
// most rounds, not in every one.
TEST_F(WindowsFiles, SavesAtOnceEachHaveTheirLineInTheLog) {
  if (windows_tool("file_holder.exe").empty()) GTEST_SKIP() << "no file_holder.exe";
  constexpr int doors = 8;
  dir_.write(message_file_utf8_name, stored_message);
  write_screens(dir_);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    dir_.write("save.log", "");
    std::vector<std::unique_ptr<harness::WindowsHost>> hosts;
    for (int i = 0; i < doors; ++i) {
      // Each door has read DOOR32.SYS before the next host writes it.
      hosts.push_back(std::make_unique<harness::WindowsHost>(
          dir_, "socket", windows_tool("qovi.exe"), std::vector<std::string>{"-d", "DOOR32.SYS", "--log", "save.log"}));
      ASSERT_TRUE(hosts.back()->caller >= 0 && reached_the_prompt(hosts.back()->caller));
    }
    std::vector<std::string> saved;
    std::vector<std::string> expected_lines;
    for (int i = 0; i < doors; ++i) {
      saved.push_back(saved_message("saved by", "door " + std::to_string(i)));
      expected_lines.push_back("\t1\tJoey\tsaved by\tdoor " + std::to_string(i));
    }
    {
      FileHolder holder(dir_, "save.log");
      ASSERT_TRUE(holder.held);
      for (int i = 0; i < doors; ++i)
        harness::write_bytes(hosts[i]->caller, typed_message("saved by", "door " + std::to_string(i)));
      // A door's log line follows its message: once every message has been
      // seen in the file (or the first 900 ms ago, within the second a
      // door waits for the log), every door is waiting for the log.
      std::vector<bool> seen(doors, false);
      int seen_count = 0;
      std::chrono::steady_clock::time_point first_seen{};
      (void)harness::eventually(
          [&] {
            const std::string now = dir_.read(message_file_utf8_name);
            for (int i = 0; i < doors; ++i) {
              if (seen[i] || now != saved[i]) continue;
              seen[i] = true;
              if (seen_count++ == 0) first_seen = std::chrono::steady_clock::now();
            }
            return seen_count == doors || (seen_count > 0 && std::chrono::steady_clock::now() - first_seen > 900ms);
          },
          time_limit);
    }
    for (const auto& host : hosts) {
      (void)harness::read_to_end(host->caller, time_limit);
      host->hang_up();
      host->expect_ended_with(0);
    }
    EXPECT_EQ(logged_saves(dir_.read("save.log")), expected_lines) << visible(dir_.read("save.log"));
  }
}

// The door killed (as TerminateProcess would end it) at points from the
// last key on through its save: the old message or the new one, whole, as
// a door reads it (a rewrite in place killed before its cut leaves the
// new message, its Ctrl-Z and the old tail), and no other file, but for
// the instants when a copy has no mark for deletion, the old message still
// in place: between its creation and its mark it is left empty; within
// MoveFileExW, its mark cleared for the move, whole.
TEST_F(WindowsFiles, KilledDuringTheSaveLeavesAWholeMessage) {
  const std::string saved = saved_message("Killed", "or not");
  for (const int delay_ms : {0, 1, 2, 3, 5, 8, 12, 18, 27, 40}) {
    dir_.write(message_file_utf8_name, stored_message);
    write_screens(dir_);
    const auto host = start_windows_door();
    ASSERT_TRUE(host->caller >= 0 && reached_the_prompt(host->caller));
    pid_t door = -1;
    ASSERT_TRUE(harness::eventually(
        [&] { return (door = harness::windows_process_in(dir_.path(), windows_tool("qovi.exe"))) > 0; }));
    harness::write_bytes(host->caller, typed_message("Killed", "or not"));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(door, SIGKILL);
    host->hang_up();
    host->expect_ended();
    const std::string left = as_read(dir_.read(message_file_utf8_name));
    EXPECT_TRUE(left == stored_message || left == saved) << delay_ms << " ms: " << visible(left);
    for (const std::string& name : dir_.names()) {
      if (name.rfind(".qovi-new-", 0) != 0) continue;
      const std::string copy = dir_.read(name);
      EXPECT_EQ(visible(left), visible(stored_message)) << delay_ms << " ms";
      EXPECT_TRUE(copy.empty() || copy == saved) << delay_ms << " ms: " << visible(copy);
      dir_.remove(name);
    }
    EXPECT_EQ(names_left(dir_),
              (std::vector<std::string>{"DOOR32.SYS", message_file_utf8_name, "QOVIMAIN.ANS", "QOVITIT.ANS"}))
        << delay_ms << " ms";
  }
}

}  // namespace
