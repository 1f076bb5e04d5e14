// Installing and upgrading a door directory as a sysop does: this build's
// `cmake --install` into it with every kind of prefix, as root for the
// host's user, and the zip archive made of this build unpacked into it and
// unpacked again over it; then a later release (a second build of the
// project whose default screens differ) over both. None of it may lose the
// stored message or a screen the sysop restyled, or put a second message
// file beside the first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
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
#include "harness/pty_program.h"

namespace {

using harness::DoorDirectory;
using harness::PrintTo;
using harness::read_path;
using harness::sorted;
using harness::visible;

const std::string& raw_name = harness::message_file_name;
const std::string& utf8_name = harness::message_file_utf8_name;
const std::string stored_message = "Sysop Joe\r\nupgrade me\r\r\nand keep me";
const std::string source = QOVI_SOURCE_DIR;
const std::string title_screen = harness::shipped_screen("QOVITIT.ANS");
const std::string main_screen = harness::shipped_screen("QOVIMAIN.ANS");
constexpr uid_t nobody = 65534;

struct Ran {
  std::string output;  // standard output
  std::string errors;  // standard error
  int status = -1;
  bool timed_out = false;
};

struct Setting {
  std::vector<std::string> environment;  // NAME=value, added to the test's own
  std::optional<mode_t> umask;
  std::chrono::seconds limit{60};
};

// Runs a program (looked up in PATH) in a directory, with a time limit.
Ran run_program(const std::vector<std::string>& words, const std::string& directory, const Setting& setting = {}) {
  std::vector<std::string> copies = words;
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (std::string& word : copies) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = setting.environment;
  std::vector<char*> envp;
  envp.reserve(variables.size());
  for (std::string& variable : variables) envp.push_back(variable.data());
  for (char** at = environ; *at != nullptr; ++at) envp.push_back(*at);
  envp.push_back(nullptr);
  Ran ran;
  int output[2];
  int errors[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return ran;
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    ::close(output[0]);
    ::close(output[1]);
    return ran;
  }
  harness::Child child([&] {
    ::dup2(output[1], 1);
    ::dup2(errors[1], 2);
    const int nothing = ::open("/dev/null", O_RDONLY);
    if (nothing < 0 || ::dup2(nothing, 0) < 0 || ::chdir(directory.c_str()) != 0) ::_exit(126);
    if (setting.umask) ::umask(*setting.umask);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  });
  ::close(output[1]);
  ::close(errors[1]);
  const auto deadline = std::chrono::steady_clock::now() + setting.limit;
  pollfd ready[2] = {{output[0], POLLIN, 0}, {errors[0], POLLIN, 0}};
  std::string* into[2] = {&ran.output, &ran.errors};
  while (child.pid() > 0 && (ready[0].fd >= 0 || ready[1].fd >= 0)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ran.timed_out = true;
      break;
    }
    if (::poll(ready, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (ready[i].fd < 0 || ready[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(ready[i].fd, chunk, sizeof chunk);
      if (got > 0) into[i]->append(chunk, static_cast<std::size_t>(got));
      if (got == 0 || (got < 0 && errno != EINTR)) ready[i].fd = -1;
    }
  }
  ::close(output[0]);
  ::close(errors[0]);
  if (child.pid() <= 0) return ran;
  // The output closes as the program ends; a program that closed it early
  // has the rest of the time limit to end. One past it is killed.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const harness::Ended ended = child.wait(ran.timed_out ? std::chrono::milliseconds(0) : left);
  ran.timed_out = ran.timed_out || ended.timed_out;
  if (!ran.timed_out) ran.status = ended.exit_status;
  return ran;
}

std::string last_line(const std::string& output) {
  std::istringstream lines(output);
  std::string last;
  for (std::string line; std::getline(lines, line);) last = line;
  return last;
}

// Whether an executable carries no symbol table and no debugging sections.
bool is_stripped(const std::string& executable) {
  const Ran sections = run_program({"readelf", "-S", "-W", executable}, "/");
  EXPECT_EQ(sections.status, 0) << sections.errors;
  return sections.output.find(" .text ") != std::string::npos &&
         sections.output.find(" .symtab ") == std::string::npos &&
         sections.output.find(" .debug_") == std::string::npos;
}

struct Owned {
  uid_t uid;
  gid_t gid;
  int mode;
};

Owned owner_of(const std::string& path) {
  struct stat status = {};
  if (::stat(path.c_str(), &status) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1};
  return {status.st_uid, status.st_gid, static_cast<int>(status.st_mode & 07777)};
}

// What a run shows of the stored message: the door answered n.
std::string shown_by_a_run(const DoorDirectory& dir, const std::string& door) {
  harness::RunOptions options;
  options.keys = "n";
  options.door = door;
  const auto result = harness::run_door(dir, options);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  return result.output;
}

// A caller's save with the door of the door directory (dir, or the
// directory inside it): Sysop Joe leaves the stored message.
void save_a_message(const DoorDirectory& dir, const std::string& inside = {}, std::optional<harness::RunAs> as = {}) {
  const std::string door_directory = inside.empty() ? dir.path() : dir.path_of(inside);
  dir.write(inside.empty() ? "XTRN.DAT" : inside + "/XTRN.DAT", "Sysop Joe\r\n");
  harness::RunOptions save;
  save.keys = "yupgrade me\rand keep me\r";
  save.door = door_directory + "/qovi";
  save.start_directory = door_directory;
  save.run_as = std::move(as);
  const auto saved = harness::run_door(dir, save);
  ASSERT_EQ(saved.exit_status, 0) << visible(saved.output) << saved.launch_error;
  EXPECT_EQ(visible(read_path(door_directory + "/" + raw_name)), visible(stored_message));
}

// cmake --install of a build, run from `from` with `prefix`.
enum class Prefix { absolute, relative_from_parent, dot_from_inside };

struct InstallCase {
  const char* name;
  Prefix prefix;
};

Ran install_into(const std::string& path, Prefix prefix = Prefix::absolute, const std::string& build = QOVI_BUILD_DIR,
                 const Setting& setting = {}) {
  const std::filesystem::path door_directory = path;
  switch (prefix) {
    case Prefix::absolute:
      return run_program({QOVI_CMAKE, "--install", build, "--prefix", door_directory}, "/", setting);
    case Prefix::relative_from_parent:
      return run_program({QOVI_CMAKE, "--install", build, "--prefix", door_directory.filename()},
                         door_directory.parent_path(), setting);
    case Prefix::dot_from_inside:
      return run_program({QOVI_CMAKE, "--install", build, "--prefix", "."}, door_directory, setting);
  }
  return {};
}

const std::vector<std::string> installed = {"QOVIMAIN.ANS", "QOVITIT.ANS", "qovi",
                                            "qovi-magicka", "qovi-telnet", "qovi.1"};

std::vector<std::string> installed_and(const std::string& message_file) {
  std::vector<std::string> names = installed;
  names.push_back(message_file);
  return sorted(names);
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
    const Ran installed = install_into(dir.path(), GetParam().prefix);
    ASSERT_EQ(installed.status, 0) << installed.output << installed.errors;
    EXPECT_NE(installed.output.find("Keeping the stored message"), std::string::npos) << installed.output;
    EXPECT_EQ(dir.names(), installed_and(name));
    EXPECT_EQ(visible(dir.read(name)), visible(stored_message));
    dir.write("XTRN.DAT", "Next Caller\r\n");
    EXPECT_NE(shown_by_a_run(dir, dir.path_of("qovi")).find("and keep me"), std::string::npos);
  }
}

// Without a message file and screens the install makes them, the screens
// as the build's defaults, and installing again keeps what was saved and
// restyled meanwhile.
TEST_P(Install, MakesTheMessageFileAndTheScreensOnce) {
  DoorDirectory dir;
  const Ran first = install_into(dir.path(), GetParam().prefix);
  ASSERT_EQ(first.status, 0) << first.output << first.errors;
  EXPECT_EQ(dir.names(), installed_and(raw_name));
  EXPECT_EQ(visible(dir.read(raw_name)), "");
  EXPECT_EQ(dir.read("QOVITIT.ANS"), title_screen);
  EXPECT_EQ(dir.read("QOVIMAIN.ANS"), main_screen);
  dir.write(raw_name, stored_message);
  dir.write("QOVIMAIN.ANS", "\x1B[2JThe sysop's own main screen\r\n");
  const Ran again = install_into(dir.path(), GetParam().prefix);
  ASSERT_EQ(again.status, 0) << again.output << again.errors;
  EXPECT_EQ(dir.names(), installed_and(raw_name));
  EXPECT_EQ(visible(dir.read(raw_name)), visible(stored_message));
  EXPECT_EQ(dir.read("QOVITIT.ANS"), title_screen);
  EXPECT_EQ(dir.read("QOVIMAIN.ANS"), "\x1B[2JThe sysop's own main screen\r\n");
  EXPECT_NE(again.output.find("Keeping the sysop's screen: " + dir.path_of("QOVIMAIN.ANS")), std::string::npos)
      << again.output;
}

// The lines of what the install puts in place or keeps.
std::vector<std::string> installing_lines(const std::string& output) {
  std::vector<std::string> said;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("-- Installing: ") || line.starts_with("-- Keeping the stored message: "))
      said.push_back(line);
  }
  return said;
}

