// The save of a typed message, end to end: the built door on a pty, its
// exact bytes and status, and the message file it leaves, also when the save
// fails, is killed or races another node.
//
// Some tests run the door under the harness's tracer, which stops it at a
// chosen system call of the save: every point of the save is reached on
// purpose instead of by timing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/case_name.h"
#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"
#include "harness/paths.h"
#include "harness/tracer.h"

namespace {

using harness::Act;
using harness::contents_of;
using harness::DoorDirectory;
using harness::joined;
using harness::link_text;
using harness::mode_of;
using harness::names_in;
using harness::old_message;
using harness::PrintTo;
using harness::read_path;
using harness::sorted;
using harness::SystemCall;
using harness::Trace;
using harness::visible;
using harness::without_sweep_marker;
using harness::write_door;

const std::string& message_file = harness::message_file_name;
using harness::creating_error;
using harness::first_line_typing;
using harness::prompt;
using harness::second_line_typing;

// The keys of a save, what the terminal shows of them and what they save.
const std::string keys = "yde\rfgh\r";
const std::string echoes = first_line_typing + "de\r" + second_line_typing + "fgh\r";
const std::string new_message = "abc\r\nde\r\r\nfgh";
const std::vector<std::string> door_files = sorted({"QOVIMAIN.ANS", "QOVITIT.ANS", message_file, "XTRN.DAT"});

// An old message longer than the new one: a rewrite in place must cut its
// tail off.
const std::string long_old = "Old author\r\n" + std::string(70, 'f') + "\r\r\n" + std::string(70, 's');

bool is_new_copy(const std::string& name) { return name.rfind(".qovi-new-", 0) == 0; }

// The names in the directory that are neither the door's files (its sweep
// marker among them) nor copies left behind by a killed save.
std::vector<std::string> strangers(const DoorDirectory& dir, const std::vector<std::string>& expected) {
  std::vector<std::string> found;
  for (const auto& name : without_sweep_marker(dir.names())) {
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

harness::RunResult traced(const DoorDirectory& dir, const Trace& trace, const std::string& typed = keys,
                          std::function<void()> set_up = {}) {
  harness::RunOptions options;
  options.keys = typed;
  options.in_child = std::move(set_up);
  return harness::run_traced(dir, trace, options);
}

// ---- Who may save: the rights on the file and the directory -------------------

constexpr uid_t nobody = 65534;
constexpr uid_t other_owner = 65533;
constexpr gid_t shared_group = 65530;

// Who runs the door.
enum class Runner {
  tests_user,     // the tests' own user, root or not
  ordinary_user,  // nobody when the tests run as root (root may write any
                  // directory), the tests' own user otherwise
  group_member,   // nobody, with the file's group among its groups (root only)
  stranger,       // nobody, without it (root only)
};

// What becomes of a save.
enum class Outcome {
  refused,   // "Error creating data file!", status 1, the old message kept
  renamed,   // saved: a new file renamed over the old one
  in_place,  // saved: the old file rewritten in place (its inode stays)
};

struct RightsCase {
  const char* name;
  // Arrange: the message file's mode and owner, the directory's mode.
  int file_mode;
  bool owned_by_other;  // the file belongs to other_owner and shared_group
  int directory_mode;
  // Run as:
  Runner runner;
  // Expected:
  Outcome outcome;
};

std::optional<harness::RunAs> runner_rights(Runner runner) {
  switch (runner) {
    case Runner::tests_user:
      return std::nullopt;
    case Runner::ordinary_user:
      if (::geteuid() != 0) return std::nullopt;
      return harness::RunAs{nobody, nobody, {}};
    case Runner::group_member:
      return harness::RunAs{nobody, nobody, {shared_group}};
    case Runner::stranger:
      return harness::RunAs{nobody, nobody, {}};
  }
  return std::nullopt;
}

bool needs_root(const RightsCase& entry) {
  return entry.owned_by_other || entry.runner == Runner::group_member || entry.runner == Runner::stranger;
}

class SaveRights : public testing::TestWithParam<RightsCase> {};

// The owner, group and mode of the message file stay whatever the save
// does, and nothing else is left in the directory.
TEST_P(SaveRights, SavesOrRefusesAndKeepsTheFile) {
  const RightsCase& entry = GetParam();
  if (needs_root(entry) && ::geteuid() != 0) GTEST_SKIP() << "only root can run the door as another user";
  DoorDirectory dir;
  write_door(dir);
  const std::string file = dir.path_of(message_file);
  if (entry.owned_by_other) {
    ASSERT_EQ(::chown(file.c_str(), other_owner, shared_group), 0);
  }
  ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(entry.file_mode)), 0);
  struct stat before = {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), static_cast<mode_t>(entry.directory_mode)), 0);
  harness::RunOptions options;
  options.keys = keys;
  options.run_as = runner_rights(entry.runner);
  const auto result = harness::run_door(dir, options);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.launch_error, "");
  const bool refused = entry.outcome == Outcome::refused;
  EXPECT_EQ(visible(harness::after_last(result.output, "said,")), visible(refused ? echoes + creating_error : echoes));
  EXPECT_EQ(result.exit_status, refused ? 1 : 0);
  EXPECT_EQ(visible(dir.read(message_file)), visible(refused ? old_message : new_message));
  struct stat after = {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_ino == before.st_ino, entry.outcome != Outcome::renamed) << "not saved the expected way";
  EXPECT_EQ(without_sweep_marker(dir.names()), door_files);
}

INSTANTIATE_TEST_SUITE_P(
    Rights, SaveRights,
    testing::Values(
        // Read-only means no write bit at all, also when the tests run as
        // root, who could write the file anyway.
        RightsCase{"ReadOnly0444", 0444, false, 0700, Runner::tests_user, Outcome::refused},
        RightsCase{"ReadOnly0400", 0400, false, 0700, Runner::tests_user, Outcome::refused},
        RightsCase{"ReadOnly0440", 0440, false, 0700, Runner::tests_user, Outcome::refused},
        RightsCase{"ReadOnly0555", 0555, false, 0700, Runner::tests_user, Outcome::refused},
        RightsCase{"ReadOnlyInReadOnlyDirectory", 0444, false, 0555, Runner::ordinary_user, Outcome::refused},
        // The file writable, the directory not: no new file can be made
        // beside it, so the file is rewritten in place.
        RightsCase{"DirectoryReadOnly", 0666, false, 0555, Runner::ordinary_user, Outcome::in_place},
        RightsCase{"OwnFileInWritableDirectory", 0644, false, 0777, Runner::tests_user, Outcome::renamed},
        // Another user's file that the door's user may write: a new file
        // could not carry its owner, so it is rewritten in place, also in
        // a sticky directory, which would refuse the rename anyway.
        RightsCase{"OthersFileInWritableDirectory", 0666, true, 0777, Runner::stranger, Outcome::in_place},
        RightsCase{"OthersFileInStickyDirectory", 0666, true, 01777, Runner::stranger, Outcome::in_place},
        // Shared through its group: writable for a member, read-only for
        // anyone else.
        RightsCase{"GroupMember", 0460, true, 0777, Runner::group_member, Outcome::in_place},
        RightsCase{"GroupMemberInReadOnlyDirectory", 0460, true, 0555, Runner::group_member, Outcome::in_place},
        RightsCase{"NotInTheGroup", 0464, true, 0777, Runner::stranger, Outcome::refused},
        // Root can give a new file any owner: another user's file is
        // replaced by one that carries it.
        RightsCase{"OthersFileSavedByRoot", 0660, true, 0700, Runner::tests_user, Outcome::renamed}),
    harness::NamedCase());

