// The Windows test host under Wine, through the harness's launcher, with a
// door of the least kind (windows/echo_door.cpp): the host says its port,
// accepts the test's connection and hands the door that socket (comm type
// 2) or one end of a pipe it relays to it (comm type 1) on line 2 of
// DOOR32.SYS, or starts it on its console (comm type 0); the door answers
// on that channel, and the host reports the door's status. The Windows
// programs are those of the folder that QOVI_TEST_WINDOWS_TOOLS names, run
// by the launcher that QOVI_TEST_LAUNCHER names (wine): the wine test
// presets set both; without them the tests are skipped.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "harness/child.h"
#include "harness/door_process.h"
#include "harness/windows_host.h"

namespace {

using harness::DoorDirectory;
using harness::visible;
using namespace std::chrono_literals;

using harness::windows_tool;

constexpr auto start_limit = harness::wine_start_limit;
constexpr auto time_limit = 20s;
const std::string light_shade = "\xE2\x96\x91";
const std::string drop_file_tail = "38400\r\nTest BBS\r\n1\r\nJoe Blow\r\nJoey\r\n10\r\n60\r\n1\r\n1\r\n";

// The pieces appear in output one after another, with anything between.
bool in_order(const std::string& output, std::initializer_list<std::string_view> pieces) {
  std::size_t at = 0;
  for (const std::string_view piece : pieces) {
    at = output.find(piece, at);
    if (at == std::string::npos) return false;
    at += piece.size();
  }
  return true;
}

struct Connected {
  const char* mode;
  int comm_type;
};
void PrintTo(const Connected& connected, std::ostream* out) { *out << connected.mode; }

// The host under Wine with the door behind it, and the caller connected to
// the host's port once it has said it; the caller has the door's greeting.
class CallerConnected : public testing::TestWithParam<Connected> {
 protected:
  void SetUp() override {
    if (windows_tool("door_host.exe").empty())
      GTEST_SKIP() << "QOVI_TEST_WINDOWS_TOOLS and a wine launcher are not set";
    host_ = std::make_unique<harness::WindowsHost>(dir_, GetParam().mode, windows_tool("echo_door.exe"));
    caller_ = host_->caller;
    ASSERT_GE(caller_, 0);
    const std::string greeting = "comm " + std::to_string(GetParam().comm_type) + "\r\n";
    ASSERT_EQ(visible(harness::read_bytes(caller_, greeting.size(), time_limit)), visible(greeting));
  }

  void hang_up() { host_->hang_up(); }
  void expect_ended_with(int status) { host_->expect_ended_with(status); }

  DoorDirectory dir_;
  std::unique_ptr<harness::WindowsHost> host_;
  int caller_ = -1;
};

// The caller's bytes reach the door and come back on the handle the host
// handed over; the door's end closes the connection, and its status is the
// host's.
TEST_P(CallerConnected, ReachesTheDoorOnTheHandedOverHandle) {
  harness::write_bytes(caller_, "hello q");
  EXPECT_EQ(visible(harness::read_to_end(caller_, time_limit)), visible("hello q"));
  hang_up();
  expect_ended_with(7);
  const std::string drop_file = dir_.read("DOOR32.SYS");
  const std::string first_line = std::to_string(GetParam().comm_type) + "\r\n";
  EXPECT_EQ(drop_file.rfind(first_line, 0), 0U) << visible(drop_file);
  const auto handle_end = drop_file.find("\r\n", first_line.size());
  ASSERT_NE(handle_end, std::string::npos);
  EXPECT_GT(std::stoull(drop_file.substr(first_line.size(), handle_end - first_line.size())), 0U);
  EXPECT_EQ(visible(drop_file.substr(handle_end + 2)), visible(drop_file_tail));
}

// The caller's hang-up ends the door's wait for a key: the socket's read
// ends with nothing, the pipe's fails.
TEST_P(CallerConnected, HangUpEndsTheDoorsRead) {
  hang_up();
  expect_ended_with(4);
}

INSTANTIATE_TEST_SUITE_P(WindowsHost, CallerConnected, testing::Values(Connected{"socket", 2}, Connected{"pipe", 1}),
                         [](const testing::TestParamInfo<Connected>& info) { return std::string(info.param.mode); });

// On the console, on a pty: the door's greeting, the console's echo of the
// line typed, the door's echo of its bytes and the host's status reach the
// terminal in that order, whatever the tests' own locale. Wine's console draws what is written (a blank as
// a cursor movement, the cursor hidden and shown around each write), so
// the door's own bytes are looked for between.
TEST(WindowsHost, StartsTheDoorOnItsConsole) {
  const std::string host = windows_tool("door_host.exe");
  if (host.empty()) GTEST_SKIP() << "QOVI_TEST_WINDOWS_TOOLS and a wine launcher are not set";
  const DoorDirectory dir;
  harness::RunOptions options;
  options.door = windows_tool("echo_door.exe");
  options.host = {host, "console"};
  options.type_after = "comm 0";
  // The console reads a line at a time: the door sees the keys at Enter. A
  // light shade, typed in UTF-8, is the byte 0xB0 of code page 437 for the
  // door and UTF-8 again on the terminal.
  options.keys = "hi " + light_shade + "q\r";
  options.time_limit = start_limit;
  const harness::RunResult result = harness::run_door(dir, options);
  EXPECT_FALSE(result.timed_out) << visible(result.output);
  EXPECT_EQ(result.exit_status, 7) << visible(result.output);
  EXPECT_TRUE(in_order(result.output,
                       {"comm 0\r\n", "hi " + light_shade + "q\r\n", "h", "i", light_shade, "q", "status 7\r\n"}))
      << visible(result.output);
  EXPECT_EQ(visible(dir.read("DOOR32.SYS")), visible("0\r\n0\r\n" + drop_file_tail));
}

}  // namespace
