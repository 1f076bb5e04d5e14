// The sample drop files and the DOOR32.SYS host script that the documents
// give a sysop for trying the door by hand (docs/examples/), run as the
// documents say: each drop file names the caller Sysop, and the script
// plays a host on a loopback socket, ending with the door's status.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness/child.h"
#include "harness/door_process.h"

namespace {

using harness::DoorDirectory;
using harness::visible;
using namespace std::chrono_literals;

const std::string examples = QOVI_SOURCE_DIR "/docs/examples/";

// A message typed and saved with each sample drop file: its author is the
// sample's caller.
TEST(Examples, EachSampleDropFileNamesTheCallerSysop) {
  for (const char* drop_file : {"DOOR.SYS", "DOOR32.SYS", "DORINFO1.DEF", "CHAIN.TXT"}) {
    DoorDirectory dir;
    dir.write_door_files("Unused\r\n", harness::old_message, "TITLE\r\n", "MAIN\r\n");
    harness::RunOptions options;
    options.arguments = {"-d", examples + drop_file};
    options.keys = "yhi\rthere\r";
    const harness::RunResult result = harness::run_door(dir, options);
    EXPECT_EQ(result.exit_status, 0) << drop_file << "\n" << visible(result.output);
    EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible("Sysop\r\nhi\r\r\nthere")) << drop_file;
  }
}

// door32-host listens on 127.0.0.1, says where, takes one caller, hands
// the door the caller's socket in a DOOR32.SYS (comm type 2) after a
// host's negotiation, and ends with the door's exit status.
TEST(Examples, TheDoor32HostHandsTheDoorTheCallersSocket) {
  if (!harness::door_launcher().empty()) GTEST_SKIP() << "the script starts the door itself, without a launcher";
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  DoorDirectory dir;
  dir.write_door_files("Unused\r\n", harness::old_message, "TITLE\r\n", "MAIN\r\n");
  harness::Pipe said;
  const std::string door = harness::door_executable();
  harness::Child host([&] {
    if (::dup2(said.write_end, STDOUT_FILENO) < 0) ::_exit(125);
    ::execl("/usr/bin/python3", "python3", (examples + "door32-host").c_str(), "--door", door.c_str(), "--door-dir",
            dir.path().c_str(), "--port", "0", "--name", "Visitor", static_cast<char*>(nullptr));
    ::_exit(127);
  });
  said.close_write();
  const std::string listening = harness::read_until_ends_with(said.read_end, "\n");
  ASSERT_EQ(listening.rfind("listening on 127.0.0.1:", 0), 0U) << listening;
  const int caller = harness::connect_to_loopback(std::stoi(listening.substr(listening.find(':') + 1)));
  ASSERT_GE(caller, 0);
  const std::string shown = harness::read_until_ends_with(caller, "(y,N)");
  EXPECT_EQ(shown.rfind("\xFF\xFB\x01\xFF\xFB\x03TITLE", 0), 0U) << visible(shown);
  harness::write_bytes(caller, "yhello\r");
  harness::write_bytes(caller, "world\r");
  harness::read_to_end(caller, 10s);
  ::close(caller);
  EXPECT_EQ(host.wait().exit_status, 0);
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible("Visitor\r\nhello\r\r\nworld"));
}

}  // namespace