// An append-only message file passes the mode's rule (it has write bits),
// but the system refuses to open it for writing: it is read-only, as a
// file without write bits is ("Error creating data file!", status 1), and
// nothing changes.
TEST(AppendOnlyFile, IsReadOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file append-only";
  DoorDirectory dir;
  write_door(dir);
  const int file = ::open(dir.path_of(message_file).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  int flags = 0;
  if (::ioctl(file, FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file attributes on this file system";
  const int before = flags;
  flags |= FS_APPEND_FL;
  if (::ioctl(file, FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "no append-only files on this file system";
  const auto result = run_save(dir);
  ::ioctl(file, FS_IOC_SETFLAGS, &before);
  ::close(file);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(visible(harness::after_last(result.output, "said,")), visible(echoes + creating_error));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(visible(dir.read(message_file)), visible(old_message));
  EXPECT_EQ(dir.names(), door_files);
}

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

struct InjectedCase {
  const char* name;
  std::string calls;  // the system calls that fail
  std::string fault;  // how and when, as strace's -e inject= takes it
  int status;
  std::string file;
};

class InjectedFailure : public testing::TestWithParam<InjectedCase> {};

// The door under strace, which makes one system call of the save fail: a
// failed flush of the data or a failed rename keeps the old message (a
// rename the rights refuse is followed by the rewrite in place); a
// failed flush of the directory comes after the rename, so the new message
// is in place, but the save may not outlast a crash and is no success. A
// file system that cannot flush directories (EINVAL) is no failure. Nothing
// is written on the terminal after the echoes either way.
TEST_P(InjectedFailure, SaveReportsIt) {
  const InjectedCase& entry = GetParam();
  const std::string strace = harness::strace_path();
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
  EXPECT_EQ(without_sweep_marker(dir.names()), door_files);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InjectedFailure,
    testing::Values(InjectedCase{"DataFlush", "fsync", ":error=EIO:when=1", 255, old_message},
                    InjectedCase{"Rename", "rename,renameat,renameat2", ":error=EXDEV", 255, old_message},
                    // A rename refused by the rights (a sticky directory, a
                    // security module) leaves the rewrite in place.
                    InjectedCase{"RenameRefused", "rename,renameat,renameat2", ":error=EACCES", 0, new_message},
                    InjectedCase{"RenameNotPermitted", "rename,renameat,renameat2", ":error=EPERM", 0, new_message},
                    // The save's lock (the second, after the reading's)
                    // failing otherwise than for want of locks is a fault.
                    InjectedCase{"LockFault", "fcntl", ":error=EBADF:when=2", 255, old_message},
                    InjectedCase{"DirectoryFlush", "fsync", ":error=EIO:when=2", 255, new_message},
                    InjectedCase{"DirectoryFlushUnsupported", "fsync", ":error=EINVAL:when=2", 0, new_message}),
    harness::NamedCase());

// ---- What a save keeps of the file it replaces -------------------------------

struct ModeCase {
  const char* name;
  int mode;
};

class MessageFileMode : public testing::TestWithParam<ModeCase> {};

// The mode is set explicitly on the new file: a umask of 077 strips nothing.
TEST_P(MessageFileMode, SurvivesSavePastUmask) {
  DoorDirectory dir;
  write_door(dir);
  const int mode = GetParam().mode;
  ::chmod(dir.path_of(message_file).c_str(), static_cast<mode_t>(mode));
  const auto result = run_save(dir, [] { ::umask(077); });
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(visible(dir.read(message_file)), visible(new_message));
  EXPECT_EQ(mode_of(dir.path_of(message_file)), mode);
}

INSTANTIATE_TEST_SUITE_P(Modes, MessageFileMode,
                         testing::Values(ModeCase{"Mode0660", 0660}, ModeCase{"Mode0666", 0666},
                                         ModeCase{"Mode0600", 0600}, ModeCase{"Mode0620", 0620}),
                         harness::NamedCase());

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
  std::ofstream(deep_target, std::ios::binary) << old_message;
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
    struct stat status = {};
    ASSERT_EQ(::lstat(dir.path_of(message_file).c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(link_text(dir.path_of(message_file)), target);
    EXPECT_EQ(visible(dir.read(message_file)), visible(new_message));
  }
  EXPECT_EQ(visible(elsewhere.read("shared.msg")), visible(new_message));
  EXPECT_EQ(mode_of(elsewhere.path_of("shared.msg")), 0640);
  EXPECT_EQ(visible(read_path(deep_target)), visible(new_message));
  EXPECT_EQ(without_sweep_marker(elsewhere.names()), sorted({"shared.msg", std::string(60, 'd')}));
  EXPECT_EQ(without_sweep_marker(names_in(deep)), std::vector<std::string>{"deep.msg"});
  EXPECT_EQ(link_text(dir.path_of("links/chain")), "../local.msg");
  EXPECT_EQ(names_in(dir.path_of("links")), std::vector<std::string>{"chain"});
  EXPECT_EQ(without_sweep_marker(dir.names()),
            sorted({"QOVIMAIN.ANS", "QOVITIT.ANS", message_file, "XTRN.DAT", "links", "local.msg"}));
}

class MessageFileSpelling : public testing::TestWithParam<harness::Spelling> {};

// The file is saved under the spelling it was found by, and no file under
// another spelling appears.
TEST_P(MessageFileSpelling, SaveKeepsSpelling) {
  const std::string& spelling = GetParam().file;
  DoorDirectory dir;
  write_door(dir);
  dir.remove(message_file);
  dir.write(spelling, old_message);
  const auto result = run_save(dir);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  EXPECT_EQ(visible(dir.read(spelling)), visible(new_message));
  EXPECT_EQ(without_sweep_marker(dir.names()), sorted({"QOVIMAIN.ANS", "QOVITIT.ANS", spelling, "XTRN.DAT"}));
}

INSTANTIATE_TEST_SUITE_P(Spellings, MessageFileSpelling, testing::ValuesIn(harness::message_file_spellings),
                         harness::NamedCase());

class TwoSpellingsInOneFolder : public testing::TestWithParam<harness::TwoSpellings> {};

// With two spellings of the message file in the folder, the run shows the
// message of the one taken and the save replaces that one; the other is
// left as it was.
TEST_P(TwoSpellingsInOneFolder, TheRunAndTheSaveTakeTheSameOne) {
  const std::string other_message = "Other author\r\nother first\r\r\nother second";
  DoorDirectory dir;
  write_door(dir);
  dir.remove(message_file);
  dir.write(GetParam().taken, old_message);
  dir.write(GetParam().other, other_message);
  const auto result = run_save(dir);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  EXPECT_NE(result.output.find("Old author"), std::string::npos) << visible(result.output);
  EXPECT_EQ(result.output.find("Other author"), std::string::npos) << visible(result.output);
  EXPECT_EQ(visible(dir.read(GetParam().taken)), visible(new_message));
  EXPECT_EQ(visible(dir.read(GetParam().other)), visible(other_message));
}

INSTANTIATE_TEST_SUITE_P(Spellings, TwoSpellingsInOneFolder, testing::ValuesIn(harness::two_spellings),
                         harness::NamedCase());

// ---- A message file under a lease ----------------------------------------------

// Another process holds a write lease on the message file: the door's open
// breaks it, waits until the holder lets go, and the run goes on as usual.
// The holder lets go when told of the break, or after five seconds.
TEST(LeasedMessageFile, DoorWaitsForTheHolder) {
  DoorDirectory dir;
  write_door(dir);
  const std::string path = dir.path_of(message_file);
  harness::Pipe ready;
  harness::Child holder([&] {
    sigset_t lease_break;
    sigemptyset(&lease_break);
    sigaddset(&lease_break, SIGIO);
    sigprocmask(SIG_BLOCK, &lease_break, nullptr);
    const int file = ::open(path.c_str(), O_RDONLY);
    const char leased = file >= 0 && ::fcntl(file, F_SETLEASE, F_WRLCK) == 0 ? 'l' : 'n';
    (void)!::write(ready.write_end, &leased, 1);
    if (leased != 'l') ::_exit(2);
    const timespec limit{5, 0};
    const bool broken = ::sigtimedwait(&lease_break, nullptr, &limit) == SIGIO;
    ::fcntl(file, F_SETLEASE, F_UNLCK);
    ::_exit(broken ? 0 : 1);
  });
  ready.close_write();
  if (harness::read_bytes(ready.read_end, 1, std::chrono::seconds(5)) != "l")
    GTEST_SKIP() << "no lease on this file system";
  const auto result = run_save(dir);
  const harness::Ended held = holder.wait();
  ASSERT_FALSE(held.timed_out);
  EXPECT_TRUE(held.signal == 0 && held.exit_status == 0) << "the door's open did not break the lease";
  ASSERT_FALSE(result.timed_out);
  EXPECT_NE(result.output.find(harness::stored_lines("old first\n", "old second") + prompt), std::string::npos)
      << visible(result.output);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  EXPECT_EQ(visible(dir.read(message_file)), visible(new_message));
}

// ---- A message reads back as it was saved ------------------------------------

struct NameCase {
  const char* name;
  std::string drop_file;
  std::string saved;
  std::string author;  // as the next run reads it
};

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
  const std::string header = harness::header_line(entry.author);
  EXPECT_NE(shown.output.find(header), std::string::npos) << visible(shown.output);
  EXPECT_EQ(visible(harness::after_last(shown.output, "said,")),
            visible(harness::stored_lines("de\n", "fgh") + prompt));
}

const std::string name28(28, 'n');
const std::string name35(35, 'n');

INSTANTIATE_TEST_SUITE_P(
    Names, CallerName,
    testing::Values(NameCase{"WithLineEnd", "abc\r\nsecond line\r\n", "abc\r\nde\r\r\nfgh", "abc\n"},
                    NameCase{"WithoutLineEnd", "abc", "abc\r\nde\r\r\nfgh", "abc\n"},
                    NameCase{"Empty", "", "\r\nde\r\r\nfgh", "\n"},
                    NameCase{"EmptyFirstLine", "\r\nx\r\n", "\r\nde\r\r\nfgh", "\n"},
                    NameCase{"TwentyEightBytes", name28 + "\r\n", name28 + "\r\nde\r\r\nfgh", name28 + "\n"},
                    // A name cut at 29 bytes gets no line end: the author's
                    // read stops after 29 bytes anyway.
                    NameCase{"CutAtTwentyNine", name35 + "\r\n", name35.substr(0, 29) + "de\r\r\nfgh",
                             name35.substr(0, 29)}),
    harness::NamedCase());

// ---- Several nodes, leftovers -------------------------------------------------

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
            visible(harness::stored_lines("de\n", "fgh") + prompt));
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
  const auto result = traced(dir, trace, typed);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  EXPECT_EQ(visible(dir.read(message_file)), visible(saved));
  return harness::logged_calls(trace.log);
}

bool tracing_works() {
  DoorDirectory dir;
  write_door(dir);
  return traced(dir, Trace{}, "n").exit_status == 0;
}

using harness::is_rename;
using harness::position_of;

class TracedSave : public testing::Test {
 protected:
  void SetUp() override {
    if (!tracing_works()) GTEST_SKIP() << "the door cannot be traced here";
    calls_ = save_calls();
    ASSERT_FALSE(calls_.empty());
    hold_ = position_of(
        calls_, [](const SystemCall& call) { return call.number == SYS_rt_sigprocmask && call.args[0] == SIG_BLOCK; });
    create_ = position_of(calls_, [](const SystemCall& call) {
      return call.number == SYS_openat && ((call.args[2] & O_TMPFILE) == O_TMPFILE || (call.args[2] & O_EXCL) != 0);
    });
    rename_ = position_of(calls_, is_rename);
    ASSERT_GT(hold_, 0) << "no hold of the signals";
    ASSERT_GT(create_, hold_) << "no create of the new copy after the hold";
    ASSERT_GT(rename_, create_) << "no rename after the create";
    unnamed_ = (calls_[static_cast<std::size_t>(create_ - 1)].args[2] & O_TMPFILE) == O_TMPFILE;
    link_ = unnamed_ ? position_of(
                           calls_, [](const SystemCall& call) { return call.number == SYS_linkat; }, create_)
                     : create_;
    ASSERT_GT(link_, 0) << "an unnamed copy never linked";
    ASSERT_LT(link_, rename_);
  }

  std::vector<SystemCall> calls_;
  long hold_ = 0;         // the call that holds the termination signals
  long create_ = 0;       // the create of the new copy
  bool unnamed_ = false;  // the copy has no name at its create
  long link_ = 0;         // the call that gives it its name (the create itself when named)
  long rename_ = 0;       // the rename over the message file
};

// Whether the file system of the door directories can make unnamed files.
bool has_unnamed_files() {
  DoorDirectory dir;
  const int unnamed = ::open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600);
  if (unnamed < 0) return false;
  ::close(unnamed);
  return true;
}

std::vector<std::string> leftovers(const DoorDirectory& dir) {
  std::vector<std::string> found = dir.names();
  std::erase_if(found, [](const std::string& name) { return !is_new_copy(name); });
  return found;
}

// Where the file system allows it, the new copy has no name until the call
// just before the rename, so a kill leaves nothing behind anywhere else.
TEST_F(TracedSave, NewCopyIsUnnamedUntilJustBeforeTheRename) {
  if (!has_unnamed_files()) GTEST_SKIP() << "no unnamed files on this file system";
  EXPECT_TRUE(unnamed_);
  EXPECT_EQ(link_ + 1, rename_);
}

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
    const auto killed = traced(dir, trace);
    ASSERT_FALSE(killed.timed_out);
    EXPECT_EQ(killed.signal, SIGKILL);
    // Killed at the entry of the rename, the rename has not happened.
    EXPECT_EQ(visible(dir.read(message_file)), visible(at <= rename_ ? old_message : new_message));
    EXPECT_EQ(strangers(dir, door_files), std::vector<std::string>{});
    // A copy is left only when it had its name and was not yet renamed.
    if (at <= link_ || at > rename_) {
      EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
    }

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
      const auto result = traced(dir, trace);
      ASSERT_FALSE(result.timed_out);
      EXPECT_EQ(visible(dir.read(message_file)), visible(at < hold_ ? old_message : new_message));
      EXPECT_EQ(without_sweep_marker(dir.names()), door_files);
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

// The new copy's name taken away under the door's hands (the copy removed,
// or a directory put in its place) between the link and the rename: the
// door writes through the descriptor of its create, so the rename fails;
// the save returns -1 (status 255) with nothing on the terminal, and the old
// message stays. The name taken before the copy is linked under it: the
// door links it under the next name and saves.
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
      const auto result = traced(dir, trace);
      ASSERT_FALSE(result.timed_out);
      const bool named = at > link_;
      EXPECT_EQ(visible(harness::after_last(result.output, "said,")), visible(echoes));
      EXPECT_EQ(result.exit_status, named ? 255 : 0);
      EXPECT_EQ(visible(dir.read(message_file)), visible(named ? old_message : new_message));
      EXPECT_EQ(strangers(dir, door_files), std::vector<std::string>{});
    }
  }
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
      const auto result = traced(dir, trace);
      ASSERT_FALSE(result.timed_out);
      EXPECT_EQ(result.signal, 0);
      EXPECT_TRUE(result.exit_status == 0 || result.exit_status == 255) << result.exit_status;
      auto after = contents_of(dir.path());
      after.erase(message_file);
      after.erase(harness::sweep_marker);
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

