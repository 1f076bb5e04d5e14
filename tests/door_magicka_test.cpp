// The door behind Magicka BBS through its wrapper, qovi-magicka, which a
// door section of doors.ini names as its command: Magicka starts it from
// the BBS directory with two arguments, the node and the caller's socket,
// after writing node<N>/door32.sys, door.sys and dorinfo1.def there
// (tests/magicka/node1 holds them as Magicka 0.9 writes them, lower case
// and CR LF, the socket as descriptor 4). With stdio = false the caller is
// on that socket, the sysop's console on standard input and output; with
// stdio = true on a pty that Magicka relays. Either way the door's exit
// status comes back through the wrapper.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>

#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"
#include "harness/pty_program.h"

namespace {

using harness::DoorDirectory;
using harness::visible;
using namespace std::chrono_literals;

const std::string wrapper = QOVI_SOURCE_DIR "/wrappers/qovi-magicka";
const std::string prompt_end = "(y,N)";

std::string quoted(const std::string& word) { return "'" + word + "'"; }

// A BBS directory with node1's drop files as Magicka writes them, and a
// door directory with its files; the door as the wrapper starts it, by one
// path that runs the launcher's words too when there are any.
struct Board {
  Board() {
    std::filesystem::copy(QOVI_SOURCE_DIR "/tests/magicka", bbs.path(), std::filesystem::copy_options::recursive);
    door_files.write_door_files("Unused\r\n", harness::old_message, "TITLE\r\n", "MAIN\r\n");
    std::string command;
    for (const std::string& word : harness::door_launcher()) command += quoted(word) + " ";
    shims.write("qovi", "#!/bin/sh\nexec " + command + quoted(harness::door_executable()) + " \"$@\"\n", 0755);
  }
  // The wrapper's environment file.
  std::string settings(const std::string& io) const {
    std::string path = shims.path_of("qovi-magicka.conf");
    shims.write("qovi-magicka.conf", "QOVI_DOOR=" + quoted(shims.path_of("qovi")) + "\nQOVI_DOOR_DIR=" +
                                         quoted(door_files.path()) + "\nQOVI_MAGICKA_IO=" + io + "\n");
    return path;
  }
  std::string message() const { return visible(door_files.read(harness::message_file_name)); }

  DoorDirectory bbs;
  DoorDirectory door_files;
  DoorDirectory shims;
};

const std::string saved = visible("joeb\r\nhello\r\r\nworld");

// stdio = false: the wrapper runs as system() runs it, from the BBS
// directory, the caller's socket as descriptor 4 (one end of a socket pair)
// and the sysop's console on standard input and output; the door takes the
// caller from door32.sys (comm type 2, the login name) and speaks telnet on
// the socket.
TEST(MagickaSocket, TheDoorTakesTheCallersSocketAndItsStatusComesBack) {
  for (const auto& [keys, status, message] : {std::tuple<std::string, int, std::string>{"yhello\rworld\r", 0, saved},
                                              {"y\r", 1, visible(harness::old_message)}}) {
    const Board board;
    const std::string config = board.settings("socket");
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    harness::Child magicka([&] {
      if (::dup2(ends[1], 4) != 4 || ::chdir(board.bbs.path().c_str()) != 0) ::_exit(125);
      const int console = ::open("/dev/null", O_RDWR);
      if (console < 0 || ::dup2(console, STDIN_FILENO) < 0 || ::dup2(console, STDOUT_FILENO) < 0) ::_exit(125);
      ::setenv("QOVI_CONFIG", config.c_str(), 1);
      ::execl("/bin/sh", "sh", wrapper.c_str(), "1", "4", static_cast<char*>(nullptr));
      ::_exit(127);
    });
    ::close(ends[1]);
    const std::string shown = harness::read_until_ends_with(ends[0], prompt_end);
    ASSERT_TRUE(shown.ends_with(prompt_end)) << visible(shown);
    for (const char key : keys) {
      harness::write_bytes(ends[0], std::string(1, key));
      std::this_thread::sleep_for(20ms);
    }
    harness::read_to_end(ends[0], 10s);
    ::close(ends[0]);
    const harness::Ended ended = magicka.wait();
    EXPECT_EQ(ended.exit_status, status) << visible(keys);
    EXPECT_EQ(board.message(), message);
  }
}

// stdio = true: Magicka's pty is the door's standard input, output and
// error; the wrapper gives the door door.sys, whose line 36 is the login
// name, never door32.sys, whose socket Magicka's relay reads.
TEST(MagickaStdio, TheDoorRunsOnThePtyFromDoorSysAndItsStatusComesBack) {
  for (const auto& [keys, status, message] : {std::tuple<std::string, int, std::string>{"yhello\rworld\r", 0, saved},
                                              {"y\r", 1, visible(harness::old_message)}}) {
    const Board board;
    const std::string config = board.settings("stdio");
    harness::PtyProgram magicka({"/bin/sh", "-c",
                                 "cd " + quoted(board.bbs.path()) + " && QOVI_CONFIG=" + quoted(config) + " /bin/sh " +
                                     quoted(wrapper) + " 1 4; echo \"[status $?]\""});
    ASSERT_TRUE(magicka.wait_for(prompt_end)) << visible(magicka.screen());
    const std::size_t prompt = magicka.screen().find(prompt_end);
    for (const char key : keys) {
      ASSERT_TRUE(magicka.type(std::string(1, key)));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(magicka.wait_for("[status " + std::to_string(status) + "]", prompt)) << visible(magicka.screen());
    EXPECT_EQ(board.message(), message);
  }
}

}  // namespace