// Every path as a person writes it, whatever the prefix looked like (no
// "/./"), and the message file named as the door names it.
TEST_P(Install, SaysEachPathAsAPersonWritesIt) {
  DoorDirectory dir;
  const Ran first = install_into(dir.path(), GetParam().prefix);
  ASSERT_EQ(first.status, 0) << first.output << first.errors;
  const std::string shades = "QOVI.\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91";
  EXPECT_EQ(installing_lines(first.output),
            (std::vector<std::string>{
                "-- Installing: " + dir.path_of("qovi"), "-- Installing: " + dir.path_of("qovi.1"),
                "-- Installing: " + dir.path_of("qovi-telnet"), "-- Installing: " + dir.path_of("qovi-magicka"),
                "-- Installing: " + dir.path_of(shades) + " (the message file, empty)",
                "-- Installing: " + dir.path_of("QOVITIT.ANS") + " (the default screen)",
                "-- Installing: " + dir.path_of("QOVIMAIN.ANS") + " (the default screen)"}))
      << first.output;
  EXPECT_TRUE(is_stripped(dir.path_of("qovi")));
  const Ran again = install_into(dir.path(), GetParam().prefix);
  ASSERT_EQ(again.status, 0) << again.output << again.errors;
  EXPECT_EQ(installing_lines(again.output),
            (std::vector<std::string>{
                "-- Installing: " + dir.path_of("qovi"), "-- Installing: " + dir.path_of("qovi.1"),
                "-- Installing: " + dir.path_of("qovi-telnet"), "-- Installing: " + dir.path_of("qovi-magicka"),
                "-- Keeping the stored message: " + dir.path_of(shades)}))
      << again.output;
  EXPECT_EQ(again.output.find("/./"), std::string::npos) << again.output;
}

INSTANTIATE_TEST_SUITE_P(Prefixes, Install,
                         testing::Values(InstallCase{"Absolute", Prefix::absolute},
                                         InstallCase{"RelativeFromTheParent", Prefix::relative_from_parent},
                                         InstallCase{"DotFromInside", Prefix::dot_from_inside}),
                         harness::NamedCase());

class InstallMode : public testing::TestWithParam<harness::UmaskCase> {};

// The install makes its files in the modes init gives them.
TEST_P(InstallMode, IsInitsMode) {
  DoorDirectory dir;
  Setting setting;
  setting.umask = GetParam().umask;
  const Ran ran = install_into(dir.path(), Prefix::absolute, QOVI_BUILD_DIR, setting);
  ASSERT_EQ(ran.status, 0) << ran.output << ran.errors;
  EXPECT_EQ(owner_of(dir.path_of(raw_name)).mode, GetParam().message_mode);
  EXPECT_EQ(owner_of(dir.path_of("QOVITIT.ANS")).mode, GetParam().screen_mode);
  EXPECT_EQ(owner_of(dir.path_of("QOVIMAIN.ANS")).mode, GetParam().screen_mode);
}

INSTANTIATE_TEST_SUITE_P(Umasks, InstallMode, testing::ValuesIn(harness::umask_cases), harness::NamedCase());

struct PatternCase {
  const char* name;
  const char* directory;  // below the door directory's parent
};

void PrintTo(const PatternCase& entry, std::ostream* out) { *out << entry.directory; }

class InstallBelowPatternCharacters : public testing::TestWithParam<PatternCase> {};

// A door directory below a directory whose name holds what a file pattern
// takes for its own ([...], * and ?) is the same directory to the
// install as any other: installed again, it keeps the restyled screen, and
// the stored message with its mode.
TEST_P(InstallBelowPatternCharacters, KeepsTheSysopsFiles) {
  DoorDirectory parent;
  const std::string inside = std::string(GetParam().directory) + "/qovi";
  const std::string door_directory = parent.path_of(inside);
  const Ran first = install_into(door_directory);
  ASSERT_EQ(first.status, 0) << first.output << first.errors;
  const std::string message = door_directory + "/" + raw_name;
  const std::string title = door_directory + "/QOVITIT.ANS";
  parent.write(inside + "/QOVITIT.ANS", "\x1B[2JThe sysop's own title\r\n");
  parent.write(inside + "/" + raw_name, stored_message, 0600);
  const Ran again = install_into(door_directory);
  ASSERT_EQ(again.status, 0) << again.output << again.errors;
  EXPECT_NE(again.output.find("Keeping the stored message"), std::string::npos) << again.output;
  EXPECT_EQ(harness::names_in(door_directory), installed_and(raw_name));
  EXPECT_EQ(visible(read_path(message)), visible(stored_message));
  EXPECT_EQ(owner_of(message).mode, 0600);
  EXPECT_EQ(visible(read_path(title)), visible("\x1B[2JThe sysop's own title\r\n"));
  EXPECT_EQ(read_path(door_directory + "/QOVIMAIN.ANS"), main_screen);
}