class HangUpDuringLastEcho : public testing::TestWithParam<EndingKey> {};

// The echo of the key that ends the message goes out only after the save
// (nothing is written to the caller from that key until the save is done).
// The caller hangs up while that echo is being written: the echo goes out,
// the message is saved, and the hang-up ends the run with status 1.
TEST_P(HangUpDuringLastEcho, MessageIsSaved) {
  if (!tracing_works()) GTEST_SKIP() << "the door cannot be traced here";
  const EndingKey& entry = GetParam();
  const auto calls = save_calls(entry.typed, entry.saved);
  const long echo =
      position_of(calls, [](const SystemCall& call) { return call.number == SYS_write && call.args[0] == 1; });
  ASSERT_GT(echo, 0) << "no echo after the last key";
  ASSERT_GT(echo, position_of(calls, is_rename)) << "the echo went out before the save";
  DoorDirectory dir;
  write_door(dir);
  Trace trace;
  trace.keys_read = static_cast<int>(entry.typed.size());
  trace.at = echo;
  trace.act = Act::signal;
  trace.signal = SIGHUP;
  const auto result = traced(dir, trace, entry.typed);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(visible(harness::after_last(result.output, "said,")), visible(entry.echoes));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(visible(dir.read(message_file)), visible(entry.saved));
  EXPECT_EQ(without_sweep_marker(dir.names()), door_files);
}

const std::string full_second_line(75, 's');

INSTANTIATE_TEST_SUITE_P(Keys, HangUpDuringLastEcho,
                         testing::Values(EndingKey{"Enter", keys, echoes, new_message},
                                         EndingKey{"SeventyFifthByte", "yde\r" + full_second_line,
                                                   first_line_typing + "de\r" + second_line_typing + full_second_line,
                                                   "abc\r\nde\r\r\n" + full_second_line}),
                         harness::NamedCase());

