// Installing and upgrading a door directory as a sysop does: this build's
// `cmake --install` into it with every kind of prefix, and the zip archive
// made of this build unpacked into it and unpacked again over it. Neither
// may lose the stored message or put a second message file beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness/door_process.h"

namespace {

using harness::DoorDirectory;
using harness::visible;

const std::string& raw_name = harness::message_file_name;
const std::string& utf8_name = harness::message_file_utf8_name;
const std::string stored_message = "Sysop Joe\r\nupgrade me\r\r\nand keep me";

struct Ran {
  std::string output;  // standard output and standard error
  int status = -1;
  bool timed_out = false;
};

// Runs a program (looked up in PATH) in a directory, with a time limit.
Ran run_program(const std::vector<std::string>& words, const std::string& directory,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::vector<std::string> copies = words;
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (std::string& word : copies) argv.push_back(word.data());
  argv.push_back(nullptr);
  Ran ran;
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return ran;
  const pid_t child = ::fork();
  if (child < 0) return ran;
  if (child == 0) {
    ::dup2(output[1], 1);
    ::dup2(output[1], 2);
    const int nothing = ::open("/dev/null", O_RDONLY);
    if (nothing < 0 || ::dup2(nothing, 0) < 0 || ::chdir(directory.c_str()) != 0) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(output[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (bool open = true; open;) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ran.timed_out = true;
      break;
    }
    pollfd ready{output[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(output[0], chunk, sizeof chunk);
    if (got > 0) ran.output.append(chunk, static_cast<std::size_t>(got));
    open = got > 0 || (got < 0 && errno == EINTR);
  }
  ::close(output[0]);
  int status = 0;
  // The output closes as the program ends; a program that closed it early
  // has the rest of the time limit to end.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ran.timed_out = true;
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ran.timed_out && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  return ran;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// What a run shows of the stored message: the door answered n.
std::string shown_by_a_run(const DoorDirectory& dir, const std::string& door = {}) {
  harness::RunOptions options;
  options.keys = "n";
  options.door = door;
  const auto result = harness::run_door(dir, options);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  return result.output;
}

// cmake --install of this build, run from `from` with `prefix`.
enum class Prefix { absolute, relative_from_parent, dot_from_inside };

struct InstallCase {
  const char* name;
  Prefix prefix;
};

void PrintTo(const InstallCase& entry, std::ostream* out) { *out << entry.name; }

Ran install_into(const DoorDirectory& dir, Prefix prefix) {
  const std::filesystem::path path = dir.path();
  switch (prefix) {
    case Prefix::absolute:
      return run_program({QOVI_CMAKE, "--install", QOVI_BUILD_DIR, "--prefix", path}, "/");
    case Prefix::relative_from_parent:
      return run_program({QOVI_CMAKE, "--install", QOVI_BUILD_DIR, "--prefix", path.filename()}, path.parent_path());
    case Prefix::dot_from_inside:
      return run_program({QOVI_CMAKE, "--install", QOVI_BUILD_DIR, "--prefix", "."}, path);
  }
  return {};
}

class Install : public testing::TestWithParam<InstallCase> {};

// A stored message under either spelling, in any case of the letters, is
// kept as it is, under its own name, and the door goes on showing it.
TEST_P(Install, KeepsAStoredMessageUnderEverySpelling) {
  const std::string lower_raw = "qovi.\xB0\xB0\xB0";
  const std::string lower_utf8 = "qovi.\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91";
  for (const std::string& name : {raw_name, utf8_name, lower_raw, lower_utf8}) {
    SCOPED_TRACE(visible(name));
    DoorDirectory dir;
    dir.write(name, stored_message);
    const Ran installed = install_into(dir, GetParam().prefix);
    ASSERT_EQ(installed.status, 0) << installed.output;
    EXPECT_NE(installed.output.find("Keeping the stored message"), std::string::npos) << installed.output;
    EXPECT_EQ(dir.names(), sorted({name, "QOVIMAIN.ANS", "QOVITIT.ANS", "qovi"}));
    EXPECT_EQ(visible(dir.read(name)), visible(stored_message));
    dir.write("XTRN.DAT", "Next Caller\r\n");
    EXPECT_NE(shown_by_a_run(dir, dir.path_of("qovi")).find("and keep me"), std::string::npos);
  }
}

// Without a message file the install makes an empty one, under the raw
// name, and installing again keeps what was saved into it meanwhile.
TEST_P(Install, MakesAnEmptyMessageFileOnceWhenThereIsNone) {
  DoorDirectory dir;
  const Ran first = install_into(dir, GetParam().prefix);
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(dir.names(), sorted({raw_name, "QOVIMAIN.ANS", "QOVITIT.ANS", "qovi"}));
  EXPECT_EQ(visible(dir.read(raw_name)), "");
  dir.write(raw_name, stored_message);
  const Ran again = install_into(dir, GetParam().prefix);
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(dir.names(), sorted({raw_name, "QOVIMAIN.ANS", "QOVITIT.ANS", "qovi"}));
  EXPECT_EQ(visible(dir.read(raw_name)), visible(stored_message));
}

INSTANTIATE_TEST_SUITE_P(Prefixes, Install,
                         testing::Values(InstallCase{"Absolute", Prefix::absolute},
                                         InstallCase{"RelativeFromTheParent", Prefix::relative_from_parent},
                                         InstallCase{"DotFromInside", Prefix::dot_from_inside}),
                         [](const testing::TestParamInfo<InstallCase>& info) { return std::string(info.param.name); });

Ran unzip_into(const DoorDirectory& dir) { return run_program({"unzip", "-o", "-q", QOVI_ARCHIVE}, dir.path()); }

// The archive holds the door, the screens and the description, flat at its
// root, and no message file that an unpacking could put over a stored one.
TEST(Archive, HoldsTheDoorTheScreensAndTheDescriptionAlone) {
  DoorDirectory dir;
  const Ran unpacked = unzip_into(dir);
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  EXPECT_EQ(dir.names(), sorted({"FILE_ID.DIZ", "QOVIMAIN.ANS", "QOVITIT.ANS", "qovi"}));
  struct stat door = {};
  ASSERT_EQ(::stat(dir.path_of("qovi").c_str(), &door), 0);
  EXPECT_NE(door.st_mode & S_IXUSR, 0U) << "the door is not executable";
}

// First unpacking, `./qovi init`, a caller's save; then a new version
// unpacked over the directory: the saved message is still there, the only
// message file, and the next caller sees it.
TEST(Archive, UnpackedAgainOverTheDoorDirectoryKeepsTheStoredMessage) {
  DoorDirectory dir;
  const Ran unpacked = unzip_into(dir);
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  const Ran made = run_program({dir.path_of("qovi"), "init"}, dir.path());
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_EQ(visible(dir.read(raw_name)), "");
  dir.write("XTRN.DAT", "Sysop Joe\r\n");
  harness::RunOptions save;
  save.keys = "yupgrade me\rand keep me\r";
  save.door = dir.path_of("qovi");
  const auto saved = harness::run_door(dir, save);
  ASSERT_EQ(saved.exit_status, 0) << visible(saved.output);
  ASSERT_EQ(visible(dir.read(raw_name)), visible(stored_message));

  const Ran upgraded = unzip_into(dir);
  ASSERT_EQ(upgraded.status, 0) << upgraded.output;
  EXPECT_EQ(dir.names(), sorted({"FILE_ID.DIZ", raw_name, "QOVIMAIN.ANS", "QOVITIT.ANS", "XTRN.DAT", "qovi"}));
  EXPECT_EQ(visible(dir.read(raw_name)), visible(stored_message));
  EXPECT_NE(shown_by_a_run(dir, dir.path_of("qovi")).find("and keep me"), std::string::npos);
}

}  // namespace