INSTANTIATE_TEST_SUITE_P(Paths, InstallBelowPatternCharacters,
                         testing::Values(PatternCase{"Brackets", "bbs[1]"},
                                         PatternCase{"BracketsStarAndMark", "a[b]*?"},
                                         PatternCase{"NegatedBrackets", "[!x]?*"}),
                         harness::NamedCase());

// A screen that is not a regular file (a FIFO a program feeds, a link to a
// device) is the sysop's: the install leaves it as it is and never reads
// it, which would wait for a writer, or for ever; a link is not followed.
TEST(Install, LeavesAScreenThatIsNotARegularFileUnread) {
  DoorDirectory dir;
  ASSERT_EQ(::mkfifo(dir.path_of("QOVITIT.ANS").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.path_of("QOVIMAIN.ANS").c_str()), 0);
  Setting setting;
  setting.limit = std::chrono::seconds(20);
  const Ran ran = install_into(dir.path(), Prefix::absolute, QOVI_BUILD_DIR, setting);
  ASSERT_FALSE(ran.timed_out) << ran.output;
  ASSERT_EQ(ran.status, 0) << ran.output << ran.errors;
  EXPECT_NE(ran.output.find("Keeping the sysop's screen: " + dir.path_of("QOVITIT.ANS")), std::string::npos)
      << ran.output;
  EXPECT_NE(ran.output.find("Keeping the sysop's screen: " + dir.path_of("QOVIMAIN.ANS") +
                            " (a symbolic link, not followed)"),
            std::string::npos)
      << ran.output;
  struct stat fifo = {};
  ASSERT_EQ(::lstat(dir.path_of("QOVITIT.ANS").c_str(), &fifo), 0);
  EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
  EXPECT_EQ(harness::link_text(dir.path_of("QOVIMAIN.ANS")), "/dev/zero");
  EXPECT_EQ(dir.names(), installed_and(raw_name));
}

// A message file that is a link, to nothing at all, is the sysop's: the
// install keeps it as it is and makes none beside it.
TEST(Install, KeepsAMessageFileThatIsALinkToNothing) {
  DoorDirectory dir;
  ASSERT_EQ(::symlink("gone", dir.path_of(raw_name).c_str()), 0);
  const Ran ran = install_into(dir.path());
  ASSERT_EQ(ran.status, 0) << ran.output << ran.errors;
  EXPECT_NE(ran.output.find("Keeping the stored message"), std::string::npos) << ran.output;
  EXPECT_EQ(harness::link_text(dir.path_of(raw_name)), "gone");
  EXPECT_EQ(dir.names(), installed_and(raw_name));
}

// The door goes in stripped, whatever the build, beside its manual page
// and the wrappers that the documents say stand beside it.
TEST(Install, PutsTheDoorInStrippedBesideItsManualPage) {
  DoorDirectory dir;
  const Ran ran = install_into(dir.path());
  ASSERT_EQ(ran.status, 0) << ran.output << ran.errors;
  EXPECT_TRUE(is_stripped(dir.path_of("qovi")));
  EXPECT_EQ(dir.read("qovi.1"), read_path(source + "/qovi.1"));
  for (const char* wrapper : {"qovi-telnet", "qovi-magicka"}) {
    EXPECT_EQ(dir.read(wrapper), read_path(source + "/wrappers/" + wrapper)) << wrapper;
    EXPECT_NE(owner_of(dir.path_of(wrapper)).mode & S_IXUSR, 0) << wrapper << " is not executable";
  }
  const Ran version = run_program({dir.path_of("qovi"), "--version"}, dir.path());
  EXPECT_EQ(version.output, "qovi 1.0.0\n");
}

// ---- as root, for the host's user ----------------------------------------------

struct RootCase {
  const char* name;
  bool made_by_the_host_beforehand;  // else the install makes it
  bool under_destdir;
  bool door_user;     // a build configured with QOVI_DOOR_USER=nobody
  bool for_the_host;  // else the files stay root's
};

// Another configure and build of the project into a temporary directory,
// removed at the end: the door alone, with the cache variables given.
class OtherBuild {
 public:
  explicit OtherBuild(const std::vector<std::string>& definitions) {
    std::vector<std::string> configure = {
        QOVI_CMAKE, "-S", source, "-B", path(), "-DCMAKE_BUILD_TYPE=Release", "-DQOVI_TESTS=OFF", "-DQOVI_BENCH=OFF"};
    configure.push_back(std::string("-DCMAKE_CXX_COMPILER=") + QOVI_CXX_COMPILER);
    configure.insert(configure.end(), definitions.begin(), definitions.end());
    const Ran configured = run_program(configure, "/");
    EXPECT_EQ(configured.status, 0) << configured.output << configured.errors;
    const Ran built = run_program({QOVI_CMAKE, "--build", path(), "--target", "qovi", "--parallel", "4"}, "/");
    EXPECT_EQ(built.status, 0) << built.output << built.errors;
    good_ = configured.status == 0 && built.status == 0;
  }

  bool good() const { return good_; }
  std::string path() const { return directory_.path_of("build"); }

  // Configured again with another value of a cache variable: the install
  // scripts change, the door built stays.
  bool configure_again(const std::string& definition) const {
    const Ran configured = run_program({QOVI_CMAKE, definition, path()}, "/");
    EXPECT_EQ(configured.status, 0) << configured.output << configured.errors;
    return configured.status == 0;
  }

  // Its zip archive, made by cpack into the temporary directory.
  std::string archive() const {
    const Ran packed =
        run_program({QOVI_CPACK, "--config", path() + "/CPackConfig.cmake", "-B", directory_.path_of("archive")}, "/");
    EXPECT_EQ(packed.status, 0) << packed.output << packed.errors;
    return directory_.path_of("archive/") + std::filesystem::path(QOVI_ARCHIVE).filename().string();
  }

 private:
  DoorDirectory directory_;
  bool good_ = false;
};

class InstallAsRoot : public testing::TestWithParam<RootCase> {};