// A message file removed while the caller types is created anew, with the
// mode 0666 less the umask, plus read and write for its owner; the next run
// reads it and saves again.
TEST(RemovedWhileTyping, SaveCreatesFileAnew) {
  if (!tracing_works()) GTEST_SKIP() << "the door cannot be traced here";
  // Always with read and write for the owner: under 0777 or 0222 a file of
  // 0666 less the umask could never be read or saved again.
  for (const auto& [mask, mode] :
       std::vector<std::pair<mode_t, int>>{{022, 0644}, {077, 0600}, {0, 0666}, {0777, 0600}, {0222, 0644}}) {
    SCOPED_TRACE(mask);
    DoorDirectory dir;
    write_door(dir);
    Trace trace;
    trace.keys_read = 1;  // the y
    trace.at = 1;
    trace.act = Act::remove;
    trace.path = message_file;
    const auto result = traced(dir, trace, keys, [mask = mask] { ::umask(mask); });
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << visible(result.output);
    EXPECT_EQ(visible(dir.read(message_file)), visible(new_message));
    EXPECT_EQ(mode_of(dir.path_of(message_file)), mode);
    EXPECT_EQ(without_sweep_marker(dir.names()), door_files);
    const auto next = run_save(dir, {}, "yxy\rzz\r");
    EXPECT_EQ(next.exit_status, 0) << visible(next.output);
    EXPECT_EQ(visible(dir.read(message_file)), visible("abc\r\nxy\r\r\nzz"));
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
    const auto result = traced(dir, trace, keys, [] { ::umask(022); });
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << visible(result.output);
    struct stat status = {};
    ASSERT_EQ(::lstat(dir.path_of(message_file).c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(link_text(dir.path_of(message_file)), target);
    EXPECT_EQ(visible(read_path(target_path)), visible(new_message));
    EXPECT_EQ(mode_of(target_path), 0644);
  }
  EXPECT_EQ(without_sweep_marker(elsewhere.names()), std::vector<std::string>{"shared.msg"});
  EXPECT_EQ(without_sweep_marker(dir.names()),
            sorted({"QOVIMAIN.ANS", "QOVITIT.ANS", message_file, "XTRN.DAT", "local.msg"}));
}

// ---- Only a regular file is replaced, through the links the kernel would follow

bool make_socket(const std::string& path) {
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (listening < 0 || path.size() >= sizeof address.sun_path) return false;
  std::copy(path.begin(), path.end(), address.sun_path);
  const bool bound = ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(listening);
  return bound;
}

struct TargetCase {
  const char* name;
  // Makes the thing that takes the message file's place; false when it
  // cannot be made here.
  std::function<bool(const std::string& path)> make;
  mode_t type;
  bool through_link;  // the message file becomes a link to it, else it itself
};

class NotARegularFile : public testing::TestWithParam<TargetCase> {};

// While the caller types, the message file becomes something that is not
// a regular file, or a link to one (the null device's own numbers, made
// here): the save refuses with "Error creating data file!" and status 1,
// and the thing and the link stay as they were.
TEST_P(NotARegularFile, SaveRefusesAndChangesNothing) {
  if (!tracing_works()) GTEST_SKIP() << "the door cannot be traced here";
  const TargetCase& entry = GetParam();
  DoorDirectory dir;
  DoorDirectory elsewhere;
  write_door(dir);
  const std::string target = entry.through_link ? elsewhere.path_of("target") : dir.path_of(message_file);
  const std::string probe = elsewhere.path_of("probe");
  if (!entry.make(probe)) GTEST_SKIP() << "cannot make a " << entry.name << " here";
  elsewhere.remove("probe");
  Trace trace;
  trace.keys_read = 1;  // the y
  trace.at = 1;
  trace.act = Act::change;
  trace.change = [&entry, &target, &dir] {
    const std::string file = dir.path_of(message_file);
    return ::unlink(file.c_str()) == 0 && entry.make(target) &&
           (!entry.through_link || ::symlink(target.c_str(), file.c_str()) == 0);
  };
  const auto result = traced(dir, trace);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(visible(harness::after_last(result.output, "said,")), visible(echoes + creating_error));
  EXPECT_EQ(result.exit_status, 1);
  struct stat status = {};
  ASSERT_EQ(::lstat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & S_IFMT, entry.type);
  if (entry.through_link) {
    EXPECT_EQ(link_text(dir.path_of(message_file)), target);
  }
  EXPECT_EQ(dir.names(), door_files);
  EXPECT_EQ(elsewhere.names(), entry.through_link ? std::vector<std::string>{"target"} : std::vector<std::string>{});
}

bool make_fifo(const std::string& path) { return ::mkfifo(path.c_str(), 0666) == 0; }
bool make_null_device(const std::string& path) {
  return ::geteuid() == 0 && ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

INSTANTIATE_TEST_SUITE_P(Targets, NotARegularFile,
                         testing::Values(TargetCase{"LinkToFifo", make_fifo, S_IFIFO, true},
                                         TargetCase{"LinkToSocket", make_socket, S_IFSOCK, true},
                                         TargetCase{"LinkToCharacterDevice", make_null_device, S_IFCHR, true},
                                         TargetCase{"Fifo", make_fifo, S_IFIFO, false},
                                         TargetCase{"Socket", make_socket, S_IFSOCK, false}),
                         harness::NamedCase());

// The message file is a link through a directory link (elsewhere/flip,
// pointing at elsewhere/real), and at one system call after another of the
// save someone who owns that directory link points it at a directory with a
// device node of the message file's name. The save works on the directory it
// checked, or on none: the node and its directory stay as they were.
TEST_F(TracedSave, DirectoryLinkSwappedDuringTheSaveReplacesNoDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a device node";
  const auto set_up = [](const DoorDirectory& dir, const DoorDirectory& elsewhere) {
    write_door(dir);
    dir.remove(message_file);
    EXPECT_EQ(::mkdir(elsewhere.path_of("real").c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(elsewhere.path_of("devices").c_str(), 0755), 0);
    elsewhere.write("real/target", old_message);
    EXPECT_TRUE(make_null_device(elsewhere.path_of("devices/target")));
    EXPECT_EQ(::symlink("real", elsewhere.path_of("flip").c_str()), 0);
    EXPECT_EQ(::symlink(elsewhere.path_of("flip/target").c_str(), dir.path_of(message_file).c_str()), 0);
  };
  DoorDirectory logs;
  long rename = 0;
  {
    DoorDirectory dir;
    DoorDirectory elsewhere;
    set_up(dir, elsewhere);
    Trace trace;
    trace.keys_read = static_cast<int>(keys.size());
    trace.log = logs.path_of("calls");
    const auto result = traced(dir, trace);
    ASSERT_EQ(result.exit_status, 0) << visible(result.output);
    ASSERT_EQ(visible(elsewhere.read("real/target")), visible(new_message));
    rename = position_of(harness::logged_calls(trace.log), is_rename);
    ASSERT_GT(rename, 0);
  }
  for (long at = 1; at <= rename; ++at) {
    SCOPED_TRACE("swapped at system call " + std::to_string(at));
    DoorDirectory dir;
    DoorDirectory elsewhere;
    set_up(dir, elsewhere);
    Trace trace;
    trace.keys_read = static_cast<int>(keys.size());
    trace.at = at;
    trace.act = Act::change;
    trace.change = [&elsewhere] {
      const std::string swapped = elsewhere.path_of("flip.new");
      return ::symlink("devices", swapped.c_str()) == 0 &&
             ::rename(swapped.c_str(), elsewhere.path_of("flip").c_str()) == 0;
    };
    const auto result = traced(dir, trace);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    struct stat node = {};
    ASSERT_EQ(::lstat(elsewhere.path_of("devices/target").c_str(), &node), 0);
    EXPECT_TRUE(S_ISCHR(node.st_mode)) << "the device node was replaced";
    EXPECT_EQ(names_in(elsewhere.path_of("devices")), std::vector<std::string>{"target"});
    const std::string saved = elsewhere.read("real/target");
    EXPECT_TRUE(saved == old_message || saved == new_message) << visible(saved);
  }
}

struct SharedLinkCase {
  const char* name;
  uid_t link_owner;
  bool followed;
};

class LinkInSharedDirectory : public testing::TestWithParam<SharedLinkCase> {};

// In a sticky directory that others may write (here owned by nobody), the
// door follows a link only as the kernel's protected_symlinks would: one of
// the door's own user or of the directory's owner. Another user's link
// (put there while the caller types, after the run has read the message
// file) is refused with "Error creating data file!" and status 1, and its
// target stays as it was.
TEST_P(LinkInSharedDirectory, FollowedOnlyWhenItsOwnerMayBeTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give links to other users";
  if (!tracing_works()) GTEST_SKIP() << "the door cannot be traced here";
  const SharedLinkCase& entry = GetParam();
  DoorDirectory dir;
  DoorDirectory elsewhere;
  write_door(dir);
  elsewhere.write("victim", old_message, 0666);
  ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string victim = elsewhere.path_of("victim");
  Trace trace;
  trace.keys_read = 1;
  trace.at = 1;
  trace.act = Act::change;
  trace.change = [&dir, &victim, &entry] {
    const std::string file = dir.path_of(message_file);
    return ::unlink(file.c_str()) == 0 && ::symlink(victim.c_str(), file.c_str()) == 0 &&
           ::lchown(file.c_str(), entry.link_owner, entry.link_owner) == 0;
  };
  const auto result = traced(dir, trace);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(visible(harness::after_last(result.output, "said,")),
            visible(entry.followed ? echoes : echoes + creating_error));
  EXPECT_EQ(result.exit_status, entry.followed ? 0 : 1);
  EXPECT_EQ(visible(elsewhere.read("victim")), visible(entry.followed ? new_message : old_message));
  EXPECT_EQ(link_text(dir.path_of(message_file)), victim);
  EXPECT_EQ(dir.names(), door_files);
}

INSTANTIATE_TEST_SUITE_P(Owners, LinkInSharedDirectory,
                         testing::Values(SharedLinkCase{"OtherUsersLink", other_owner, false},
                                         SharedLinkCase{"DirectoryOwnersLink", nobody, true},
                                         SharedLinkCase{"DoorUsersLink", 0, true}),
                         harness::NamedCase());

// ---- The rewrite in place ----------------------------------------------------

// A door directory where the door's user may write the message file but not
// the directory, and the options that run the door as that user: the save
// rewrites the file in place.
harness::RunOptions in_place_options(const DoorDirectory& dir, const std::string& typed = keys) {
  ::chmod(dir.path_of(message_file).c_str(), 0666);
  ::chmod(dir.path().c_str(), 0555);
  harness::RunOptions options;
  options.keys = typed;
  options.run_as = runner_rights(Runner::ordinary_user);
  return options;
}

// A rewrite in place keeps hard links (the rename would break them: the
// other name keeps the old message) and cuts a longer old message off.
TEST(InPlace, KeepsHardLinksAndCutsTheOldTail) {
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "renamed");
    DoorDirectory dir;
    write_door(dir, long_old);
    ASSERT_EQ(::link(dir.path_of(message_file).c_str(), dir.path_of("QOVI.BAK").c_str()), 0);
    harness::RunOptions options = in_place ? in_place_options(dir) : harness::RunOptions{};
    options.keys = keys;
    const auto result = harness::run_door(dir, options);
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_EQ(result.launch_error, "");
    EXPECT_EQ(result.exit_status, 0) << visible(result.output);
    EXPECT_EQ(visible(dir.read(message_file)), visible(new_message));
    EXPECT_EQ(visible(dir.read("QOVI.BAK")), visible(in_place ? new_message : long_old));
  }
}

// Another node holds a lock on the message file: the save waits for it at
// most a second, by the rewrite and by the rename alike, then gives up with
// status 255 and "Error creating data file!", the stored message kept.
TEST(InPlace, LockHeldElsewhereKeepsTheOldMessage) {
  if (!tracing_works()) GTEST_SKIP() << "the door cannot be traced here";
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "renamed");
    DoorDirectory dir;
    write_door(dir);
    harness::RunOptions options = in_place ? in_place_options(dir) : harness::RunOptions{};
    options.keys = keys;
    Trace trace;
    trace.keys_read = 1;  // the y: the message file has been read
    trace.at = 1;
    trace.act = Act::lock;
    trace.path = dir.path_of(message_file);
    const auto result = harness::run_traced(dir, trace, options);
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_FALSE(result.timed_out);
    ASSERT_EQ(result.launch_error, "");
    EXPECT_EQ(visible(harness::after_last(result.output, "said,")), visible(echoes + harness::creating_error));
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(visible(dir.read(message_file)), visible(old_message));
    EXPECT_EQ(dir.names(), door_files);
  }
}

