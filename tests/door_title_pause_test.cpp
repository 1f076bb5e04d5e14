// The title pause: after the title screen the door writes out, then waits
// the given seconds or until a key arrives; the keys of the read that ended
// the wait are dropped, and what that read left unfinished goes on. Without
// the option, or with 0, both screens leave in one write as always.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness/case_name.h"
#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"
#include "harness/tracer.h"

namespace {

using harness::DoorDirectory;
using harness::Pipe;
using harness::PrintTo;
using harness::visible;
using harness::write_bytes;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

using harness::old_message;
using harness::write_door;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct PauseCase {
  const char* name;
  std::vector<std::string> arguments;  // besides --title-pause 60
  // Written during the pause one after another, each in a read of its own:
  // all but the last leave the door waiting.
  std::vector<std::string> during_pause;
  std::string answer;        // written once the prompt has come
  std::string after_prompt;  // what the door writes after the prompt
};

class TitlePause : public testing::TestWithParam<PauseCase> {};

// The door on pipes with a pause far longer than the test: only a key ends
// it in time. Each write of the pause but the last is followed by a short
// look for the main screen, which must not come.
TEST_P(TitlePause, EndsOnAKeyAndDropsItsRead) {
  const PauseCase& pause = GetParam();
  DoorDirectory dir;
  write_door(dir);
  std::vector<std::string> arguments = {"--title-pause", "60"};
  arguments.insert(arguments.end(), pause.arguments.begin(), pause.arguments.end());
  Pipe input;
  Pipe output;
  harness::Child door = harness::start_door(dir, input.read_end, output.write_end, arguments);
  input.close_read();
  output.close_write();
  std::string shown = harness::read_until_ends_with(output.read_end, "TITLE\r\n");
  ASSERT_TRUE(shown.ends_with("TITLE\r\n")) << "the title was not written out before the pause: " << visible(shown);
  for (std::size_t i = 0; i < pause.during_pause.size(); ++i) {
    write_bytes(input.write_end, pause.during_pause[i]);
    if (i + 1 == pause.during_pause.size()) break;
    shown += harness::read_from(output.read_end, 300ms, [](const std::string& got) { return contains(got, "MAIN"); });
    ASSERT_FALSE(contains(shown, "MAIN")) << "ended by " << visible(pause.during_pause[i]) << ": " << visible(shown);
  }
  shown += harness::read_until_ends_with(output.read_end, "(y,N)");
  ASSERT_TRUE(shown.ends_with("(y,N)")) << visible(shown);
  write_bytes(input.write_end, pause.answer);
  input.close_write();
  shown += harness::read_to_end(output.read_end, 10s);
  const harness::Ended ended = door.wait();
  ASSERT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_status, 0) << visible(shown);
  EXPECT_EQ(visible(harness::after_last(shown, "(y,N)")), visible(pause.after_prompt));
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(old_message));
}

INSTANTIATE_TEST_SUITE_P(
    Door, TitlePause,
    testing::Values(
        // If y were kept, it would answer the prompt; the n that follows
        // would be typed into the message.
        PauseCase{"AKeyEndsItAndIsDropped", {}, {"y"}, "n", ""},
        PauseCase{"EveryKeyOfThatReadIsDropped", {}, {"yy\ry"}, "n", ""},
        // The client's answers to the opening and an offer of its own: no
        // key. The offer's refusal goes out during the pause.
        PauseCase{"TelnetCommandsAloneAreNoKey",
                  {"--telnet"},
                  {"\xFF\xFD\x01\xFF\xFD\x03\xFF\xFB\x03\xFF\xFB\x1F", "y"},
                  "n",
                  ""},
        PauseCase{"PartOfAUtf8CharacterIsNoKey", {"-u"}, {"\xC3", "\xA9"}, "n", ""},
        // A CR ends the pause; the line feed of its Enter, in the next read,
        // is still the rest of it (else it would ring the bell).
        PauseCase{"AnEndingCrCarriesOver", {}, {"\r"}, "\nn", ""},
        PauseCase{"AnEndingCrCarriesOverOnTelnet", {"--telnet"}, {"\r"}, "\0n"s, ""},
        // x ends the pause with IAC WILL unfinished: its option comes with
        // the answer and is refused, not taken for a key.
        PauseCase{"AnUnfinishedTelnetCommandCarriesOver", {"--telnet"}, {"x\xFF\xFB"}, "\x1Fn", "\xFF\xFE\x1F"},
        // x ends the pause in the middle of a light shade (E2 96 91): the
        // rest completes it, one refused key, one bell.
        PauseCase{"AnUnfinishedUtf8CharacterCarriesOver", {"-u"}, {"x\xE2"}, "\x96\x91n", "\a"}),
    harness::NamedCase());

// No key: the main screen follows once the pause is over, and the idle
// limit counts from there, not from the title.
TEST(TitlePauseRunsOut, ThenTheIdleLimitCounts) {
  DoorDirectory dir;
  write_door(dir);
  harness::RunOptions options;
  options.arguments = {"--title-pause", "2", "-t", "1s"};
  const auto start = Clock::now();
  const auto result = harness::run_door(dir, options);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.output.ends_with("(y,N)" + harness::timed_out_at_prompt)) << visible(result.output);
  EXPECT_GE(took, 3s);
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(old_message));
}

// The caller hangs up during the pause: on a pty (a hang-up signal) and on
// pipes (the end of the input). Status 1, nothing after the title.
TEST(TitlePauseHangUp, EndsTheDoorWithStatusOne) {
  for (const harness::ChannelKind channel : {harness::ChannelKind::pty, harness::ChannelKind::pipes}) {
    DoorDirectory dir;
    write_door(dir);
    harness::RunOptions options;
    options.channel = channel;
    options.arguments = {"--title-pause", "60"};
    options.type_after = "TITLE\r\n";
    options.hang_up_after_keys = true;
    const auto result = harness::run_door(dir, options);
    ASSERT_FALSE(result.timed_out) << visible(result.output);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_FALSE(contains(result.output, "MAIN")) << visible(result.output);
    EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(old_message));
  }
}

// --title-pause 0 is no pause: the same bytes in the same writes as without
// the option, both screens and the prompt in one.
TEST(TracedTitlePause, ZeroIsTheSameBytesAndWritesAsNone) {
  DoorDirectory dir;
  write_door(dir);
  const auto writes_of = [&dir](const std::vector<std::string>& arguments, std::string* output) {
    harness::Trace trace;
    trace.log = dir.path_of("calls.log");
    harness::RunOptions options;
    options.arguments = arguments;
    options.keys = "n";
    options.type_after = "(y,N)";
    const auto result = harness::run_traced(dir, trace, options);
    EXPECT_EQ(result.exit_status, 0);
    *output = result.output;
    int writes = 0;
    for (const harness::SystemCall& call : harness::logged_calls(trace.log)) {
      if (call.number == SYS_write && call.args[0] == STDOUT_FILENO) ++writes;
    }
    dir.remove("calls.log");
    return writes;
  };
  std::string plain;
  std::string zero;
  const int plain_writes = writes_of({}, &plain);
  const int zero_writes = writes_of({"--title-pause", "0"}, &zero);
  EXPECT_EQ(plain_writes, 1);
  EXPECT_EQ(zero_writes, plain_writes);
  EXPECT_EQ(visible(zero), visible(plain));
}

}  // namespace