// The files the install makes go to the host's user: the directory's
// owner, unless that is root or the install goes under DESTDIR; then the
// QOVI_DOOR_USER of the build. Else they stay root's, and the install's
// last line tells the sysop what to run. A file there already is left as
// it is.
TEST_P(InstallAsRoot, GivesTheFilesItMakesToTheHostsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const RootCase& sample = GetParam();
  std::optional<OtherBuild> door_user_build;
  std::string build = QOVI_BUILD_DIR;
  if (sample.door_user) {
    door_user_build.emplace(std::vector<std::string>{"-DQOVI_DOOR_USER=nobody"});
    ASSERT_TRUE(door_user_build->good());
    build = door_user_build->path();
  }
  DoorDirectory root;
  // The destination root, or the door directory's parent.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string door_directory = root.path_of(sample.under_destdir ? "opt/qovi" : "door");
  if (sample.made_by_the_host_beforehand) {
    std::filesystem::create_directories(door_directory);
    ASSERT_EQ(::chown(door_directory.c_str(), nobody, nobody), 0);
  }
  Setting setting;
  std::string prefix = door_directory;
  if (sample.under_destdir) {
    setting.environment = {"DESTDIR=" + root.path()};
    prefix = "/opt/qovi";
  }
  setting.umask = 022;
  const Ran ran = run_program({QOVI_CMAKE, "--install", build, "--prefix", prefix}, "/", setting);
  ASSERT_EQ(ran.status, 0) << ran.output << ran.errors;
  const uid_t expected = sample.for_the_host ? nobody : 0;
  for (const std::string& name : {raw_name, std::string("QOVITIT.ANS"), std::string("QOVIMAIN.ANS")}) {
    const Owned made = owner_of(std::filesystem::path(door_directory) / name);
    EXPECT_EQ(made.uid, expected) << visible(name);
    EXPECT_EQ(made.gid, expected) << visible(name);
  }
  EXPECT_EQ(owner_of(door_directory + "/" + raw_name).mode, 0644);
  EXPECT_EQ(owner_of(door_directory + "/QOVITIT.ANS").mode, 0644);
  // Under DESTDIR the directory named is the one the files are for, not
  // the staging one.
  const std::string told = "cd '" + prefix + "' && chown USER: QOVI.* QOVITIT.ANS QOVIMAIN.ANS ";
  if (sample.for_the_host) {
    EXPECT_EQ(ran.output.find("chown"), std::string::npos) << ran.output;
  } else {
    EXPECT_NE(last_line(ran.output).find(told), std::string::npos) << ran.output;
  }

  // The host's user saves into the message file made for them (in place,
  // when the directory is root's).
  if (sample.for_the_host) {
    save_a_message(root, std::filesystem::relative(door_directory, root.path()), harness::RunAs{nobody, nobody, {}});
  }

  // Installed again: the message file there is left as it is, owner and
  // mode, and nothing is made that would need a chown.
  const std::string message = door_directory + "/" + raw_name;
  ASSERT_EQ(::chown(message.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(message.c_str(), 0640), 0);
  const Ran again = run_program({QOVI_CMAKE, "--install", build, "--prefix", prefix}, "/", setting);
  ASSERT_EQ(again.status, 0) << again.output << again.errors;
  const Owned kept = owner_of(message);
  EXPECT_EQ(kept.uid, 0U);
  EXPECT_EQ(kept.mode, 0640);
  EXPECT_EQ(again.output.find("chown"), std::string::npos) << again.output;
}

INSTANTIATE_TEST_SUITE_P(Owners, InstallAsRoot,
                         testing::Values(RootCase{"ADirectoryOfTheHostsUser", true, false, false, true},
                                         RootCase{"ADirectoryTheInstallMakes", false, false, false, false},
                                         RootCase{"ADirectoryTheInstallMakesForQoviDoorUser", false, false, true, true},
                                         RootCase{"UnderDestdirTheDirectorysOwnerIsNotUsed", true, true, false, false},
                                         RootCase{"UnderDestdirForQoviDoorUser", true, true, true, true}),
                         harness::NamedCase());

// A QOVI_DOOR_USER this machine does not have (a misspelling) fails the
// install before it puts anything in place, saying so: a message file or
// a screen made by then would stay root's, and an install corrected later
// would keep them as there already.
TEST(InstallAsRoot, ForAnUnknownQoviDoorUserMakesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const OtherBuild misspelled({"-DQOVI_DOOR_USER=qovi-no-such-user"});
  ASSERT_TRUE(misspelled.good());
  DoorDirectory root;
  const std::string door_directory = root.path_of("door");
  const Ran ran = install_into(door_directory, Prefix::absolute, misspelled.path());
  EXPECT_NE(ran.status, 0) << ran.output;
  EXPECT_NE(ran.errors.find("QOVI_DOOR_USER is \"qovi-no-such-user\", a user this machine does not have"),
            std::string::npos)
      << ran.errors;
  EXPECT_FALSE(std::filesystem::exists(door_directory)) << ran.output;
}

// A QOVI_DOOR_USER given by number is that user, with their login group:
// the install gives them what it makes, and what an install that stopped
// half way left root's (an empty message file, a default screen), but not
// a stored message. A number no user has is refused before anything is
// put in place.
TEST(InstallAsRoot, ForANumericQoviDoorUserGivesThemTheFilesAndMendsRootsLeftovers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const OtherBuild numeric({"-DQOVI_DOOR_USER=65534"});
  ASSERT_TRUE(numeric.good());
  DoorDirectory root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  Setting setting;
  setting.umask = 022;
  const auto owners = [](const std::string& directory) {
    std::vector<std::string> found;
    for (const std::string& name : harness::names_in(directory)) {
      const Owned owned = owner_of(std::filesystem::path(directory) / name);
      std::string entry = visible(name);
      entry.append(" ").append(std::to_string(owned.uid)).append(":").append(std::to_string(owned.gid));
      found.push_back(entry);
    }
    return found;
  };
  // The files the install makes are the host's, the door and what comes
  // with it root's.
  std::vector<std::string> expected;
  for (const std::string& name : installed_and(raw_name)) {
    const bool made = name == raw_name || name == "QOVITIT.ANS" || name == "QOVIMAIN.ANS";
    expected.push_back(visible(name) + (made ? " 65534:65534" : " 0:0"));
  }

  // Made anew, in a directory the install makes.
  const std::string made = root.path_of("made");
  const Ran fresh = install_into(made, Prefix::absolute, numeric.path(), setting);
  ASSERT_EQ(fresh.status, 0) << fresh.output << fresh.errors;
  EXPECT_EQ(owners(made), expected);

  // What a failed install left: an empty message file and the default
  // title, root's; a stored message of root's stays theirs.
  const std::string left = root.path_of("left");
  std::filesystem::create_directory(left);
  root.write("left/" + raw_name, "");
  root.write("left/QOVITIT.ANS", title_screen);
  const Ran mended = install_into(left, Prefix::absolute, numeric.path(), setting);
  ASSERT_EQ(mended.status, 0) << mended.output << mended.errors;
  EXPECT_EQ(owners(left), expected);
  EXPECT_NE(mended.output.find("Giving to the host's user (65534:65534): " + left +
                               "/QOVITIT.ANS (the default "
                               "screen, found root's)"),
            std::string::npos)
      << mended.output;
  EXPECT_EQ(owner_of(left + "/" + raw_name).mode, 0644);
  EXPECT_EQ(read_path(left + "/QOVITIT.ANS"), title_screen);
  const std::string stored = root.path_of("stored");
  std::filesystem::create_directory(stored);
  root.write("stored/" + raw_name, stored_message, 0640);
  const Ran kept = install_into(stored, Prefix::absolute, numeric.path(), setting);
  ASSERT_EQ(kept.status, 0) << kept.output << kept.errors;
  EXPECT_EQ(owner_of(stored + "/" + raw_name).uid, 0U);
  EXPECT_EQ(owner_of(stored + "/" + raw_name).mode, 0640);
  EXPECT_EQ(visible(read_path(stored + "/" + raw_name)), visible(stored_message));

  // A number that is no user's.
  ASSERT_TRUE(numeric.configure_again("-DQOVI_DOOR_USER=4123456"));
  const std::string refused = root.path_of("refused");
  const Ran ran = install_into(refused, Prefix::absolute, numeric.path(), setting);
  EXPECT_NE(ran.status, 0) << ran.output;
  EXPECT_NE(ran.errors.find("QOVI_DOOR_USER is \"4123456\", a user this machine does not have"), std::string::npos)
      << ran.errors;
  EXPECT_FALSE(std::filesystem::exists(refused)) << ran.output;
}

// ---- the archive ---------------------------------------------------------------

Ran unzip_into(const DoorDirectory& dir, const std::string& archive = QOVI_ARCHIVE) {
  return run_program({"unzip", "-o", "-q", archive}, dir.path());
}

const std::vector<std::string> unpacked = {"CHANGELOG.md", "FILE_ID.DIZ",  "LICENSE",     "README.TXT", "docs",
                                           "qovi",         "qovi-magicka", "qovi-telnet", "qovi.1"};
// What the archive holds under docs/, each as in the source tree.
const std::vector<std::string> sysop_pages = {"docs/cluster.md", "docs/files.md", "docs/hosts.md", "docs/windows.md"};
const std::vector<std::string> examples = {"CHAIN.TXT", "DOOR.SYS", "DOOR32.SYS", "DORINFO1.DEF", "door32-host"};

// The archive holds the door, stripped, its wrappers and its documents, at
// its root, the sysop's pages and the sample drop files under docs/, and no
// screen and no message file that an unpacking could put over the sysop's;
// the directory it is made in holds it alone. Its README.TXT is the front
// page without what only a source tree has.
TEST(Archive, HoldsTheDoorAndItsDocumentsAlone) {
  DoorDirectory dir;
  const Ran ran = unzip_into(dir);
  ASSERT_EQ(ran.status, 0) << ran.output << ran.errors;
  EXPECT_EQ(dir.names(), unpacked);
  EXPECT_EQ(harness::names_in(dir.path_of("docs")),
            (std::vector<std::string>{"cluster.md", "examples", "files.md", "hosts.md", "windows.md"}));
  EXPECT_EQ(harness::names_in(dir.path_of("docs/examples")), examples);
  std::vector<std::string> documents = {"CHANGELOG.md", "FILE_ID.DIZ", "LICENSE", "qovi.1"};
  documents.insert(documents.end(), sysop_pages.begin(), sysop_pages.end());
  for (const std::string& example : examples) documents.push_back(std::string("docs/examples/").append(example));
  for (const std::string& document : documents)
    EXPECT_EQ(dir.read(document), read_path(std::filesystem::path(source) / document)) << document;
  for (const char* wrapper : {"qovi-telnet", "qovi-magicka"}) {
    EXPECT_EQ(dir.read(wrapper), read_path(source + "/wrappers/" + wrapper)) << wrapper;
    EXPECT_NE(owner_of(dir.path_of(wrapper)).mode & S_IXUSR, 0) << wrapper << " is not executable";
  }
  const std::string front_page = dir.read("README.TXT");
  for (const char* said : {"./qovi init", "qovi.exe init", "--version", "docs/hosts.md"})
    EXPECT_NE(front_page.find(said), std::string::npos) << said;
  for (const char* only_in_source : {"tools/demo", "tools/check", "qovi.png", "cmake --install", "<!--"})
    EXPECT_EQ(front_page.find(only_in_source), std::string::npos) << only_in_source;
  EXPECT_NE(owner_of(dir.path_of("qovi")).mode & S_IXUSR, 0) << "the door is not executable";
  EXPECT_TRUE(is_stripped(dir.path_of("qovi")));
  const std::filesystem::path archive = QOVI_ARCHIVE;
  EXPECT_EQ(harness::names_in(archive.parent_path()), std::vector<std::string>{archive.filename()});
}

// What a BBS file area shows: at most 10 lines of at most 45 characters,
// CR LF, naming the drop files, the sockets, UTF-8 callers and the licence.
TEST(Archive, DescriptionFitsAFileArea) {
  DoorDirectory dir;
  ASSERT_EQ(unzip_into(dir).status, 0);
  const std::string description = dir.read("FILE_ID.DIZ");
  std::istringstream lines(description);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_FALSE(line.empty()) << count;
    EXPECT_EQ(line.back(), '\r') << count;
    EXPECT_LE(line.size() - 1, 45U) << line;
  }
  EXPECT_LE(count, 10);
  for (const char* named :
       {"XTRN.DAT", "DOOR.SYS", "DOOR32.SYS", "DORINFOn.DEF", "CHAIN.TXT", "socket", "UTF-8", "MIT"})
    EXPECT_NE(description.find(named), std::string::npos) << named;
}