// Another program (a backup, say) holds a read lock on the message file, a
// plain POSIX record lock, past the save's second: by the rewrite and by
// the rename alike the caller is told "Error creating data file!" after the
// last echo, the run ends with status 255, the stored message kept, and
// the host's log says a lock was held, not who held it.
TEST(InPlace, LockHeldByAnotherProgramIsToldToTheCaller) {
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "renamed");
    DoorDirectory dir;
    write_door(dir);
    harness::Pipe ready;
    harness::Pipe hold;
    const std::string path = dir.path_of(message_file);
    harness::Child holder([&] {
      ::close(hold.write_end);
      const int file = ::open(path.c_str(), O_RDONLY);
      struct flock whole = {};
      whole.l_type = F_RDLCK;
      whole.l_whence = SEEK_SET;
      if (file < 0 || ::fcntl(file, F_SETLK, &whole) != 0) ::_exit(1);
      (void)!::write(ready.write_end, "+", 1);
      char byte = 0;
      (void)!::read(hold.read_end, &byte, 1);  // until the test lets go
      ::_exit(0);
    });
    ready.close_write();
    hold.close_read();
    ASSERT_EQ(harness::read_bytes(ready.read_end, 1, std::chrono::seconds(5)), "+");
    harness::RunOptions options = in_place ? in_place_options(dir) : harness::RunOptions{};
    options.keys = keys;
    options.capture_error = true;
    const auto result = harness::run_door(dir, options);
    hold.close_write();
    EXPECT_EQ(holder.wait().exit_status, 0);
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_FALSE(result.timed_out);
    ASSERT_EQ(result.launch_error, "");
    EXPECT_EQ(visible(harness::after_last(result.output, "said,")), visible(echoes + harness::creating_error));
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.error_output,
              "qovi: QOVI.\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91: a lock on it was held for a second\n");
    EXPECT_EQ(visible(dir.read(message_file)), visible(old_message));
    EXPECT_EQ(dir.names(), door_files);
  }
}

// A rewrite still under way on another node when a run starts: the run
// waits for it at most a second, then ends as with a message file that
// cannot be opened, before anything is shown. A reader's lock on another
// node does not stand in the way of a reading.
TEST(InPlace, ReaderWaitsForARewriteAtMostASecond) {
  DoorDirectory dir;
  write_door(dir);
  const int held = ::open(dir.path_of(message_file).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &whole), 0);
  const auto blocked = harness::run_door(dir, "n");
  ASSERT_FALSE(blocked.timed_out);
  EXPECT_EQ(visible(blocked.output), visible(harness::data_file_error));
  EXPECT_EQ(blocked.exit_status, 1);

  whole.l_type = F_RDLCK;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &whole), 0);
  const auto shown = harness::run_door(dir, "n");
  EXPECT_EQ(shown.exit_status, 0);
  EXPECT_EQ(visible(harness::after_last(shown.output, "said,")),
            visible(harness::stored_lines("old first\n", "old second") + prompt));
  ::close(held);
}

// Killed at every system call of a rewrite in place: the next run shows the
// whole old or the whole new message (a file cut short of its cut reads up
// to the Ctrl-Z), never a mix, and the next save succeeds.
TEST(InPlace, KillAtEveryPointLeavesOldOrNewMessage) {
  if (!tracing_works()) GTEST_SKIP() << "the door cannot be traced here";
  const std::string old_shown = harness::stored_lines(std::string(70, 'f') + "\n", std::string(70, 's')) + prompt;
  const std::string new_shown = harness::stored_lines("de\n", "fgh") + prompt;
  DoorDirectory logs;
  std::vector<SystemCall> calls;
  {
    DoorDirectory dir;
    write_door(dir, long_old);
    Trace trace;
    trace.keys_read = static_cast<int>(keys.size());
    trace.log = logs.path_of("calls");
    const auto result = harness::run_traced(dir, trace, in_place_options(dir));
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_EQ(result.exit_status, 0) << visible(result.output) << result.launch_error;
    calls = harness::logged_calls(trace.log);
  }
  const long write = position_of(calls, [](const SystemCall& call) { return call.number == SYS_pwrite64; });
  ASSERT_GT(write, 0) << "no rewrite in place";
  for (long at = 1; at <= static_cast<long>(calls.size()); ++at) {
    SCOPED_TRACE("killed at system call " + std::to_string(at) + " of " + std::to_string(calls.size()));
    DoorDirectory dir;
    write_door(dir, long_old);
    Trace trace;
    trace.keys_read = static_cast<int>(keys.size());
    trace.at = at;
    trace.act = Act::kill;
    const auto killed = harness::run_traced(dir, trace, in_place_options(dir));
    ASSERT_FALSE(killed.timed_out);
    EXPECT_EQ(killed.signal, SIGKILL);
    const auto shown = harness::run_door(dir, "n");
    EXPECT_EQ(visible(harness::after_last(shown.output, "said,")), visible(at <= write ? old_shown : new_shown));
    const auto next = harness::run_door(dir, in_place_options(dir, "yxy\rzz\r"));
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(next.exit_status, 0) << visible(next.output);
    EXPECT_EQ(visible(dir.read(message_file)), visible("abc\r\nxy\r\r\nzz"));
    EXPECT_EQ(dir.names(), door_files);
  }
}

