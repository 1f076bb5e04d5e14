// The save of a typed message, end to end: the built door on a pty, its
// exact bytes and status, and the message file it leaves, also when the save
// fails, is killed or races another node.
//
// Some tests run the door under a small tracer (ptrace) that stops it at a
// chosen system call of the save and kills it, signals it or changes the
// directory there: every point of the save is reached on purpose instead of
// by timing.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/door_bytes.h"
#include "harness/door_process.h"

namespace {

using harness::DoorDirectory;
using harness::joined;
using harness::visible;

const std::string& message_file = harness::message_file_name;
using harness::first_line_typing;
using harness::prompt;
using harness::second_line_typing;

const std::string old_message = "Old author\r\nold first\r\r\nold second";
// The keys of a save, what the terminal shows of them and what they save.
const std::string keys = "yde\rfgh\r";
const std::string echoes = first_line_typing + "de\r" + second_line_typing + "fgh\r";
const std::string new_message = "abc\r\nde\r\r\nfgh";
// The door directory's names, sorted as DoorDirectory::names gives them.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}
const std::vector<std::string> door_files = sorted({"QOVIMAIN.ANS", "QOVITIT.ANS", message_file, "XTRN.DAT"});

void write_door(const DoorDirectory& dir, const std::string& message = old_message) {
  dir.write_door_files("abc\r\n", message);
}

int mode_of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return -1;
  return static_cast<int>(status.st_mode & 07777);
}

bool is_new_copy(const std::string& name) { return name.rfind(".qovi-new-", 0) == 0; }

// The names in the directory that are neither the door's files nor copies
// left behind by a killed save.
std::vector<std::string> strangers(const DoorDirectory& dir, const std::vector<std::string>& expected) {
  std::vector<std::string> found;
  for (const auto& name : dir.names()) {
    if (std::find(expected.begin(), expected.end(), name) == expected.end() && !is_new_copy(name)) {
      found.push_back(name);
    }
  }
  return found;
}

harness::RunResult run_save(const DoorDirectory& dir, std::function<void()> in_child = {},
                            const std::string& typed = keys) {
  harness::RunOptions options;
  options.keys = typed;
  options.in_child = std::move(in_child);
  return harness::run_door(dir, options);
}

// ---- Failures that leave the stored message ---------------------------------

class ReadOnlyMessageFile : public testing::TestWithParam<int> {};

// Also when the tests run as root, who could write the file anyway.
TEST_P(ReadOnlyMessageFile, RefusesSaveAndLeavesFile) {
  DoorDirectory dir;
  write_door(dir);
  ::chmod(dir.path_of(message_file).c_str(), static_cast<mode_t>(GetParam()));
  const auto result = run_save(dir);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(visible(harness::after_last(result.output, "said,")), visible(echoes + "Error creating data file!"));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(visible(dir.read(message_file)), visible(old_message));
  EXPECT_EQ(mode_of(dir.path_of(message_file)), GetParam());
  EXPECT_EQ(dir.names(), door_files);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadOnlyMessageFile, testing::Values(0444, 0400, 0440, 0555));

constexpr uid_t nobody = 65534;

// Takes the rights of an ordinary user in the door's child: root may create
// files in any directory, so the test of a directory that refuses a new file
// runs the door as nobody when it runs as root.
void become_nobody() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(125);
}

struct DirectoryCase {
  const char* name;
  int directory_mode;
  int status;
  std::string screen;
  std::string file;
};

void PrintTo(const DirectoryCase& entry, std::ostream* out) { *out << entry.name; }

class DoorDirectoryRights : public testing::TestWithParam<DirectoryCase> {};

TEST_P(DoorDirectoryRights, NewCopyNeedsAWritableDirectory) {
  const DirectoryCase& entry = GetParam();
  DoorDirectory dir;
  write_door(dir);
  // The message file itself stays writable: only the directory refuses.
  ::chmod(dir.path_of(message_file).c_str(), 0666);
  ::chmod(dir.path().c_str(), static_cast<mode_t>(entry.directory_mode));
  const bool as_root = ::geteuid() == 0;
  const auto result = run_save(dir, as_root ? std::function<void()>(become_nobody) : std::function<void()>());
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(result.timed_out);
  ASSERT_NE(result.exit_status, 125) << "cannot run the door as nobody";
  EXPECT_EQ(visible(harness::after_last(result.output, "said,")), visible(entry.screen));
  EXPECT_EQ(result.exit_status, entry.status);
  EXPECT_EQ(visible(dir.read(message_file)), visible(entry.file));
  EXPECT_EQ(dir.names(), door_files);
}

INSTANTIATE_TEST_SUITE_P(
    Directories, DoorDirectoryRights,
    testing::Values(DirectoryCase{"ReadOnly", 0555, 1, echoes + "Error creating data file!", old_message},
                    // The same set-up with a directory that takes new files
                    // saves: the refusal above comes from the directory.
                    DirectoryCase{"Writable", 0777, 0, echoes, new_message}),
    [](const testing::TestParamInfo<DirectoryCase>& info) { return std::string(info.param.name); });

