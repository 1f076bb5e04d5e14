// Symbolic links on the way to every file the door reads or writes (the
// message file, the screens, the drop file, the save log): in a sticky
// directory that others may write, a link is followed only when it belongs
// to the door's user or to the directory's owner, wherever it stands in the
// path, as the kernel's protected_symlinks would have it.
//
// The door applies that rule itself, whatever the host's setting: these
// tests turn the kernel's own rule off while they run (when it is on), so
// that nothing but the door stands between a stranger's link and a private
// file. They need root, to own links as other users and to change the
// setting; they hold a CTest lock, so no two of them change it at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "harness/case_name.h"
#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"
#include "harness/paths.h"
#include "harness/tracer.h"

namespace {

using harness::DoorDirectory;
using harness::PrintTo;
using harness::read_path;
using harness::visible;

const std::string& message_file = harness::message_file_name;
constexpr uid_t nobody = 65534;
constexpr uid_t stranger = 65533;
const char rule_setting[] = "/proc/sys/fs/protected_symlinks";

std::string setting_now() {
  std::ifstream in(rule_setting);
  std::string value;
  std::getline(in, value);
  return value;
}

bool set_setting(const std::string& value) {
  const int file = ::open(rule_setting, O_WRONLY | O_CLOEXEC);
  if (file < 0) return false;
  const bool written = ::write(file, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  return ::close(file) == 0 && written;
}

// The kernel's rule off for as long as this lives, when it was on. It is
// put back on every way out: by the destructor, and, should this process
// die any other way (killed at a time limit, say), by a guardian process
// that waits for the end of a pipe only this process holds. The guardian
// is a grandchild, outside this process's tree, so that a kill of the
// whole tree does not take it along; it ends itself once it has put the
// setting back, and says so.
class KernelRuleOff {
 public:
  KernelRuleOff() {
    const std::string before = setting_now();
    if (before == "0") {
      off_ = true;
      return;
    }
    if (before.empty() || ::geteuid() != 0) return;
    int to_guardian[2];
    int from_guardian[2];
    if (::pipe2(to_guardian, O_CLOEXEC) != 0) return;
    if (::pipe2(from_guardian, O_CLOEXEC) != 0) {
      ::close(to_guardian[0]);
      ::close(to_guardian[1]);
      return;
    }
    harness::Child middle([&] {
      if (::fork() == 0) guard(to_guardian[0], from_guardian[1], before);
      ::_exit(0);
    });
    ::close(to_guardian[0]);
    ::close(from_guardian[1]);
    const bool started = middle.pid() > 0 && !middle.wait().timed_out;
    alive_ = to_guardian[1];
    done_ = from_guardian[0];
    off_ = started && set_setting("0");
  }
  ~KernelRuleOff() {
    if (alive_ < 0) return;
    ::close(alive_);
    // The guardian's word that the setting is back, waited for a while.
    pollfd word{done_, POLLIN, 0};
    char back = 0;
    if (::poll(&word, 1, 5000) == 1) (void)!::read(done_, &back, 1);
    ::close(done_);
    EXPECT_EQ(back, 'r') << "the kernel's link rule was not put back";
  }
  KernelRuleOff(const KernelRuleOff&) = delete;
  KernelRuleOff& operator=(const KernelRuleOff&) = delete;
  bool off() const { return off_; }

 private:
  [[noreturn]] static void guard(int alive, int done, const std::string& value) {
    ::setsid();
    ::dup2(alive, 0);
    ::dup2(done, 1);
    for (int fd = 2; fd < 1024; ++fd) ::close(fd);
    char ignored = 0;
    while (::read(0, &ignored, 1) != 0 && errno == EINTR) {
    }
    const char back = set_setting(value) ? 'r' : 'f';
    (void)!::write(1, &back, 1);
    ::_exit(0);
  }

  bool off_ = false;
  int alive_ = -1;
  int done_ = -1;
};

// The place of the stranger's link: the file itself in a shared door
// directory, or a directory link on the way in a shared directory
// elsewhere.
enum class Place { file_itself, directory_on_the_way };

// A door directory whose file named file leads, through a link of owner
// at place, to the file of that name in a private directory (root's, 0700),
// whose contents are the private bytes.
struct LinkedDoor {
  DoorDirectory dir;
  DoorDirectory elsewhere;
  std::string private_path;

  LinkedDoor(const std::string& file, Place place, uid_t owner, const std::string& private_bytes) {
    dir.write_door_files();
    EXPECT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(elsewhere.path_of("private").c_str(), 0700), 0);
    private_path = elsewhere.path_of("private/" + file);
    elsewhere.write("private/" + file, private_bytes, 0600);
    dir.remove(file);
    if (place == Place::file_itself) {
      share(dir.path());
      EXPECT_EQ(::symlink(private_path.c_str(), dir.path_of(file).c_str()), 0);
      EXPECT_EQ(::lchown(dir.path_of(file).c_str(), owner, owner), 0);
    } else {
      EXPECT_EQ(::mkdir(elsewhere.path_of("shared").c_str(), 0755), 0);
      share(elsewhere.path_of("shared"));
      const std::string sub = elsewhere.path_of("shared/sub");
      EXPECT_EQ(::symlink(elsewhere.path_of("private").c_str(), sub.c_str()), 0);
      EXPECT_EQ(::lchown(sub.c_str(), owner, owner), 0);
      EXPECT_EQ(::symlink((sub + "/" + file).c_str(), dir.path_of(file).c_str()), 0);
    }
  }
  ~LinkedDoor() { ::chmod(dir.path().c_str(), 0700); }
  LinkedDoor(const LinkedDoor&) = delete;
  LinkedDoor& operator=(const LinkedDoor&) = delete;

  // Sticky, writable by all, owned by nobody.
  static void share(const std::string& directory) {
    EXPECT_EQ(::chown(directory.c_str(), nobody, nobody), 0);
    EXPECT_EQ(::chmod(directory.c_str(), 01777), 0);
  }
};

bool can_run() { return ::geteuid() == 0; }

struct ReadCase {
  const char* name;
  std::string file;
  std::string private_bytes;
  std::string refused;  // what the caller gets instead
  bool waits_for_a_byte;
  // Followed: the keys that show the file's bytes, and those shown.
  std::string keys;
  std::string shown;
};

const ReadCase read_cases[] = {
    {"MessageFile", message_file, "Secret\r\nprivate line\r\r\nmore", harness::data_file_error, false, "n",
     "private line"},
    {"TitleScreen", "QOVITIT.ANS", "PRIVATE SCREEN\r\n", "ERROR: Unable to open - QOVITIT.ANS", true, "n",
     "PRIVATE SCREEN"},
    {"MainScreen", "QOVIMAIN.ANS", "PRIVATE SCREEN\r\n", "TITLE\r\nERROR: Unable to open - QOVIMAIN.ANS", true, "n",
     "PRIVATE SCREEN"},
    // The caller's name shows in the header of the entry.
    {"DropFile", "XTRN.DAT", "Secret Name\r\n", harness::data_file_error, false, "yab\rcd\r", "Secret Name"},
};

class LinkToReadFile : public testing::TestWithParam<ReadCase> {};

// A stranger's link is refused as a missing file is, and not one private
// byte reaches the caller; the same link of the directory's owner is
// followed.
TEST_P(LinkToReadFile, IsFollowedOnlyWhenItsOwnerMayBeTrusted) {
  if (!can_run()) GTEST_SKIP() << "needs root";
  const KernelRuleOff kernel_rule_off;
  if (!kernel_rule_off.off()) GTEST_SKIP() << "cannot turn the kernel's link rule off here";
  const ReadCase& entry = GetParam();
  for (const Place place : {Place::file_itself, Place::directory_on_the_way}) {
    for (const uid_t owner : {stranger, nobody}) {
      SCOPED_TRACE(std::string(place == Place::file_itself ? "the file" : "a directory on the way") +
                   (owner == stranger ? ", a stranger's link" : ", the directory owner's link"));
      const LinkedDoor door(entry.file, place, owner, entry.private_bytes);
      const bool refused = owner == stranger;
      // A refused data file ends the run before any key is read: none is
      // typed, which the terminal would echo once the door has put it back.
      harness::RunOptions options;
      options.keys = refused ? "" : entry.keys;
      if (refused && entry.waits_for_a_byte) {
        options.keys = "x";
        options.type_after = entry.refused;
      }
      const auto result = harness::run_door(door.dir, options);
      ASSERT_FALSE(result.timed_out);
      if (refused) {
        EXPECT_EQ(visible(result.output), visible(entry.refused));
        EXPECT_EQ(result.exit_status, 1);
      } else {
        EXPECT_EQ(result.exit_status, 0) << visible(result.output);
        EXPECT_NE(result.output.find(entry.shown), std::string::npos) << visible(result.output);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, LinkToReadFile, testing::ValuesIn(read_cases), harness::NamedCase());

// The door directory of -C through a stranger's link in a shared
// directory is one that cannot be entered: a usage error, status 2, with
// nothing sent to the caller. The same link of the directory's owner is
// followed, and the door runs there.
TEST(LinkToTheDoorDirectory, IsFollowedOnlyWhenItsOwnerMayBeTrusted) {
  if (!can_run()) GTEST_SKIP() << "needs root";
  const KernelRuleOff kernel_rule_off;
  if (!kernel_rule_off.off()) GTEST_SKIP() << "cannot turn the kernel's link rule off here";
  for (const uid_t owner : {stranger, nobody}) {
    SCOPED_TRACE(owner == stranger ? "a stranger's link" : "the directory owner's link");
    const LinkedDoor door("QOVITIT.ANS", Place::directory_on_the_way, owner, "PRIVATE SCREEN\r\n");
    door.elsewhere.write("private/XTRN.DAT", "Sysop Joe\r\n", 0600);
    door.elsewhere.write("private/" + message_file, "Secret\r\nprivate line\r\r\nmore", 0600);
    door.elsewhere.write("private/QOVIMAIN.ANS", "MAIN\r\n", 0600);
    const std::string door_directory = door.elsewhere.path_of("shared/sub");
    const bool refused = owner == stranger;
    harness::RunOptions options;
    options.arguments = {"-C", door_directory};
    options.capture_error = true;
    options.keys = refused ? "" : "n";
    const auto result = harness::run_door(door.dir, options);
    ASSERT_FALSE(result.timed_out);
    if (refused) {
      EXPECT_EQ(result.exit_status, 2);
      EXPECT_EQ(visible(result.output), "");
      EXPECT_EQ(result.error_output.rfind("qovi: cannot enter the door directory \"" + door_directory + "\"\n", 0), 0U)
          << result.error_output;
    } else {
      EXPECT_EQ(result.exit_status, 0) << visible(result.output);
      EXPECT_NE(result.output.find("PRIVATE SCREEN"), std::string::npos) << visible(result.output);
    }
  }
}

// init reads a screen that is there to tell a default nobody restyled from
// the sysop's own, but never through a link: a screen that is a link is the
// sysop's wherever it leads, a stranger's or the directory owner's, and
// the file behind it is never opened.
TEST(LinkToAScreen, IsNeverReadByInit) {
  if (!can_run()) GTEST_SKIP() << "needs root";
  const KernelRuleOff kernel_rule_off;
  if (!kernel_rule_off.off()) GTEST_SKIP() << "cannot turn the kernel's link rule off here";
  for (const uid_t owner : {stranger, nobody}) {
    SCOPED_TRACE(owner == stranger ? "a stranger's link" : "the directory owner's link");
    const LinkedDoor door("QOVITIT.ANS", Place::file_itself, owner, "PRIVATE SCREEN\r\n");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, door.private_path.c_str(), IN_OPEN), 0);
    harness::RunOptions options;
    options.channel = harness::ChannelKind::pipes;
    options.arguments = {"init"};
    options.capture_error = true;
    const auto result = harness::run_door(door.dir, options);
    alignas(inotify_event) char events[4096];
    const ssize_t seen = ::read(watch, events, sizeof events);
    ::close(watch);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.error_output;
    EXPECT_NE(result.output.find("The screen \"QOVITIT.ANS\" is a symbolic link; left as it was."), std::string::npos)
        << result.output;
    EXPECT_LE(seen, 0) << "the private file opened";
    EXPECT_EQ(visible(read_path(door.private_path)), visible("PRIVATE SCREEN\r\n"));
  }
}

// While the caller types, the message file becomes a link (of the door's
// user) through a stranger's directory link in a shared directory: the
// save refuses with "Error creating data file!", status 1, and the file at
// the far end keeps its bytes.
TEST(LinkOnTheWayToASave, OfAStrangerIsRefused) {
  if (!can_run()) GTEST_SKIP() << "needs root";
  const KernelRuleOff kernel_rule_off;
  if (!kernel_rule_off.off()) GTEST_SKIP() << "cannot turn the kernel's link rule off here";
  const std::string victim_bytes = "Victim\r\nits own\r\r\nbytes";
  LinkedDoor door("victim", Place::directory_on_the_way, stranger, victim_bytes);
  const std::string through = door.elsewhere.path_of("shared/sub/victim");
  harness::Trace trace;
  trace.keys_read = 1;  // the y: the message file has been read
  trace.at = 1;
  trace.act = harness::Act::change;
  trace.change = [&door, &through] {
    const std::string file = door.dir.path_of(message_file);
    return ::unlink(file.c_str()) == 0 && ::symlink(through.c_str(), file.c_str()) == 0;
  };
  harness::RunOptions options;
  options.keys = "yde\rfgh\r";
  const auto result = harness::run_traced(door.dir, trace, options);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(visible(harness::after_last(result.output, "fgh\r")), visible(harness::creating_error));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(visible(read_path(door.private_path)), visible(victim_bytes));
}

// A save log that is a stranger's link in a shared directory is a log that
// cannot be written: the save is as without it, and the file at the far
// end keeps its bytes.
TEST(LinkToTheSaveLog, OfAStrangerIsALogThatCannotBeWritten) {
  if (!can_run()) GTEST_SKIP() << "needs root";
  const KernelRuleOff kernel_rule_off;
  if (!kernel_rule_off.off()) GTEST_SKIP() << "cannot turn the kernel's link rule off here";
  LinkedDoor door("save.log", Place::directory_on_the_way, stranger, "private log\n");
  harness::RunOptions options;
  options.arguments = {"--log", door.elsewhere.path_of("shared/sub/save.log")};
  options.keys = "yde\rfgh\r";
  const auto result = harness::run_door(door.dir, options);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  EXPECT_EQ(visible(door.dir.read(message_file)), visible("Sysop Joe\r\nde\r\r\nfgh"));
  EXPECT_EQ(visible(read_path(door.private_path)), visible("private log\n"));
}

}  // namespace