// ---- Extended attributes and access lists --------------------------------------

// An access list as the system stores it (system.posix_acl_access): the
// owner, one named user, the group, the mask and the others.
std::string access_list(uid_t user, int user_rights, int mask) {
  struct Entry {
    std::uint16_t tag;
    std::uint16_t rights;
    std::uint32_t id;
  };
  constexpr std::uint32_t no_id = 0xFFFFFFFF;
  const Entry entries[] = {{0x01, 6, no_id},
                           {0x02, static_cast<std::uint16_t>(user_rights), user},
                           {0x04, 4, no_id},
                           {0x10, static_cast<std::uint16_t>(mask), no_id},
                           {0x20, 0, no_id}};
  const std::uint32_t version = 2;
  std::string value(reinterpret_cast<const char*>(&version), sizeof version);
  value.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return value;
}

std::map<std::string, std::string> attributes_of(const std::string& path) {
  std::map<std::string, std::string> found;
  char names[4096];
  const ssize_t listed = ::listxattr(path.c_str(), names, sizeof names);
  for (const char* name = names; listed > 0 && name < names + listed; name += std::strlen(name) + 1) {
    char value[4096];
    const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
    found[name] = size < 0 ? std::string("?") : std::string(value, static_cast<std::size_t>(size));
  }
  return found;
}