// Every file that a document of the archive names (a Markdown link or
// picture, or a path under docs/, not a web address's) is in the archive, so a sysop reading
// the documents from the zip finds what they point to.
TEST(Archive, EveryFileItsDocumentsNameIsInIt) {
  DoorDirectory dir;
  ASSERT_EQ(unzip_into(dir).status, 0);
  std::vector<std::string> pages = {"README.TXT", "CHANGELOG.md"};
  pages.insert(pages.end(), sysop_pages.begin(), sysop_pages.end());
  const std::regex named_file(R"(\]\(([^)\s]+)\)|(?:^|[\s`(])(docs[/\\][A-Za-z0-9_./\\-]*[A-Za-z0-9_]))");
  int names = 0;
  for (const std::string& page : pages) {
    const std::string text = dir.read(page);
    const std::filesystem::path from = std::filesystem::path(page).parent_path();
    for (std::sregex_iterator at(text.begin(), text.end(), named_file), end; at != end; ++at) {
      const bool linked = (*at)[1].matched;
      std::string target = linked ? (*at)[1].str() : (*at)[2].str();
      if (target.starts_with("http:") || target.starts_with("https:") || target.starts_with("#")) continue;
      target = target.substr(0, target.find('#'));
      std::replace(target.begin(), target.end(), '\\', '/');
      const std::filesystem::path path = linked ? from / target : std::filesystem::path(target);
      EXPECT_TRUE(std::filesystem::exists(dir.path_of(path.lexically_normal().string())))
          << page << " names " << target << ", which the archive does not hold";
      ++names;
    }
  }
  EXPECT_GE(names, 10);
}