// A file-size limit stands for a full disk: writing fails, the save returns
// -1 (status 255) with nothing on the terminal, and the stored message and
// the directory are as they were.
TEST(FullDisk, FailedWriteKeepsOldMessage) {
  const auto size = static_cast<rlim_t>(new_message.size());
  for (const rlim_t limit : {rlim_t{0}, rlim_t{10}, size - 1}) {
    SCOPED_TRACE(limit);
    DoorDirectory dir;
    write_door(dir);
    const auto result = run_save(dir, [limit] {
      const rlimit file_size{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &file_size);
    });
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(visible(harness::after_last(result.output, "said,")), visible(echoes));
    EXPECT_EQ(visible(dir.read(message_file)), visible(old_message));
    EXPECT_EQ(dir.names(), door_files);
  }
}

TEST(FullDisk, MessageThatJustFitsIsSaved) {
  DoorDirectory dir;
  write_door(dir);
  const auto result = run_save(dir, [] {
    const rlimit file_size{new_message.size(), new_message.size()};
    ::setrlimit(RLIMIT_FSIZE, &file_size);
  });
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(visible(dir.read(message_file)), visible(new_message));
}

// ---- Failures the system reports, injected ------------------------------------

std::string strace_path() {
  for (const char* candidate : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return {};
}

struct InjectedCase {
  const char* name;
  std::string calls;  // the system calls that fail
  std::string fault;  // how and when, as strace's -e inject= takes it
  int status;
  std::string file;
};

void PrintTo(const InjectedCase& entry, std::ostream* out) { *out << entry.name; }

class InjectedFailure : public testing::TestWithParam<InjectedCase> {};

// The door under strace, which makes one system call of the save fail: a
// failed flush of the data or a failed rename keeps the old message; a
// failed flush of the directory comes after the rename, so the new message
// is in place, but the save may not outlast a crash and is no success. A
// file system that cannot flush directories (EINVAL) is no failure. Nothing
// is written on the terminal after the echoes either way.
TEST_P(InjectedFailure, SaveReportsIt) {
  const InjectedCase& entry = GetParam();
  const std::string strace = strace_path();
  if (strace.empty()) GTEST_SKIP() << "no strace here";
  DoorDirectory dir;
  write_door(dir);
  harness::RunOptions options;
  options.keys = keys;
  // strace injects only into the calls it traces; its log tells that the
  // fault was made.
  const DoorDirectory logs;
  const std::string traced = "trace=" + entry.calls;
  const std::string injected = "inject=" + entry.calls + entry.fault;
  options.wrapper = {strace, "-f", "-o", logs.path_of("trace"), "-e", traced, "-e", injected};
  const auto result = harness::run_door(dir, options);
  ASSERT_FALSE(result.timed_out);
  ASSERT_NE(logs.read("trace").find("(INJECTED)"), std::string::npos) << logs.read("trace");
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(visible(harness::after_last(result.output, "said,")), visible(echoes));
  EXPECT_EQ(result.exit_status, entry.status);
  EXPECT_EQ(visible(dir.read(message_file)), visible(entry.file));
  EXPECT_EQ(dir.names(), door_files);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InjectedFailure,
    testing::Values(InjectedCase{"DataFlush", "fsync", ":error=EIO:when=1", 255, old_message},
                    InjectedCase{"Rename", "rename,renameat,renameat2", ":error=EXDEV", 255, old_message},
                    InjectedCase{"DirectoryFlush", "fsync", ":error=EIO:when=2", 255, new_message},
                    InjectedCase{"DirectoryFlushUnsupported", "fsync", ":error=EINVAL:when=2", 0, new_message}),
    [](const testing::TestParamInfo<InjectedCase>& info) { return std::string(info.param.name); });

// ---- What a save keeps of the file it replaces -------------------------------

class MessageFileMode : public testing::TestWithParam<int> {};

// The mode is set explicitly on the new file: a umask of 077 strips nothing.
TEST_P(MessageFileMode, SurvivesSavePastUmask) {
  DoorDirectory dir;
  write_door(dir);
  ::chmod(dir.path_of(message_file).c_str(), static_cast<mode_t>(GetParam()));
  const auto result = run_save(dir, [] { ::umask(077); });
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(visible(dir.read(message_file)), visible(new_message));
  EXPECT_EQ(mode_of(dir.path_of(message_file)), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, MessageFileMode, testing::Values(0660, 0666, 0600, 0620));

// A file shared by several nodes keeps its owner and group (root may give
// them; an ordinary user keeps at least a group it belongs to).
TEST(MessageFileOwner, SurvivesSaveByRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the file to another owner";
  DoorDirectory dir;
  write_door(dir);
  ASSERT_EQ(::chown(dir.path_of(message_file).c_str(), nobody, nobody), 0);
  ::chmod(dir.path_of(message_file).c_str(), 0660);
  const auto result = run_save(dir);
  ASSERT_EQ(result.exit_status, 0);
  struct stat status {};
  ASSERT_EQ(::stat(dir.path_of(message_file).c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, nobody);
  EXPECT_EQ(status.st_gid, nobody);
  EXPECT_EQ(status.st_mode & 07777, 0660U);
  EXPECT_EQ(visible(dir.read(message_file)), visible(new_message));
}

struct GroupCase {
  const char* name;
  bool in_group;  // the door's user belongs to the file's group
  int mode;
  int status;
  std::string screen;
  std::string file;
};

void PrintTo(const GroupCase& entry, std::ostream* out) { *out << entry.name; }

class GroupWritableFile : public testing::TestWithParam<GroupCase> {};

// A message file of another user that the door's user may write only
// through its group (mode 0460): writable for a member of the group, who
// saves and keeps the mode and the group; read-only for anyone else (who
// may read it, 0464).
TEST_P(GroupWritableFile, IsWritableThroughTheGroupOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the door as another user";
  const GroupCase& entry = GetParam();
  constexpr uid_t owner = 65533;
  constexpr gid_t group = 65530;
  DoorDirectory dir;
  write_door(dir);
  ASSERT_EQ(::chown(dir.path_of(message_file).c_str(), owner, group), 0);
  ASSERT_EQ(::chmod(dir.path_of(message_file).c_str(), static_cast<mode_t>(entry.mode)), 0);
  // The directory takes the new copy from anyone.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const bool in_group = entry.in_group;
  const auto result = run_save(dir, [in_group] {
    const gid_t groups[] = {group};
    if (::setgroups(in_group ? 1 : 0, groups) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(125);
  });
  ASSERT_FALSE(result.timed_out);
  ASSERT_NE(result.exit_status, 125) << "cannot run the door as nobody";
  EXPECT_EQ(visible(harness::after_last(result.output, "said,")), visible(entry.screen));
  EXPECT_EQ(result.exit_status, entry.status);
  EXPECT_EQ(visible(dir.read(message_file)), visible(entry.file));
  struct stat status {};
  ASSERT_EQ(::stat(dir.path_of(message_file).c_str(), &status), 0);
  EXPECT_EQ(static_cast<int>(status.st_mode & 07777), entry.mode);
  EXPECT_EQ(status.st_gid, group);
  EXPECT_EQ(dir.names(), door_files);
}

INSTANTIATE_TEST_SUITE_P(Members, GroupWritableFile,
                         testing::Values(GroupCase{"InTheGroup", true, 0460, 0, echoes, new_message},
                                         GroupCase{"NotInTheGroup", false, 0464, 1,
                                                   echoes + "Error creating data file!", old_message}),
                         [](const testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

std::string read_path(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  return sorted(names);
}

std::string link_text(const std::string& path) {
  char target[4096];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

// A message file that is a symbolic link: the link stays, its target gets
// the new message, and no copy is left in either directory.
TEST(SymbolicLink, SaveKeepsLinkAndWritesTarget) {
  DoorDirectory dir;
  DoorDirectory elsewhere;
  write_door(dir);
  dir.remove(message_file);
  elsewhere.write("shared.msg", old_message, 0640);
  dir.write("local.msg", old_message);
  // A target deep in the file system: the new copy's path is long.
  std::string deep = elsewhere.path();
  for (int level = 0; level < 6; ++level) {
    deep += "/" + std::string(60, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  }
  const std::string deep_target = deep + "/deep.msg";
  { std::ofstream(deep_target, std::ios::binary) << old_message; }
  // A chain of two links, the second relative to its own directory.
  ASSERT_EQ(::mkdir(dir.path_of("links").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../local.msg", dir.path_of("links/chain").c_str()), 0);
  for (const std::string& target :
       {elsewhere.path_of("shared.msg"), std::string("local.msg"), deep_target, std::string("links/chain")}) {
    SCOPED_TRACE(target);
    dir.write("local.msg", old_message);
    dir.remove(message_file);
    ASSERT_EQ(::symlink(target.c_str(), dir.path_of(message_file).c_str()), 0);
    const auto result = run_save(dir);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << visible(result.output);
    struct stat status {};
    ASSERT_EQ(::lstat(dir.path_of(message_file).c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(link_text(dir.path_of(message_file)), target);
    EXPECT_EQ(visible(dir.read(message_file)), visible(new_message));
  }
  EXPECT_EQ(visible(elsewhere.read("shared.msg")), visible(new_message));
  EXPECT_EQ(mode_of(elsewhere.path_of("shared.msg")), 0640);
  EXPECT_EQ(visible(read_path(deep_target)), visible(new_message));
  EXPECT_EQ(elsewhere.names(), sorted({"shared.msg", std::string(60, 'd')}));
  EXPECT_EQ(names_in(deep), std::vector<std::string>{"deep.msg"});
  EXPECT_EQ(link_text(dir.path_of("links/chain")), "../local.msg");
  EXPECT_EQ(names_in(dir.path_of("links")), std::vector<std::string>{"chain"});
  EXPECT_EQ(dir.names(), sorted({"QOVIMAIN.ANS", "QOVITIT.ANS", message_file, "XTRN.DAT", "links", "local.msg"}));
}

class MessageFileSpelling : public testing::TestWithParam<std::string> {};

// The file is saved under the spelling it was found by, and no file under
// another spelling appears.
TEST_P(MessageFileSpelling, SaveKeepsSpelling) {
  const std::string& spelling = GetParam();
  DoorDirectory dir;
  write_door(dir);
  dir.remove(message_file);
  dir.write(spelling, old_message);
  const auto result = run_save(dir);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  EXPECT_EQ(visible(dir.read(spelling)), visible(new_message));
  EXPECT_EQ(dir.names(), sorted({"QOVIMAIN.ANS", "QOVITIT.ANS", spelling, "XTRN.DAT"}));
}

INSTANTIATE_TEST_SUITE_P(Spellings, MessageFileSpelling,
                         testing::Values(harness::message_file_utf8_name, std::string("qovi.\xB0\xB0\xB0"),
                                         std::string("Qovi.\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91")));

// ---- A message file under a lease ----------------------------------------------

// Another process holds a write lease on the message file: the door's open
// breaks it, waits until the holder lets go, and the run goes on as usual.
// The holder lets go when told of the break, or after five seconds.
TEST(LeasedMessageFile, DoorWaitsForTheHolder) {
  DoorDirectory dir;
  write_door(dir);
  const std::string path = dir.path_of(message_file);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    sigset_t lease_break;
    sigemptyset(&lease_break);
    sigaddset(&lease_break, SIGIO);
    sigprocmask(SIG_BLOCK, &lease_break, nullptr);
    const int file = ::open(path.c_str(), O_RDONLY);
    const char leased = file >= 0 && ::fcntl(file, F_SETLEASE, F_WRLCK) == 0 ? 'l' : 'n';
    (void)!::write(ready[1], &leased, 1);
    if (leased != 'l') ::_exit(2);
    const timespec limit{5, 0};
    const bool broken = ::sigtimedwait(&lease_break, nullptr, &limit) == SIGIO;
    ::fcntl(file, F_SETLEASE, F_UNLCK);
    ::_exit(broken ? 0 : 1);
  }
  ::close(ready[1]);
  char leased = 'n';
  pollfd answer{ready[0], POLLIN, 0};
  if (::poll(&answer, 1, 5000) == 1) (void)!::read(ready[0], &leased, 1);
  ::close(ready[0]);
  if (leased != 'l') {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    GTEST_SKIP() << "no lease on this file system";
  }
  const auto result = run_save(dir);
  int held = 0;
  ASSERT_EQ(::waitpid(holder, &held, 0), holder);
  EXPECT_TRUE(WIFEXITED(held) && WEXITSTATUS(held) == 0) << "the door's open did not break the lease";
  ASSERT_FALSE(result.timed_out);
  EXPECT_NE(result.output.find(first_line_typing + "old first\r\n" + second_line_typing + "old second" + prompt),
            std::string::npos)
      << visible(result.output);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  EXPECT_EQ(visible(dir.read(message_file)), visible(new_message));
}

// ---- A message reads back as it was saved ------------------------------------

struct NameCase {
  const char* name;
  std::string drop_file;
  std::string saved;
  std::string header;  // the next run's header line, from the name on
};

void PrintTo(const NameCase& entry, std::ostream* out) { *out << entry.name; }

class CallerName : public testing::TestWithParam<NameCase> {};

TEST_P(CallerName, RoundTrip) {
  const NameCase& entry = GetParam();
  DoorDirectory dir;
  dir.write_door_files(entry.drop_file, old_message);
  const auto saved = run_save(dir);
  ASSERT_FALSE(saved.timed_out);
  ASSERT_EQ(saved.exit_status, 0) << visible(saved.output);
  EXPECT_EQ(visible(dir.read(message_file)), visible(entry.saved));

  const auto shown = harness::run_door(dir, "n");
  ASSERT_FALSE(shown.timed_out);
  EXPECT_EQ(shown.exit_status, 0);
  const std::string header = "\x1B[0;1;31;47m\x1B[5;4H" + entry.header;
  EXPECT_NE(shown.output.find(header), std::string::npos) << visible(shown.output);
  EXPECT_EQ(visible(harness::after_last(shown.output, "said,")),
            visible(first_line_typing + "de\r\n" + second_line_typing + "fgh" + prompt));
}

const std::string name28(28, 'n');
const std::string name35(35, 'n');

INSTANTIATE_TEST_SUITE_P(
    Names, CallerName,
    testing::Values(NameCase{"WithLineEnd", "abc\r\nsecond line\r\n", "abc\r\nde\r\r\nfgh", "abc\r\n\x1B[5;8Hsaid,"},
                    NameCase{"WithoutLineEnd", "abc", "abc\r\nde\r\r\nfgh", "abc\r\n\x1B[5;8Hsaid,"},
                    NameCase{"Empty", "", "\r\nde\r\r\nfgh", "\r\n\x1B[5;5Hsaid,"},
                    NameCase{"EmptyFirstLine", "\r\nx\r\n", "\r\nde\r\r\nfgh", "\r\n\x1B[5;5Hsaid,"},
                    NameCase{"TwentyEightBytes", name28 + "\r\n", name28 + "\r\nde\r\r\nfgh",
                             name28 + "\r\n\x1B[5;33Hsaid,"},
                    // A name cut at 29 bytes gets no line end: the author's
                    // read stops after 29 bytes anyway.
                    NameCase{"CutAtTwentyNine", name35 + "\r\n", name35.substr(0, 29) + "de\r\r\nfgh",
                             name35.substr(0, 29) + "\x1B[5;33Hsaid,"}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// ---- Several nodes, leftovers -------------------------------------------------

// Doors saving at the same moment: afterwards the file holds exactly one of
// their messages, whole, and no copy is left over.
TEST(ConcurrentSaves, LeaveExactlyOneWholeMessage) {
  constexpr int doors = 8;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    DoorDirectory dir;
    write_door(dir);
    std::set<std::string> messages;
    std::vector<std::string> typed;
    for (int door = 0; door < doors; ++door) {
      const std::string first =
          "node " + std::to_string(door) + " first line " + std::string(40, static_cast<char>('a' + door));
      const std::string second =
          "node " + std::to_string(door) + " second line " + std::string(50, static_cast<char>('z' - door));
      typed.push_back(joined({"y", first, "\r", second, "\r"}));
      messages.insert(joined({"abc\r\n", first, "\r\r\n", second}));
    }
    // A reader meanwhile, as another node starting its run: every read
    // finds the old message or one of the new ones, whole.
    std::atomic<bool> saving{true};
    std::vector<std::string> torn;
    std::thread reader([&] {
      while (saving) {
        const std::string seen = read_path(dir.path_of(message_file));
        if (seen != old_message && messages.count(seen) == 0) torn.push_back(seen);
      }
    });
    std::vector<harness::RunResult> results(doors);
    std::vector<std::thread> threads;
    threads.reserve(doors);
    for (int door = 0; door < doors; ++door)
      threads.emplace_back([&, door] { results[door] = run_save(dir, {}, typed[door]); });
    for (auto& thread : threads) thread.join();
    saving = false;
    reader.join();
    EXPECT_EQ(torn, std::vector<std::string>{});
    for (const auto& result : results) {
      EXPECT_FALSE(result.timed_out);
      EXPECT_EQ(result.exit_status, 0) << visible(result.output);
    }
    EXPECT_EQ(messages.count(dir.read(message_file)), 1U) << visible(dir.read(message_file));
    EXPECT_EQ(dir.names(), door_files);
  }
}

// A copy left by a killed save with the same process id (ids are reused)
// does not stand in the way of the next save, nor is it taken for the
// message.
TEST(LeftoverCopies, DoNotStandInTheWay) {
  DoorDirectory dir;
  write_door(dir);
  const auto result = run_save(dir, [] {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::string name = ".qovi-new-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
        (void)!::write(fd, "half", 4);
        ::close(fd);
      }
    }
  });
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  EXPECT_EQ(visible(dir.read(message_file)), visible(new_message));
  EXPECT_EQ(strangers(dir, door_files), std::vector<std::string>{});
  // The reading sees the new message.
  const auto shown = harness::run_door(dir, "n");
  EXPECT_EQ(visible(harness::after_last(shown.output, "said,")),
            visible(first_line_typing + "de\r\n" + second_line_typing + "fgh" + prompt));
}

// ---- The door under a tracer ---------------------------------------------------

// What the tracer does when the door reaches the chosen system call. The
// acts on the copy work on the door's first new copy, by its name.
enum class Act { none, kill, signal, remove, directory_for_copy, remove_copy, link_for_copy };

struct Trace {
  int keys_read = 0;  // counting starts after this many key reads
  long at = 0;        // the at-th system call after that (the first is 1)
  Act act = Act::none;
  int signal = 0;
  std::string path;  // the file to remove; what the link in the copy's place points at
  std::string log;   // one line per counted system call: number and arguments
};

struct SystemCall {
  long number;
  unsigned long long args[3];
};

void act_on(pid_t door, const Trace& trace) {
  switch (trace.act) {
    case Act::none:
      break;
    case Act::kill:
      ::kill(door, SIGKILL);
      break;
    case Act::signal:
      ::kill(door, trace.signal);
      break;
    case Act::remove:
      ::unlink(trace.path.c_str());
      break;
    case Act::directory_for_copy:
    case Act::remove_copy:
    case Act::link_for_copy: {
      // The tracer runs in the door directory, where the copy is made.
      const std::string copy = ".qovi-new-" + std::to_string(door) + "-0";
      ::unlink(copy.c_str());
      if (trace.act == Act::directory_for_copy) ::mkdir(copy.c_str(), 0700);
      if (trace.act == Act::link_for_copy) (void)!::symlink(trace.path.c_str(), copy.c_str());
      break;
    }
  }
}

// Ends this process as the door ended.
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    // Only SIGKILL cannot be reset, and it needs no reset; a signal that did
    // not end this process shows as 124 below.
    (void)::signal(WTERMSIG(status), SIG_DFL);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    ::kill(::getpid(), WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 124);
}

[[noreturn]] void trace_door(pid_t door, const Trace& trace) {
  int status = 0;
  if (::waitpid(door, &status, 0) != door || !WIFSTOPPED(status)) ::_exit(123);
  ::ptrace(PTRACE_SETOPTIONS, door, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
  std::FILE* log = trace.log.empty() ? nullptr : std::fopen(trace.log.c_str(), "w");
  if (!trace.log.empty() && log == nullptr) ::_exit(119);  // a short log would pass for a short save
  int keys_read = 0;
  long counted = 0;
  int pass_on = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, door, nullptr, pass_on);
    pass_on = 0;
    if (::waitpid(door, &status, __WALL) != door) ::_exit(122);
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    const int stop = WSTOPSIG(status);
    if (stop == SIGTRAP) continue;  // the exec
    if (stop != (SIGTRAP | 0x80)) {
      pass_on = stop;  // a signal on its way to the door
      continue;
    }
    __ptrace_syscall_info info{};
    ::ptrace(PTRACE_GET_SYSCALL_INFO, door, sizeof info, &info);
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
    if (keys_read < trace.keys_read) {
      if (info.entry.nr == SYS_read && info.entry.args[0] == 0) ++keys_read;
      continue;
    }
    ++counted;
    if (log != nullptr && std::fprintf(log, "%llu %llu %llu %llu\n", static_cast<unsigned long long>(info.entry.nr),
                                       static_cast<unsigned long long>(info.entry.args[0]),
                                       static_cast<unsigned long long>(info.entry.args[1]),
                                       static_cast<unsigned long long>(info.entry.args[2])) < 0) {
      ::_exit(119);  // the door goes with the tracer (PTRACE_O_EXITKILL)
    }
    if (counted == trace.at) act_on(door, trace);
  }
  if (log != nullptr && std::fclose(log) != 0) ::_exit(119);
  end_as(status);
}

// Runs the door traced: the harness's child forks the door and traces it,
// then ends as the door ended, so the run's result is the door's own.
harness::RunResult run_traced(const DoorDirectory& dir, const Trace& trace, const std::string& typed = keys,
                              const std::function<void()>& set_up = {}) {
  harness::RunOptions options;
  options.keys = typed;
  options.in_child = [trace, set_up] {
    // A signal that dumps core would leave a core file in the door directory.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (set_up) set_up();
    const pid_t door = ::fork();
    if (door < 0) ::_exit(121);
    if (door == 0) {
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(120);
      if (::raise(SIGSTOP) != 0) ::_exit(120);
      return;  // on to the exec of the door
    }
    trace_door(door, trace);
  };
  return harness::run_door(dir, options);
}

// The system calls of a save: every call the door makes after reading the
// last key, up to its exit.
std::vector<SystemCall> save_calls(const std::string& typed = keys, const std::string& saved = new_message) {
  DoorDirectory logs;
  DoorDirectory dir;
  write_door(dir);
  Trace trace;
  trace.keys_read = static_cast<int>(typed.size());
  trace.log = logs.path_of("calls");
  const auto result = run_traced(dir, trace, typed);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  EXPECT_EQ(visible(dir.read(message_file)), visible(saved));
  std::vector<SystemCall> calls;
  std::ifstream in(trace.log);
  SystemCall call{};
  while (in >> call.number >> call.args[0] >> call.args[1] >> call.args[2]) calls.push_back(call);
  return calls;
}

bool tracing_works() {
  DoorDirectory dir;
  write_door(dir);
  return run_traced(dir, Trace{}, "n").exit_status == 0;
}

// The position (1 = first) of the first call that matches, or 0.
template <typename Match>
long position_of(const std::vector<SystemCall>& calls, Match match, long from = 1) {
  for (auto at = static_cast<std::size_t>(from - 1); at < calls.size(); ++at)
    if (match(calls[at])) return static_cast<long>(at) + 1;
  return 0;
}

bool is_rename(const SystemCall& call) {
  return call.number == SYS_rename || call.number == SYS_renameat || call.number == SYS_renameat2;
}

class TracedSave : public testing::Test {
 protected:
  void SetUp() override {
    if (!tracing_works()) GTEST_SKIP() << "the door cannot be traced here";
    calls_ = save_calls();
    ASSERT_FALSE(calls_.empty());
    hold_ = position_of(
        calls_, [](const SystemCall& call) { return call.number == SYS_rt_sigprocmask && call.args[0] == SIG_BLOCK; });
    create_ = position_of(
        calls_, [](const SystemCall& call) { return call.number == SYS_openat && (call.args[2] & O_EXCL) != 0; });
    rename_ = position_of(calls_, is_rename);
    ASSERT_GT(hold_, 0) << "no hold of the signals";
    ASSERT_GT(create_, hold_) << "no exclusive create after the hold";
    ASSERT_GT(rename_, create_) << "no rename after the create";
  }

  std::vector<SystemCall> calls_;
  long hold_ = 0;    // the call that holds the termination signals
  long create_ = 0;  // the exclusive create of the new copy
  long rename_ = 0;  // the rename over the message file
};

// Killed at every system call of the save: the file holds the whole old
// message up to the rename and the whole new one from then on, and the next
// save succeeds.
TEST_F(TracedSave, KillAtEveryPointLeavesOldOrNewMessage) {
  for (long at = 1; at <= static_cast<long>(calls_.size()); ++at) {
    SCOPED_TRACE("killed at system call " + std::to_string(at) + " of " + std::to_string(calls_.size()));
    DoorDirectory dir;
    write_door(dir);
    Trace trace;
    trace.keys_read = static_cast<int>(keys.size());
    trace.at = at;
    trace.act = Act::kill;
    const auto killed = run_traced(dir, trace);
    ASSERT_FALSE(killed.timed_out);
    EXPECT_EQ(killed.signal, SIGKILL);
    // Killed at the entry of the rename, the rename has not happened.
    EXPECT_EQ(visible(dir.read(message_file)), visible(at <= rename_ ? old_message : new_message));
    EXPECT_EQ(strangers(dir, door_files), std::vector<std::string>{});

    const auto next = run_save(dir, {}, "yxy\rzz\r");
    EXPECT_EQ(next.exit_status, 0) << visible(next.output);
    EXPECT_EQ(visible(dir.read(message_file)), visible("abc\r\nxy\r\r\nzz"));
  }
}

// A hang-up or a termination signal at any point from the hold on waits
// for the save: the new message is saved and then the signal ends the run.
TEST_F(TracedSave, TerminationSignalWaitsForSave) {
  for (const int signal : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) {
    for (long at = 1; at <= static_cast<long>(calls_.size()); ++at) {
      SCOPED_TRACE("signal " + std::to_string(signal) + " at system call " + std::to_string(at));
      DoorDirectory dir;
      write_door(dir);
      Trace trace;
      trace.keys_read = static_cast<int>(keys.size());
      trace.at = at;
      trace.act = Act::signal;
      trace.signal = signal;
      const auto result = run_traced(dir, trace);
      ASSERT_FALSE(result.timed_out);
      EXPECT_EQ(visible(dir.read(message_file)), visible(at < hold_ ? old_message : new_message));
      EXPECT_EQ(dir.names(), door_files);
      const bool at_exit = at == static_cast<long>(calls_.size());
      if (at_exit) {
        // Sent as the door makes its very last call, the exit itself.
        EXPECT_TRUE(result.exit_status == 0 || result.exit_status == 1 || result.signal == signal);
      } else if (signal == SIGHUP) {
        EXPECT_EQ(result.exit_status, 1);
      } else {
        EXPECT_EQ(result.signal, signal);
      }
    }
  }
}

// The new copy taken away under the door's hands (removed, or a directory
// put in its place) at any point between its create and the rename: the
// door writes through the descriptor of its create, so the rename fails;
// the save returns -1 (status 255) with nothing on the terminal, and the old
// message stays.
TEST_F(TracedSave, SabotagedCopyKeepsOldMessage) {
  for (const Act sabotage : {Act::directory_for_copy, Act::remove_copy}) {
    for (long at = create_ + 1; at <= rename_; ++at) {
      SCOPED_TRACE(std::string(sabotage == Act::directory_for_copy ? "directory" : "removed") + " at system call " +
                   std::to_string(at));
      DoorDirectory dir;
      write_door(dir);
      Trace trace;
      trace.keys_read = static_cast<int>(keys.size());
      trace.at = at;
      trace.act = sabotage;
      const auto result = run_traced(dir, trace);
      ASSERT_FALSE(result.timed_out);
      EXPECT_EQ(visible(harness::after_last(result.output, "said,")), visible(echoes));
      EXPECT_EQ(result.exit_status, 255);
      EXPECT_EQ(visible(dir.read(message_file)), visible(old_message));
      EXPECT_EQ(strangers(dir, door_files), std::vector<std::string>{});
    }
  }
}

// The contents of the ordinary files in a directory, by name.
std::map<std::string, std::string> contents_of(const std::string& directory) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_regular_file()) contents[entry.path().filename()] = read_path(entry.path());
  }
  return contents;
}

// The new copy swapped for a symbolic link to another file (in the door
// directory, or elsewhere) between its create and the rename: the door never
// writes through the link. Whether the save then fails or renames the link
// over the message file, the file the link points at and every other file
// but the message file are byte for byte as they were.
TEST_F(TracedSave, CopySwappedForLinkWritesNoOtherFile) {
  DoorDirectory elsewhere;
  for (long at = create_ + 1; at <= rename_; ++at) {
    for (const bool inside : {true, false}) {
      SCOPED_TRACE(std::string(inside ? "XTRN.DAT" : "a file elsewhere") + " at system call " + std::to_string(at));
      DoorDirectory dir;
      write_door(dir);
      elsewhere.write("victim", "the victim's own bytes\r\n", 0666);
      auto before = contents_of(dir.path());
      before.erase(message_file);
      Trace trace;
      trace.keys_read = static_cast<int>(keys.size());
      trace.at = at;
      trace.act = Act::link_for_copy;
      trace.path = inside ? std::string("XTRN.DAT") : elsewhere.path_of("victim");
      const auto result = run_traced(dir, trace);
      ASSERT_FALSE(result.timed_out);
      EXPECT_EQ(result.signal, 0);
      EXPECT_TRUE(result.exit_status == 0 || result.exit_status == 255) << result.exit_status;
      auto after = contents_of(dir.path());
      after.erase(message_file);
      std::erase_if(after, [](const auto& file) { return is_new_copy(file.first); });
      EXPECT_EQ(after, before);
      EXPECT_EQ(visible(elsewhere.read("victim")), visible("the victim's own bytes\r\n"));
      EXPECT_EQ(mode_of(elsewhere.path_of("victim")), 0666);
      EXPECT_EQ(mode_of(dir.path_of("XTRN.DAT")), 0644);
      EXPECT_EQ(strangers(dir, door_files), std::vector<std::string>{});
      EXPECT_EQ(elsewhere.names(), std::vector<std::string>{"victim"});
    }
  }
}

struct EndingKey {
  const char* name;
  std::string typed;
  std::string echoes;
  std::string saved;
};

void PrintTo(const EndingKey& entry, std::ostream* out) { *out << entry.name; }

class HangUpDuringLastEcho : public testing::TestWithParam<EndingKey> {};

// The caller hangs up while the echo of the key that ends the message is
// being written (the first write after that key's read): the signals are
// held from the read on, so the echo goes out, the message is saved, and
// the hang-up then ends the run with status 1.
TEST_P(HangUpDuringLastEcho, MessageIsSaved) {
  if (!tracing_works()) GTEST_SKIP() << "the door cannot be traced here";
  const EndingKey& entry = GetParam();
  const auto calls = save_calls(entry.typed, entry.saved);
  const long echo = position_of(calls, [](const SystemCall& call) { return call.number == SYS_write; });
  ASSERT_GT(echo, 0) << "no echo after the last key";
  ASSERT_EQ(calls[static_cast<std::size_t>(echo - 1)].args[0], 1U) << "the first write is not to the terminal";
  DoorDirectory dir;
  write_door(dir);
  Trace trace;
  trace.keys_read = static_cast<int>(entry.typed.size());
  trace.at = echo;
  trace.act = Act::signal;
  trace.signal = SIGHUP;
  const auto result = run_traced(dir, trace, entry.typed);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(visible(harness::after_last(result.output, "said,")), visible(entry.echoes));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(visible(dir.read(message_file)), visible(entry.saved));
  EXPECT_EQ(dir.names(), door_files);
}

const std::string full_second_line(75, 's');

INSTANTIATE_TEST_SUITE_P(Keys, HangUpDuringLastEcho,
                         testing::Values(EndingKey{"Enter", keys, echoes, new_message},
                                         EndingKey{"SeventyFifthByte", "yde\r" + full_second_line,
                                                   first_line_typing + "de\r" + second_line_typing + full_second_line,
                                                   "abc\r\nde\r\r\n" + full_second_line}),
                         [](const testing::TestParamInfo<EndingKey>& info) { return std::string(info.param.name); });

// A message file removed while the caller types is created anew, with the
// mode 0666 less the umask.
TEST(RemovedWhileTyping, SaveCreatesFileAnew) {
  if (!tracing_works()) GTEST_SKIP() << "the door cannot be traced here";
  for (const auto& [mask, mode] : std::vector<std::pair<mode_t, int>>{{022, 0644}, {077, 0600}, {0, 0666}}) {
    SCOPED_TRACE(mask);
    DoorDirectory dir;
    write_door(dir);
    Trace trace;
    trace.keys_read = 1;  // the y
    trace.at = 1;
    trace.act = Act::remove;
    trace.path = message_file;
    const auto result = run_traced(dir, trace, keys, [mask = mask] { ::umask(mask); });
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << visible(result.output);
    EXPECT_EQ(visible(dir.read(message_file)), visible(new_message));
    EXPECT_EQ(mode_of(dir.path_of(message_file)), mode);
    EXPECT_EQ(dir.names(), door_files);
  }
}

// A message file that is a symbolic link whose target is removed while the
// caller types: the target is created anew through the link, which stays.
TEST(RemovedWhileTyping, LinkTargetCreatedAnew) {
  if (!tracing_works()) GTEST_SKIP() << "the door cannot be traced here";
  DoorDirectory dir;
  DoorDirectory elsewhere;
  write_door(dir);
  dir.remove(message_file);
  elsewhere.write("shared.msg", old_message);
  for (const std::string& target : {elsewhere.path_of("shared.msg"), std::string("local.msg")}) {
    SCOPED_TRACE(target);
    const std::string target_path = target[0] == '/' ? target : dir.path_of(target);
    dir.remove(message_file);
    ASSERT_EQ(::symlink(target.c_str(), dir.path_of(message_file).c_str()), 0);
    dir.write("local.msg", old_message);
    Trace trace;
    trace.keys_read = 1;
    trace.at = 1;
    trace.act = Act::remove;
    trace.path = target_path;
    const auto result = run_traced(dir, trace, keys, [] { ::umask(022); });
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << visible(result.output);
    struct stat status {};
    ASSERT_EQ(::lstat(dir.path_of(message_file).c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(link_text(dir.path_of(message_file)), target);
    EXPECT_EQ(visible(read_path(target_path)), visible(new_message));
    EXPECT_EQ(mode_of(target_path), 0644);
  }
  EXPECT_EQ(elsewhere.names(), std::vector<std::string>{"shared.msg"});
  EXPECT_EQ(dir.names(), sorted({"QOVIMAIN.ANS", "QOVITIT.ANS", message_file, "XTRN.DAT", "local.msg"}));
}

}  // namespace