// A file shared with another node's user through its access list: that
// user's save keeps owner, group, mode, the list and every other extended
// attribute (a rewrite in place, since no new file could be given them);
// the owner's own save carries them all to the new file.
TEST(ExtendedAttributes, SurviveASaveByEitherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the door as another user";
  for (const bool by_other : {true, false}) {
    SCOPED_TRACE(by_other ? "saved by the listed user" : "saved by the owner");
    DoorDirectory dir;
    write_door(dir);
    const std::string file = dir.path_of(message_file);
    ASSERT_EQ(::chown(file.c_str(), other_owner, shared_group), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const std::string list = access_list(nobody, 6, 6);
    if (::setxattr(file.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0) {
      GTEST_SKIP() << "no access lists on this file system";
    }
    ASSERT_EQ(::setxattr(file.c_str(), "user.qovi.note", "kept", 4, 0), 0);
    const auto attributes = attributes_of(file);
    struct stat before = {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    harness::RunOptions options;
    options.keys = keys;
    options.run_as = by_other ? harness::RunAs{nobody, nobody, {}} : harness::RunAs{other_owner, shared_group, {}};
    const auto result = harness::run_door(dir, options);
    ASSERT_EQ(result.launch_error, "");
    EXPECT_EQ(result.exit_status, 0) << visible(result.output);
    EXPECT_EQ(visible(dir.read(message_file)), visible(new_message));
    struct stat after = {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(attributes_of(file), attributes);
    EXPECT_EQ(without_sweep_marker(dir.names()), door_files);
    EXPECT_EQ(after.st_ino == before.st_ino, by_other) << "not saved the expected way";
  }
}

// A directory whose default access list a new file would inherit: the new
// file gets exactly the old file's attributes, so a file without a list
// stays without one.
TEST(ExtendedAttributes, NewFileDropsAnInheritedAccessList) {
  DoorDirectory dir;
  write_door(dir);
  ASSERT_EQ(::chmod(dir.path_of(message_file).c_str(), 0644), 0);
  const std::string list = access_list(nobody, 6, 6);
  if (::setxattr(dir.path().c_str(), "system.posix_acl_default", list.data(), list.size(), 0) != 0) {
    GTEST_SKIP() << "no access lists on this file system";
  }
  const auto attributes = attributes_of(dir.path_of(message_file));
  const auto result = run_save(dir);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  EXPECT_EQ(visible(dir.read(message_file)), visible(new_message));
  EXPECT_EQ(attributes_of(dir.path_of(message_file)), attributes);
  EXPECT_EQ(mode_of(dir.path_of(message_file)), 0644);
}

// ---- Leftovers of killed saves -------------------------------------------------

// The file's modification time, or -1 when there is none.
time_t modified(const std::string& path) {
  struct stat status = {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mtime : -1;
}

// Dates a file (not through a link) the given seconds back.
void age(const std::string& path, time_t seconds) {
  const timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

constexpr time_t two_hours = 7200;

// A save removes named copies of killed saves once they are an hour old,
// whatever process id their name carries; younger ones, other names and
// anything but a regular file stay. The sweep marker it leaves is dated
// back to the youngest copy kept: the next sweep comes when that one is an
// hour old.
TEST(LeftoverCopies, OnlyThoseOlderThanAnHourAreRemoved) {
  DoorDirectory dir;
  write_door(dir);
  constexpr time_t hour_and_a_minute = 3660;
  const std::string live_pid = ".qovi-new-" + std::to_string(::getpid()) + "-0";
  for (const std::string name : {".qovi-new-1-0", ".qovi-new-99999-7", ".qovi-newer", ".qovi-new-young"})
    dir.write(name, "half");
  dir.write(live_pid, "half");
  ASSERT_EQ(::mkdir(dir.path_of(".qovi-new-dir").c_str(), 0755), 0);
  age(dir.path_of(".qovi-new-1-0"), two_hours);
  age(dir.path_of(".qovi-new-99999-7"), hour_and_a_minute);
  age(dir.path_of(live_pid), two_hours);
  age(dir.path_of(".qovi-newer"), two_hours);
  age(dir.path_of(".qovi-new-dir"), two_hours);
  age(dir.path_of(".qovi-new-young"), 3000);
  const auto result = run_save(dir);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  EXPECT_EQ(visible(dir.read(message_file)), visible(new_message));
  std::vector<std::string> expected = door_files;
  expected.insert(expected.end(), {".qovi-new-dir", ".qovi-new-young", ".qovi-newer", harness::sweep_marker});
  EXPECT_EQ(dir.names(), sorted(expected));
  EXPECT_EQ(modified(dir.path_of(harness::sweep_marker)), modified(dir.path_of(".qovi-new-young")));
}

struct SweepCase {
  const char* name;
  time_t marker_age;  // seconds back; ahead of the clock when negative
  bool has_marker;
  bool swept;
};

class SweepMarker : public testing::TestWithParam<SweepCase> {};

// A save lists the directory for old copies only when the sweep marker is
// missing, more than an hour old or dated ahead of the clock; a sweep dates
// it now. Within the hour an old copy waits for the next sweep.
TEST_P(SweepMarker, ListsTheDirectoryAtMostOnceAnHour) {
  const SweepCase& entry = GetParam();
  DoorDirectory dir;
  write_door(dir);
  const std::string copy = ".qovi-new-1-0";
  dir.write(copy, "half");
  age(dir.path_of(copy), two_hours);
  const std::string marker = dir.path_of(harness::sweep_marker);
  if (entry.has_marker) {
    dir.write(harness::sweep_marker, "");
    age(marker, entry.marker_age);
  }
  const time_t marked = modified(marker);
  const auto result = run_save(dir);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  EXPECT_EQ(visible(dir.read(message_file)), visible(new_message));
  EXPECT_EQ(dir.exists(copy), !entry.swept);
  if (entry.swept) {
    EXPECT_LE(std::abs(::time(nullptr) - modified(marker)), 60) << "the sweep did not date the marker now";
  } else {
    EXPECT_EQ(modified(marker), marked);
  }
}

INSTANTIATE_TEST_SUITE_P(Ages, SweepMarker,
                         testing::Values(SweepCase{"NoMarker", 0, false, true},
                                         SweepCase{"TenMinutesOld", 600, true, false},
                                         SweepCase{"FiftyNineMinutesOld", 3540, true, false},
                                         SweepCase{"SixtyOneMinutesOld", 3660, true, true},
                                         SweepCase{"AheadOfTheClock", -3600, true, true}),
                         harness::NamedCase());

// A link at a copy's name, an hour old, pointing at a file of the
// directory: the sweep removes no copy but a regular file, so the link and
// the file it points at are left as they were.
TEST(LeftoverCopies, ALinkAtACopysNameIsLeftWithItsTarget) {
  DoorDirectory dir;
  write_door(dir);
  ASSERT_EQ(::symlink("QOVIMAIN.ANS", dir.path_of(".qovi-new-3").c_str()), 0);
  age(dir.path_of(".qovi-new-3"), two_hours);
  age(dir.path_of("QOVIMAIN.ANS"), two_hours);
  const std::string main_screen = dir.read("QOVIMAIN.ANS");
  const auto result = run_save(dir);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  EXPECT_EQ(visible(dir.read("QOVIMAIN.ANS")), visible(main_screen));
  char target[64] = {};
  EXPECT_EQ(::readlink(dir.path_of(".qovi-new-3").c_str(), target, sizeof target - 1), 12);
  EXPECT_STREQ(target, "QOVIMAIN.ANS");
  EXPECT_TRUE(dir.exists(harness::sweep_marker));
}

// What stands at the sweep marker's name, or at both of its names.
struct MarkerCase {
  const char* name;
  void (*plant)(const DoorDirectory& dir, const std::string& second_name);
  bool needs_root;
  bool first_replaced;  // the first name now holds the door's own marker
  bool second_used;     // the door's user's own name holds it
};

void plant_link(const DoorDirectory& dir, const std::string& /*second_name*/) {
  dir.write("elsewhere", "a file of the sysop's");
  age(dir.path_of("elsewhere"), two_hours);
  ::symlink("elsewhere", dir.path_of(harness::sweep_marker).c_str());
}
void plant_fifo(const DoorDirectory& dir, const std::string& /*second_name*/) {
  ::mkfifo(dir.path_of(harness::sweep_marker).c_str(), 0644);
}
void plant_directory(const DoorDirectory& dir, const std::string& /*second_name*/) {
  ::mkdir(dir.path_of(harness::sweep_marker).c_str(), 0755);
}
void plant_strangers_file(const DoorDirectory& dir, const std::string& /*second_name*/) {
  dir.write(harness::sweep_marker, "");
  age(dir.path_of(harness::sweep_marker), two_hours);
  ::chown(dir.path_of(harness::sweep_marker).c_str(), nobody, nobody);
}
void plant_two_directories(const DoorDirectory& dir, const std::string& second_name) {
  plant_directory(dir, second_name);
  ::mkdir(dir.path_of(second_name).c_str(), 0755);
}

class MarkerNotTheDoors : public testing::TestWithParam<MarkerCase> {};

// A link or a FIFO at the marker's name gives way to the door's own marker;
// a directory or another user's file stays as it was, and the door's user
// dates a marker of its own name instead. Either way the second save within
// the hour lists no directory: a copy an hour old that comes between the
// two saves is still there after the second. Only where neither name can
// be used does every save sweep, each saying so on the host's log.
TEST_P(MarkerNotTheDoors, IsReplacedOrStepsAsideForTheDoorsOwn) {
  const MarkerCase& entry = GetParam();
  if (entry.needs_root && ::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  DoorDirectory dir;
  write_door(dir);
  const std::string second_name = harness::sweep_marker + "." + std::to_string(::geteuid());
  entry.plant(dir, second_name);
  struct stat planted = {};
  ASSERT_EQ(::lstat(dir.path_of(harness::sweep_marker).c_str(), &planted), 0);
  const bool sweeps_every_time = !entry.first_replaced && !entry.second_used;
  const std::string notice =
      "qovi: QOVI.\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91: no .qovi-swept of the door's own can "
      "be kept beside it, so every save lists its folder\n";
  harness::RunOptions options;
  options.keys = keys;
  options.capture_error = true;
  for (int save = 0; save < 2; ++save) {
    SCOPED_TRACE(save == 0 ? "the first save" : "the second save");
    const std::string copy = ".qovi-new-1-" + std::to_string(save);
    dir.write(copy, "half");
    age(dir.path_of(copy), two_hours);
    const auto result = harness::run_door(dir, options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << visible(result.output);
    EXPECT_EQ(visible(dir.read(message_file)), visible(new_message));
    EXPECT_EQ(visible(result.error_output), visible(sweeps_every_time ? notice : ""));
    EXPECT_EQ(dir.exists(copy), save == 1 && !sweeps_every_time);
  }
  struct stat first = {};
  ASSERT_EQ(::lstat(dir.path_of(harness::sweep_marker).c_str(), &first), 0);
  if (entry.first_replaced) {
    EXPECT_TRUE(S_ISREG(first.st_mode));
    EXPECT_EQ(first.st_uid, ::geteuid());
    EXPECT_EQ(first.st_size, 0);
  } else {
    EXPECT_EQ(first.st_ino, planted.st_ino);
    EXPECT_EQ(first.st_mode, planted.st_mode);
    EXPECT_EQ(first.st_mtime, planted.st_mtime);
  }
  EXPECT_EQ(dir.exists(second_name), entry.second_used || sweeps_every_time);
  if (dir.exists("elsewhere")) {
    EXPECT_EQ(dir.read("elsewhere"), "a file of the sysop's");
    EXPECT_GE(::time(nullptr) - modified(dir.path_of("elsewhere")), two_hours - 60) << "the link's target was dated";
  }
}

INSTANTIATE_TEST_SUITE_P(Markers, MarkerNotTheDoors,
                         testing::Values(MarkerCase{"ALink", plant_link, false, true, false},
                                         MarkerCase{"AFifo", plant_fifo, false, true, false},
                                         MarkerCase{"ADirectory", plant_directory, false, false, true},
                                         MarkerCase{"AnotherUsersFile", plant_strangers_file, true, false, true},
                                         MarkerCase{"NeitherName", plant_two_directories, false, false, false}),
                         harness::NamedCase());

// ---- Several doors at once -----------------------------------------------------

// The message as the door reads it, under the door's own shared lock: up to
// the first Ctrl-Z. A rewrite holds its lock for a moment; one held for
// seconds is a fault, reported, never waited for without end.
std::string read_as_door(const std::string& path) {
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return "(cannot open)";
  struct flock whole = {};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::fcntl(file, F_OFD_SETLK, &whole) != 0) {
    if ((errno != EAGAIN && errno != EACCES) || std::chrono::steady_clock::now() > deadline) {
      ::close(file);
      return "(cannot lock)";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string bytes;
  char chunk[512];
  for (ssize_t got; (got = ::read(file, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(got));
  ::close(file);
  return bytes.substr(0, bytes.find('\x1A'));
}

// A reader on another node, reading the message file again and again until
// it is stopped, as the door does (locked) or byte for byte as it stands:
// what it saw that was none of the messages comes back from stop().
class BusyReader {
 public:
  BusyReader(const std::string& path, const std::set<std::string>& messages, bool locked = true)
      : thread_([this, path, messages, locked] {
          while (reading_) {
            const std::string seen = locked ? read_as_door(path) : read_path(path);
            if (messages.count(seen) == 0) torn_.push_back(seen);
          }
        }) {}
  ~BusyReader() { stop(); }
  BusyReader(const BusyReader&) = delete;
  BusyReader& operator=(const BusyReader&) = delete;
  std::vector<std::string> stop() {
    reading_ = false;
    if (thread_.joinable()) thread_.join();
    return torn_;
  }

 private:
  std::atomic<bool> reading_{true};
  std::vector<std::string> torn_;
  std::thread thread_;
};

struct RaceCase {
  const char* name;
  int doors;
  int rounds;
  bool in_place;  // by the rewrite in place, else by the rename
  // The reader meanwhile reads as the door does, under its lock up to the
  // first Ctrl-Z; else the bytes as they stand, with no lock, which a
  // rename must never show torn either.
  bool reader_locks;
};

class SavesAtOnce : public testing::TestWithParam<RaceCase> {};

// Doors save at the same moment, round after round: each time the file
// holds exactly one of their messages, whole, every save succeeds, no copy
// is left over, and a reader meanwhile finds only the old message or a new
// one, whole. The messages differ in length, so a shorter one written in
// place over a longer one must cut it.
TEST_P(SavesAtOnce, LeaveExactlyOneWholeMessage) {
  const RaceCase& race = GetParam();
  for (int round = 0; round < race.rounds; ++round) {
    SCOPED_TRACE(round);
    DoorDirectory dir;
    write_door(dir);
    std::set<std::string> messages{old_message};
    std::vector<harness::RunOptions> options(static_cast<std::size_t>(race.doors));
    for (int door = 0; door < race.doors; ++door) {
      const auto longer = static_cast<std::size_t>(door % 2);
      const std::string first = "node " + std::to_string(door) + " round " + std::to_string(round) +
                                std::string(30 + 20 * longer, static_cast<char>('a' + door));
      const std::string second =
          "node " + std::to_string(door) + std::string(60 - 40 * longer, static_cast<char>('z' - door));
      auto& each = options[static_cast<std::size_t>(door)];
      if (race.in_place) each = in_place_options(dir);
      each.keys = joined({"y", first, "\r", second, "\r"});
      messages.insert(joined({"abc\r\n", first, "\r\r\n", second}));
    }
    BusyReader reader(dir.path_of(message_file), messages, race.reader_locks);
    std::vector<harness::RunResult> results(options.size());
    std::vector<std::thread> threads;
    threads.reserve(options.size());
    for (std::size_t door = 0; door < options.size(); ++door)
      threads.emplace_back([&, door] { results[door] = harness::run_door(dir, options[door]); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(reader.stop(), std::vector<std::string>{});
    ::chmod(dir.path().c_str(), 0700);
    for (const auto& result : results) {
      EXPECT_FALSE(result.timed_out);
      EXPECT_EQ(result.launch_error, "");
      EXPECT_EQ(result.exit_status, 0) << visible(result.output);
    }
    const std::string saved = dir.read(message_file);
    EXPECT_TRUE(messages.count(saved) == 1 && saved != old_message) << visible(saved);
    EXPECT_EQ(without_sweep_marker(dir.names()), door_files);
  }
}

INSTANTIATE_TEST_SUITE_P(Races, SavesAtOnce,
                         testing::Values(RaceCase{"EightByTheRename", 8, 4, false, false},
                                         RaceCase{"TwoByTheRename", 2, 15, false, true},
                                         RaceCase{"TwoInPlace", 2, 15, true, true}),
                         harness::NamedCase());

// ---- A save on one node while another's rename replaces the file ---------------

// Whether the process holds the file open for writing.
bool holds_for_writing(pid_t pid, const struct stat& file) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code gone;
  for (const auto& entry : std::filesystem::directory_iterator(fds, gone)) {
    struct stat status = {};
    if (::stat(entry.path().c_str(), &status) != 0 || status.st_dev != file.st_dev || status.st_ino != file.st_ino) {
      continue;
    }
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
    for (std::string field; info >> field;) {
      unsigned flags = 0;
      if (field == "flags:" && info >> std::oct >> flags && (flags & O_ACCMODE) != O_RDONLY) return true;
    }
  }
  return false;
}

// One door saving in a thread of its own, with its process id as soon as
// it is started.
class SavingDoor {
 public:
  SavingDoor(const DoorDirectory& dir, harness::RunOptions options) {
    options.on_start = [this](pid_t pid) { pid_ = pid; };
    thread_ = std::thread([this, &dir, options] {
      result_ = harness::run_door(dir, options);
      done_ = true;
    });
  }
  ~SavingDoor() {
    if (thread_.joinable()) thread_.join();
  }
  SavingDoor(const SavingDoor&) = delete;
  SavingDoor& operator=(const SavingDoor&) = delete;

  // Waits (at most ten seconds) until the door has ended or holds the file
  // open for writing: the door has begun its save on that file.
  bool wait_until_saving(const struct stat& file) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done_ || (pid_ > 0 && holds_for_writing(pid_, file))) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
  const harness::RunResult& result() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<pid_t> pid_{0};
  std::atomic<bool> done_{false};
  harness::RunResult result_;
  std::thread thread_;
};

// The events of the message file's inode and of renames into the door
// directory, in the order they came: a write into the old file after a
// rename took its name away is a save written into a file nobody reads.
class RenameWatch {
 public:
  RenameWatch(const DoorDirectory& dir) : watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    old_file_ = ::inotify_add_watch(watch_, dir.path_of(message_file).c_str(), IN_MODIFY);
    directory_ = ::inotify_add_watch(watch_, dir.path().c_str(), IN_MOVED_TO);
  }
  ~RenameWatch() { ::close(watch_); }
  RenameWatch(const RenameWatch&) = delete;
  RenameWatch& operator=(const RenameWatch&) = delete;
  bool watching() const { return old_file_ >= 0 && directory_ >= 0; }

  // Counts the writes into the old file after the message file's name was
  // renamed onto another.
  int writes_after_rename() const {
    alignas(inotify_event) char events[65536];
    bool renamed = false;
    int late = 0;
    for (ssize_t got; (got = ::read(watch_, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof *event + event->len);
        if (event->wd == directory_ && event->len > 0 && message_file == event->name) renamed = true;
        if (event->wd == old_file_ && (event->mask & IN_MODIFY) != 0 && renamed) ++late;
      }
    }
    return late;
  }

 private:
  int watch_;
  int old_file_ = -1;
  int directory_ = -1;
};

// Node B saves in place (its user may not write the door directory) while
// a reader on another node holds a shared lock; meanwhile node A saves by
// the rename; then the reader lets go. Rounds with either node first, a
// reader reading throughout. Every save that says it is done (status 0)
// is what the file holds or came before a later save: none is written into
// the old file once A's rename has taken its name. A save that cannot have
// the lock within its second keeps the message and says so (255).
TEST(SaveDuringARename, IsNeverWrittenIntoAFileNoLongerNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the door as another user";
  constexpr int rounds = 6;
  int contended = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const bool in_place_first = round % 2 == 0;
    DoorDirectory dir;
    write_door(dir);
    const RenameWatch watch(dir);
    ASSERT_TRUE(watch.watching());
    harness::RunOptions in_place = in_place_options(dir, "yin place\rnode B\r");
    harness::RunOptions renamed;
    renamed.keys = "yrenamed\rnode A\r";
    const std::string by_in_place = "abc\r\nin place\r\r\nnode B";
    const std::string by_rename = "abc\r\nrenamed\r\r\nnode A";
    const std::set<std::string> messages{old_message, by_in_place, by_rename};

    BusyReader reader(dir.path_of(message_file), messages);
    struct stat old_file = {};
    ASSERT_EQ(::stat(dir.path_of(message_file).c_str(), &old_file), 0);
    const int held = ::open(dir.path_of(message_file).c_str(), O_RDONLY | O_CLOEXEC);
    struct flock whole = {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &whole), 0);
    SavingDoor first(dir, in_place_first ? in_place : renamed);
    EXPECT_TRUE(first.wait_until_saving(old_file));
    SavingDoor second(dir, in_place_first ? renamed : in_place);
    EXPECT_TRUE(second.wait_until_saving(old_file));
    ::close(held);
    const harness::RunResult& first_result = first.result();
    const harness::RunResult& second_result = second.result();
    EXPECT_EQ(reader.stop(), std::vector<std::string>{});
    ::chmod(dir.path().c_str(), 0700);

    const auto& in_place_result = in_place_first ? first_result : second_result;
    const auto& renamed_result = in_place_first ? second_result : first_result;
    const std::string saved = dir.read(message_file);
    for (const auto* result : {&in_place_result, &renamed_result}) {
      EXPECT_FALSE(result->timed_out);
      EXPECT_EQ(result->launch_error, "");
      EXPECT_TRUE(result->exit_status == 0 || result->exit_status == 255) << result->exit_status;
    }
    EXPECT_EQ(watch.writes_after_rename(), 0) << "a save went into the file the rename replaced";
    EXPECT_EQ(messages.count(saved), 1U) << visible(saved);
    // A save that failed left no trace; one of two that succeeded is in
    // the file.
    if (in_place_result.exit_status != 0) {
      EXPECT_NE(saved, by_in_place);
    }
    if (renamed_result.exit_status != 0) {
      EXPECT_NE(saved, by_rename);
    }
    if (in_place_result.exit_status == 0 && renamed_result.exit_status == 0) {
      ++contended;
      EXPECT_NE(saved, old_message);
    }
    EXPECT_EQ(without_sweep_marker(dir.names()), door_files);
  }
  EXPECT_GT(contended, 0) << "no round had both saves succeed";
}

}  // namespace