// Each host recipe of the zip's docs/hosts.md says first how it was
// checked: against which version of the host on which system, or that it
// comes from the host's documentation alone; the hosts run with the door
// are said so.
TEST(Archive, EachRecipeSaysHowItWasChecked) {
  DoorDirectory dir;
  ASSERT_EQ(unzip_into(dir).status, 0);
  const std::string hosts = dir.read("docs/hosts.md");
  const auto begin = hosts.find("\n## Recipes for the hosts sysops run\n");
  ASSERT_NE(begin, std::string::npos);
  const std::string recipes = hosts.substr(begin, hosts.find("\n## ", begin + 1) - begin);
  const std::regex recipe("\n### ([^\n]+)\n\n([^\n]+)\n");
  const std::regex said("Checked against .+ on Linux\\.|From the host's documentation, not checked\\.");
  std::vector<std::string> checked;
  int count = 0;
  for (std::sregex_iterator at(recipes.begin(), recipes.end(), recipe), end; at != end; ++at, ++count) {
    EXPECT_TRUE(std::regex_match((*at)[2].str(), said)) << (*at)[1] << ": " << (*at)[2];
    if ((*at)[2].str().starts_with("Checked")) checked.push_back((*at)[2]);
  }
  EXPECT_GE(count, 7);
  EXPECT_EQ(checked, (std::vector<std::string>{"Checked against ENiGMA\u00bd 0.5.0-beta on Linux.",
                                               "Checked against WWIV 5.9.0 on Linux.",
                                               "Checked against Magicka BBS 0.9 on Linux."}));
}

// A newcomer's path on Linux from the front page alone, its commands read
// from there: the zip unpacked into ~/doors/qovi and `./qovi init`, then
// the first call with the sample DOOR.SYS, on a pty, a message typed and
// saved under the sample's caller, the status said at the end.
TEST(Archive, TheFrontPagesFirstStepsWorkOnLinux) {
  std::string first_time = harness::documented_command("README.md", "**On Linux**");
  std::string first_call = harness::documented_command("README.md", "Then the first call");
  std::smatch zip;
  ASSERT_TRUE(std::regex_search(first_time, zip, std::regex("~/(qovi-[^ ]+\\.zip)"))) << first_time;
  const std::string archive_name = zip[1];
  EXPECT_EQ(archive_name, std::filesystem::path(QOVI_ARCHIVE).filename().string());
  DoorDirectory home;
  std::filesystem::copy_file(QOVI_ARCHIVE, home.path_of(archive_name));
  for (std::string* command : {&first_time, &first_call})
    *command = std::regex_replace(*command, std::regex("~/"), home.path() + "/");

  Setting at_home;
  at_home.environment = {"HOME=" + home.path()};
  const Ran init = run_program({"/bin/sh", "-c", first_time}, home.path(), at_home);
  ASSERT_EQ(init.status, 0) << first_time << "\n" << init.output << init.errors;
  const std::string door_directory = home.path_of("doors/qovi");
  EXPECT_TRUE(std::filesystem::exists(door_directory + "/" + raw_name)) << init.output;

  harness::PtyProgram caller({"/bin/sh", "-c", first_call});
  ASSERT_TRUE(caller.wait_for("(y,N)")) << first_call << "\n" << visible(caller.screen());
  const std::size_t prompt = caller.screen().find("(y,N)");
  ASSERT_TRUE(caller.type("y"));
  ASSERT_TRUE(caller.wait_for(harness::first_line_typing, prompt)) << visible(caller.screen());
  ASSERT_TRUE(caller.type("Hello\r"));
  ASSERT_TRUE(caller.wait_for(harness::second_line_typing, prompt)) << visible(caller.screen());
  ASSERT_TRUE(caller.type("World\r"));
  EXPECT_TRUE(caller.wait_for("exit status 0")) << visible(caller.screen());
  EXPECT_EQ(visible(read_path(door_directory + "/" + raw_name)), visible("Sysop\r\nHello\r\r\nWorld"));
}

// `man ./qovi.1` reads the page without a warning, and the page has every
// option and command the door's help lists, every exit status, every file,
// and an example for each way a host starts the door.
TEST(Archive, ManualPageHasWhatTheHelpHas) {
  DoorDirectory dir;
  ASSERT_EQ(unzip_into(dir).status, 0);
  Setting plain;
  plain.environment = {"LC_ALL=C", "MANWIDTH=100", "MANPAGER=cat", "PAGER=cat"};
  const Ran page = run_program({"man", "--warnings", "./qovi.1"}, dir.path(), plain);
  ASSERT_EQ(page.status, 0) << page.errors;
  EXPECT_EQ(page.errors, "");
  const Ran help = run_program({dir.path_of("qovi"), "--help"}, dir.path());
  ASSERT_EQ(help.status, 0);

  // Every entry of the help's lists: its left column.
  std::istringstream lines(help.output);
  std::vector<std::string> entries;
  std::vector<std::string> statuses;
  std::string part;
  const std::regex entry("  +(\\S+(?: \\S+)*)(?:  +.*)?");
  const std::regex status("  ([0-9]+) +\\S.*");
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.back() == ':') {
      part = line;
    } else if ((part == "options:" || part == "commands:") && std::regex_match(line, match, entry)) {
      entries.push_back(match[1]);
    } else if (part == "exit status:" && std::regex_match(line, match, status)) {
      statuses.push_back(match[1]);
    }
  }
  EXPECT_GE(entries.size(), 11U) << help.output;
  EXPECT_EQ(statuses, (std::vector<std::string>{"0", "1", "2", "255"}));
  // A tag of the page stands alone on its line, or before its text.
  const auto has_tag = [&page](const std::string& tag) {
    const std::string indented = "\n       " + tag;
    return page.output.find(indented + "\n") != std::string::npos ||
           page.output.find(indented + "  ") != std::string::npos;
  };
  for (const std::string& tag : entries) EXPECT_TRUE(has_tag(tag)) << tag;
  const std::string exit_status = page.output.substr(page.output.find("\nEXIT STATUS\n"));
  for (const std::string& number : statuses)
    EXPECT_NE(exit_status.find("\n       " + number + " "), std::string::npos) << number;
  // Every file of the table of files in docs/files.md (those named alone in
  // their row's first cell), and the message file.
  const std::string files_page = read_path(source + "/docs/files.md");
  const std::string files_table = files_page.substr(files_page.find("\n## The files\n"));
  std::istringstream rows(files_table.substr(0, files_table.find("\n\n", files_table.find("\n|"))));
  const std::regex file_row("\\| `([^`]+)` \\|.*");
  int files = 0;
  for (std::string row; std::getline(rows, row);) {
    if (!std::regex_match(row, match, file_row)) continue;
    EXPECT_TRUE(has_tag(match[1])) << match[1];
    ++files;
  }
  EXPECT_GE(files, 4);
  EXPECT_TRUE(has_tag("QOVI.\\xB0\\xB0\\xB0"));
  EXPECT_TRUE(has_tag("DOOR.SYS, DOOR32.SYS, DORINFOn.DEF, CHAIN.TXT"));
  // With --telnet the door is the telnet server: the page says what it
  // sends first, how it negotiates and how a CR goes out.
  const auto telnet_at = page.output.find("\n       --telnet\n");
  ASSERT_NE(telnet_at, std::string::npos);
  const std::string telnet =
      std::regex_replace(page.output.substr(telnet_at, page.output.find("\n       -", telnet_at + 1) - telnet_at),
                         std::regex("\\s+"), " ");
  for (const char* said :
       {"server", "IAC WILL ECHO, IAC WILL SGA, IAC DO SGA, IAC WILL BINARY and IAC DO BINARY", "RFC 1143", "CR NUL"})
    EXPECT_NE(telnet.find(said), std::string::npos) << said << "\n" << telnet;
  const std::string examples = page.output.substr(page.output.find("\nEXAMPLES\n"));
  for (const char* example : {"cd /opt/qovi && ./qovi\n", "/opt/qovi/qovi -C /opt/qovi -d /bbs/node1/DOOR.SYS\n",
                              "-d /bbs/node1/DOOR32.SYS", "/opt/qovi/qovi --telnet -C /opt/qovi", "./qovi init\n",
                              "TCP-LISTEN:2323,bind=127.0.0.1,", "EXEC:/opt/qovi/qovi-telnet\n"})
    EXPECT_NE(examples.find(example), std::string::npos) << example;
}

