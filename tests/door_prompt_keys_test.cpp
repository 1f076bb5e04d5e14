// The prompt's keys as a terminal sends them: a function or cursor key, a
// keypad key, an Alt key or a terminal's report is one escape sequence and
// one key, never the letter inside it. It rings the bell once and the door
// goes on waiting for the answer; the title pause drops such a key whole.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "harness/case_name.h"
#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"
#include "harness/pty_program.h"

namespace {

using harness::DoorDirectory;
using harness::PrintTo;
using harness::visible;
using namespace std::chrono_literals;

struct KeyCase {
  const char* name;
  std::string key;
};

class PromptKey : public testing::TestWithParam<KeyCase> {};

// The door on a pty of its own: the key alone after the prompt, a look well
// past the time its sequence may take, then n.
TEST_P(PromptKey, RingsOnceAndTheDoorWaits) {
  DoorDirectory dir;
  harness::write_door(dir);
  const harness::DoorCommand command(harness::door_executable());
  harness::PtyProgram door(command, dir.path());
  ASSERT_TRUE(door.wait_for(harness::prompt)) << visible(door.screen());
  const std::size_t prompted = door.screen().size();
  ASSERT_TRUE(door.type(GetParam().key));
  door.read_for(500ms);
  EXPECT_TRUE(door.running()) << "the door took the key for its answer";
  EXPECT_EQ(visible(door.screen().substr(prompted)), "\\x07");
  ASSERT_TRUE(door.type("n"));
  EXPECT_EQ(door.wait_for_exit(), 0);
  EXPECT_EQ(visible(door.screen().substr(prompted)), "\\x07");
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(harness::old_message));
}

INSTANTIATE_TEST_SUITE_P(Door, PromptKey,
                         testing::Values(KeyCase{"FunctionKey", "\x1B[15~"}, KeyCase{"KeypadNine", "\x1BOy"},
                                         KeyCase{"AltN", "\x1Bn"}, KeyCase{"StatusReport", "\x1B[0n"},
                                         KeyCase{"CursorReport", "\x1B[12;40R"}, KeyCase{"LoneEscape", "\x1B"}),
                         harness::NamedCase());

// Bytes the door has read so far, as the kernel counts them.
long long bytes_read_by(pid_t pid) { return harness::io_bytes(pid, "rchar:"); }

// The ESC of a keypad key ends the title pause; the rest of its sequence
// comes in a read of its own, once the door has read the ESC (as the
// kernel's count of its reads tells). The whole key is dropped: its y
// starts no message, and the n typed at the prompt ends the door.
TEST(TitlePauseKey, ASequenceSplitAcrossReadsIsDroppedWhole) {
  DoorDirectory dir;
  harness::write_door(dir);
  harness::Pipe input;
  harness::Pipe output;
  harness::Child door = harness::start_door(dir, input.read_end, output.write_end, {"--title-pause", "60"});
  input.close_read();
  output.close_write();
  std::string shown = harness::read_until_ends_with(output.read_end, "TITLE\r\n");
  ASSERT_TRUE(shown.ends_with("TITLE\r\n")) << visible(shown);
  const long long before = bytes_read_by(door.pid());
  ASSERT_GE(before, 0);
  harness::write_bytes(input.write_end, "\x1B");
  ASSERT_TRUE(harness::eventually([&] { return bytes_read_by(door.pid()) > before; }));
  const auto read_seen = std::chrono::steady_clock::now();
  harness::write_bytes(input.write_end, "Oy");
  // The rest of a key counts as its own only when it comes 100 ms after the
  // byte before: a machine too loaded to type it in time tells nothing.
  if (std::chrono::steady_clock::now() - read_seen > 60ms) {
    GTEST_SKIP() << "the rest of the key went out too late to be part of it";
  }
  shown += harness::read_until_ends_with(output.read_end, "(y,N)");
  ASSERT_TRUE(shown.ends_with("(y,N)")) << visible(shown);
  harness::write_bytes(input.write_end, "n");
  input.close_write();
  shown += harness::read_to_end(output.read_end, 10s);
  const harness::Ended ended = door.wait();
  ASSERT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_status, 0) << visible(shown);
  EXPECT_EQ(visible(harness::after_last(shown, "(y,N)")), "");
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(harness::old_message));
}

}  // namespace