// First unpacking, `./qovi init`, a caller's save; then a new version
// unpacked over the directory: the saved message is still there, the only
// message file, and the next caller sees it.
TEST(Archive, UnpackedAgainOverTheDoorDirectoryKeepsTheStoredMessage) {
  DoorDirectory dir;
  ASSERT_EQ(unzip_into(dir).status, 0);
  const Ran made = run_program({dir.path_of("qovi"), "init"}, dir.path());
  ASSERT_EQ(made.status, 0) << made.output << made.errors;
  EXPECT_EQ(visible(dir.read(raw_name)), "");
  EXPECT_EQ(dir.read("QOVITIT.ANS"), title_screen);
  EXPECT_EQ(dir.read("QOVIMAIN.ANS"), main_screen);
  save_a_message(dir);
  ASSERT_EQ(visible(dir.read(raw_name)), visible(stored_message));

  const Ran upgraded = unzip_into(dir);
  ASSERT_EQ(upgraded.status, 0) << upgraded.output << upgraded.errors;
  std::vector<std::string> names = unpacked;
  // The save's sweep marker stays beside the message file.
  names.insert(names.end(), {raw_name, "QOVIMAIN.ANS", "QOVITIT.ANS", "XTRN.DAT", harness::sweep_marker});
  EXPECT_EQ(dir.names(), sorted(names));
  EXPECT_EQ(visible(dir.read(raw_name)), visible(stored_message));
  EXPECT_NE(shown_by_a_run(dir, dir.path_of("qovi")).find("and keep me"), std::string::npos);
}

// ---- a later release ------------------------------------------------------------

// The next release as a second build of the project whose default screens
// are the test's own, with today's screens listed as an earlier release's
// defaults.
class LaterRelease {
 public:
  static inline const std::string title = "\x1B[0m\x1B[2J\x1B[1;1HThe next release's title\r\n\x1A";
  static inline const std::string main = "\x1B[0m\x1B[2J\x1B[1;1HThe next release's main screen\r\n\x1A";

  LaterRelease() : build_(definitions(screens_)) {}

  bool good() const { return build_.good(); }
  std::string build() const { return build_.path(); }
  std::string door() const { return build_.path() + "/door/qovi"; }
  std::string archive() const { return build_.archive(); }

 private:
  static std::vector<std::string> definitions(const DoorDirectory& screens) {
    screens.write("QOVITIT.ANS", title);
    screens.write("QOVIMAIN.ANS", main);
    screens.write("shipped.sha256", read_path(source + "/screens/shipped.sha256"));
    return {"-DQOVI_TEST_SCREENS=" + screens.path()};
  }

  DoorDirectory screens_;
  OtherBuild build_;
};

const std::string sysops_main = "\x1B[2JThe sysop's own main screen\r\n";
const std::string message_left =
    "The message file \"QOVI.\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91\" is there already; left as it was.\n";

// A sysop of the release archives: unpacked and made by init, the main screen
// restyled, a message saved; the later release unpacked over it and init
// run, then installed over it: the message and the restyled screen are the
// sysop's, the title screen nobody touched is the later release's.
TEST(Upgrade, ByTheArchiveAndInitThenByTheInstall) {
  const LaterRelease later;
  ASSERT_TRUE(later.good());
  DoorDirectory dir;
  ASSERT_EQ(unzip_into(dir).status, 0);
  ASSERT_EQ(run_program({dir.path_of("qovi"), "init"}, dir.path()).status, 0);
  dir.write("QOVIMAIN.ANS", sysops_main);
  save_a_message(dir);

  ASSERT_EQ(unzip_into(dir, later.archive()).status, 0);
  const Ran made = run_program({dir.path_of("qovi"), "init"}, dir.path());
  EXPECT_EQ(made.status, 0) << made.errors;
  EXPECT_EQ(made.errors, "");
  EXPECT_EQ(made.output, message_left +
                             "Replaced \"QOVITIT.ANS\", an earlier release's default, with this release's.\n"
                             "The screen \"QOVIMAIN.ANS\" is there already; left as it was.\n");
  const Ran installed = install_into(dir.path(), Prefix::absolute, later.build());
  ASSERT_EQ(installed.status, 0) << installed.output << installed.errors;
  EXPECT_NE(installed.output.find("Up-to-date: " + dir.path_of("QOVITIT.ANS")), std::string::npos) << installed.output;
  EXPECT_NE(installed.output.find("Keeping the sysop's screen: " + dir.path_of("QOVIMAIN.ANS")), std::string::npos);

  std::vector<std::string> names = unpacked;
  // The saves' sweep marker stays beside the message file.
  names.insert(names.end(), {raw_name, "QOVIMAIN.ANS", "QOVITIT.ANS", "XTRN.DAT", harness::sweep_marker});
  EXPECT_EQ(dir.names(), sorted(names));
  EXPECT_EQ(visible(dir.read(raw_name)), visible(stored_message));
  EXPECT_EQ(visible(dir.read("QOVIMAIN.ANS")), visible(sysops_main));
  EXPECT_EQ(visible(dir.read("QOVITIT.ANS")), visible(LaterRelease::title));
  const std::string shown = shown_by_a_run(dir, dir.path_of("qovi"));
  EXPECT_EQ(shown.rfind("\x1B[0m\x1B[2J\x1B[1;1HThe next release's title\r\n\x1B[2JThe sysop's own", 0), 0U)
      << visible(shown);
  EXPECT_NE(shown.find("and keep me"), std::string::npos);
}

// Installed, the title restyled and the main screen's mode changed; the
// later release installed over it: the main screen is the later
// release's, with its old mode, and init then finds nothing to do.
TEST(Upgrade, ByTheInstall) {
  const LaterRelease later;
  ASSERT_TRUE(later.good());
  DoorDirectory dir;
  ASSERT_EQ(install_into(dir.path()).status, 0);
  dir.write("QOVITIT.ANS", "\x1B[2JThe sysop's own title\r\n");
  ASSERT_EQ(::chmod(dir.path_of("QOVIMAIN.ANS").c_str(), 0640), 0);

  const Ran installed = install_into(dir.path(), Prefix::absolute, later.build());
  ASSERT_EQ(installed.status, 0) << installed.output << installed.errors;
  EXPECT_NE(installed.output.find("Keeping the sysop's screen: " + dir.path_of("QOVITIT.ANS")), std::string::npos)
      << installed.output;
  EXPECT_NE(installed.output.find("Installing: " + dir.path_of("QOVIMAIN.ANS") +
                                  " (this release's default in place of an earlier one)"),
            std::string::npos)
      << installed.output;
  EXPECT_EQ(dir.names(), installed_and(raw_name));
  EXPECT_EQ(visible(dir.read("QOVITIT.ANS")), visible("\x1B[2JThe sysop's own title\r\n"));
  EXPECT_EQ(visible(dir.read("QOVIMAIN.ANS")), visible(LaterRelease::main));
  EXPECT_EQ(owner_of(dir.path_of("QOVIMAIN.ANS")).mode, 0640);

  const Ran made = run_program({dir.path_of("qovi"), "init"}, dir.path());
  EXPECT_EQ(made.status, 0) << made.errors;
  EXPECT_EQ(made.output, message_left +
                             "The screen \"QOVITIT.ANS\" is there already; left as it was.\n"
                             "The screen \"QOVIMAIN.ANS\" is there already; left as it was.\n");
}

// A screen that is a symbolic link to an earlier default elsewhere is the
// sysop's: neither init nor the install of the later release follows it,
// and the file it leads to stays as it was. The other screen, an earlier
// default that is a hard link to a file elsewhere, gets a new copy renamed
// over its own name in the door directory: the file elsewhere keeps the
// earlier default.
TEST(Upgrade, NeitherInitNorTheInstallFollowsAScreensLink) {
  const LaterRelease later;
  ASSERT_TRUE(later.good());
  for (const bool by_init : {true, false}) {
    SCOPED_TRACE(by_init ? "init" : "install");
    DoorDirectory elsewhere;
    elsewhere.write("title.ans", title_screen);
    elsewhere.write("main.ans", main_screen);
    DoorDirectory dir;
    ASSERT_EQ(install_into(dir.path()).status, 0);
    ASSERT_EQ(::unlink(dir.path_of("QOVITIT.ANS").c_str()), 0);
    ASSERT_EQ(::unlink(dir.path_of("QOVIMAIN.ANS").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.path_of("title.ans").c_str(), dir.path_of("QOVITIT.ANS").c_str()), 0);
    ASSERT_EQ(::link(elsewhere.path_of("main.ans").c_str(), dir.path_of("QOVIMAIN.ANS").c_str()), 0);
    if (by_init) {
      const Ran made = run_program({later.door(), "init"}, dir.path());
      EXPECT_EQ(made.status, 0) << made.errors;
      EXPECT_EQ(made.errors, "");
      EXPECT_EQ(made.output, message_left +
                                 "The screen \"QOVITIT.ANS\" is a symbolic link; left as it was.\n"
                                 "Replaced \"QOVIMAIN.ANS\", an earlier release's default, with this release's.\n");
    } else {
      const Ran installed = install_into(dir.path(), Prefix::absolute, later.build());
      ASSERT_EQ(installed.status, 0) << installed.output << installed.errors;
      EXPECT_NE(installed.output.find("Keeping the sysop's screen: " + dir.path_of("QOVITIT.ANS") +
                                      " (a symbolic link, not followed)"),
                std::string::npos)
          << installed.output;
    }
    EXPECT_EQ(harness::link_text(dir.path_of("QOVITIT.ANS")), elsewhere.path_of("title.ans"));
    EXPECT_EQ(elsewhere.read("title.ans"), title_screen);
    EXPECT_EQ(elsewhere.read("main.ans"), main_screen);
    EXPECT_EQ(elsewhere.names(), sorted({"main.ans", "title.ans"}));
    EXPECT_EQ(visible(dir.read("QOVIMAIN.ANS")), visible(LaterRelease::main));
    // The replacement's sweep marker stays beside the screens.
    std::vector<std::string> names = installed_and(raw_name);
    if (by_init) names.insert(names.begin(), harness::sweep_marker);
    EXPECT_EQ(dir.names(), names);
  }
}

// An earlier default that init may not replace (a directory the door's
// user may not write) is a failure, told, and the screen stays as it was:
// a screen is never rewritten in place, though this one may be written.
TEST(Upgrade, InitThatCannotReplaceAnEarlierDefaultSaysSo) {
  const LaterRelease later;
  ASSERT_TRUE(later.good());
  DoorDirectory dir;
  dir.write(raw_name, "");
  dir.write("QOVITIT.ANS", title_screen, 0666);
  dir.write("QOVIMAIN.ANS", "\x1B[2JThe sysop's own main screen\r\n");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  harness::RunOptions options;
  options.channel = harness::ChannelKind::pipes;
  options.arguments = {"init"};
  options.capture_error = true;
  options.door = later.door();
  // Root could replace it anyway: run as an ordinary user then.
  if (::geteuid() == 0) options.run_as = harness::RunAs{nobody, nobody, {}};
  const auto result = harness::run_door(dir, options);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_EQ(result.launch_error, "");
  EXPECT_EQ(result.output, message_left + "The screen \"QOVIMAIN.ANS\" is there already; left as it was.\n");
  EXPECT_EQ(result.error_output, "Error replacing QOVITIT.ANS!\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(dir.read("QOVITIT.ANS"), title_screen);
  EXPECT_EQ(dir.names(), sorted({raw_name, "QOVIMAIN.ANS", "QOVITIT.ANS"}));
}

}  // namespace
