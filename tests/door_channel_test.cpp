// The caller's channel as the door meets it: a caller who cannot take the
// output, a stalled caller at the save, output into a file at a signal, the
// idle limit, and every signal that ends the door. Each run has a time
// limit; a door that outlives its test is killed.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "harness/case_name.h"
#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"
#include "harness/tracer.h"

namespace {

using harness::DoorDirectory;
using harness::Ended;
using harness::eventually;
using harness::old_message;
using harness::Pipe;
using harness::PrintTo;
using harness::start_door;
using harness::visible;
using harness::write_bytes;
using harness::write_door;
using namespace std::chrono_literals;

// A screen that never ends: a FIFO that a thread feeds until told to stop.
// The test holds the FIFO open for reading and writing itself, so the
// door's reads never find it without a writer.
class EndlessScreen {
 public:
  EndlessScreen(const DoorDirectory& dir, const std::string& name) {
    EXPECT_EQ(::mkfifo(dir.path_of(name).c_str(), 0644), 0);
    fifo_ = ::open(dir.path_of(name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fifo_, 0);
    feeder_ = std::thread([this] {
      const std::string row(79, '\xB0');
      const std::string rows = row + "\r\n";
      while (!stop_) {
        pollfd ready{fifo_, POLLOUT, 0};
        if (::poll(&ready, 1, 10) == 1) (void)!::write(fifo_, rows.data(), rows.size());
      }
    });
  }
  ~EndlessScreen() {
    stop_ = true;
    feeder_.join();
    ::close(fifo_);
  }
  EndlessScreen(const EndlessScreen&) = delete;
  EndlessScreen& operator=(const EndlessScreen&) = delete;

 private:
  int fifo_ = -1;
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

// ---- A caller who cannot take the output ----------------------------------------

// A screen that never ends, to a caller whose side is closed (a socket or a
// pty that sends no hang-up): the first failed write ends the door as a
// hang-up does, rather than copying for ever.
TEST(FailedWrite, BeforeTheSaveEndsTheDoorAsAHangUp) {
  DoorDirectory dir;
  write_door(dir);
  dir.remove("QOVITIT.ANS");
  const EndlessScreen title(dir, "QOVITIT.ANS");
  Pipe input;
  Pipe output;
  output.close_read();
  harness::Child door = harness::start_door(dir, input.read_end, output.write_end);
  output.close_write();
  const Ended ended = door.wait();
  EXPECT_FALSE(ended.timed_out) << "the door went on copying to a caller who had gone";
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exit_status, 1);
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(old_message));
}

// The door on pipes in dir, typed y and a message but for the key that
// ends it; shown is what came up to the echo of the last key typed.
struct BeforeTheLastKey {
  explicit BeforeTheLastKey(const DoorDirectory& dir)
      : door(harness::start_door(dir, input.read_end, output.write_end)) {
    input.close_read();
    write_bytes(input.write_end, "yde\rfg");
    shown = harness::read_until_ends_with(output.read_end, harness::second_line_typing + "fg");
  }
  bool echoed() const { return shown.find(harness::second_line_typing + "fg") != std::string::npos; }

  Pipe input;
  Pipe output;
  harness::Child door;
  std::string shown;
};

// The caller's side closes after the last key was typed: the echo after the
// save fails, the message is saved all the same, and the status is 1.
TEST(FailedWrite, AfterTheLastKeyIsIgnoredAndTheMessageSaved) {
  DoorDirectory dir;
  write_door(dir);
  BeforeTheLastKey typed(dir);
  typed.output.close_write();
  ASSERT_TRUE(typed.echoed()) << visible(typed.shown);
  typed.output.close_read();
  write_bytes(typed.input.write_end, "\r");
  const Ended ended = typed.door.wait();
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exit_status, 1);
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible("abc\r\nde\r\r\nfg"));
}

// ---- A stalled caller at the save -------------------------------------------------

// The caller stops reading just before the key that ends the message: the
// channel is full, so the echo of that key cannot go out. The save is done
// first, and a SIGTERM then ends the door while it waits to write.
TEST(StalledCaller, SaveIsDoneAndATerminationSignalStillEndsTheDoor) {
  DoorDirectory dir;
  write_door(dir);
  BeforeTheLastKey typed(dir);
  ASSERT_TRUE(typed.echoed()) << visible(typed.shown);
  // Fill the channel from this side: the door's next write blocks.
  ASSERT_EQ(::fcntl(typed.output.write_end, F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'f');
  while (::write(typed.output.write_end, filler.data(), filler.size()) > 0) {
  }
  typed.output.close_write();
  write_bytes(typed.input.write_end, "\r");
  EXPECT_TRUE(eventually([&] { return dir.read(harness::message_file_name) == "abc\r\nde\r\r\nfg"; }))
      << "the save waited for the echo";
  ::kill(typed.door.pid(), SIGTERM);
  const Ended ended = typed.door.wait();
  EXPECT_FALSE(ended.timed_out) << "SIGTERM did not end a door blocked on its caller";
  EXPECT_EQ(ended.signal, SIGTERM);
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible("abc\r\nde\r\r\nfg"));
}

// ---- Output into a file at a signal -------------------------------------------------

// Terminal output into a regular file: a signal that ends the door writes
// out what was still in the buffer.
TEST(OutputIntoAFile, IsWrittenOutBeforeASignalEndsTheDoor) {
  for (const int signal_number : {SIGTERM, SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(signal_number);
    DoorDirectory dir;
    write_door(dir);
    dir.remove("QOVITIT.ANS");
    ASSERT_EQ(::mkfifo(dir.path_of("QOVITIT.ANS").c_str(), 0644), 0);
    const int fifo = ::open(dir.path_of("QOVITIT.ANS").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    dir.write("OUT", "");
    const int file = ::open(dir.path_of("OUT").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    Pipe input;
    harness::Child door = harness::start_door(dir, input.read_end, file);
    ::close(file);
    write_bytes(fifo, "The first rows\r\nof the title\r\n");
    // Once the door has taken them from the FIFO and waits in its next read
    // they are in its buffer. Taken alone, the empty FIFO would let the
    // signal come between the read and the copy into the buffer, a window
    // that an emulated door keeps open long enough to be hit.
    EXPECT_TRUE(eventually([&] {
      int waiting = -1;
      return ::ioctl(fifo, FIONREAD, &waiting) == 0 && waiting == 0 && harness::process_state(door.pid()) == 'S';
    }));
    ::kill(door.pid(), signal_number);
    const Ended ended = door.wait();
    ::close(fifo);
    EXPECT_FALSE(ended.timed_out);
    if (signal_number == SIGHUP) {
      EXPECT_EQ(ended.exit_status, 1);
    } else {
      EXPECT_EQ(ended.signal, signal_number);
    }
    EXPECT_EQ(visible(dir.read("OUT")), visible("The first rows\r\nof the title\r\n"));
  }
}

// ---- The idle limit -------------------------------------------------------------------

struct IdleCase {
  const char* name;
  std::string keys;
  bool missing_title;
  std::string before_notice;  // the bytes just before the notice
  std::string notice;
};

class IdleLimit : public testing::TestWithParam<std::tuple<harness::CallerChannel, IdleCase>> {};

// No key for a second with --idle 1s: "Timed out!!" where the abort notice
// stands, status 1, nothing saved, and no CPU spent on the wait.
TEST_P(IdleLimit, EndsTheRunWithTheNoticeAndSavesNothing) {
  const auto& [channel, sample] = GetParam();
  DoorDirectory dir;
  write_door(dir);
  if (sample.missing_title) dir.remove("QOVITIT.ANS");
  harness::RunOptions options;
  options.channel = channel.kind;
  options.arguments = {"--idle", "1s"};
  options.keys = sample.keys;
  const harness::RunResult result = harness::run_door(dir, options);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
  const std::string ending = sample.before_notice + sample.notice;
  ASSERT_GE(result.output.size(), ending.size()) << visible(result.output);
  EXPECT_EQ(visible(result.output.substr(result.output.size() - ending.size())), visible(ending));
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(old_message));
  EXPECT_LT(result.cpu_time, 200ms) << "the wait used CPU";
}

const IdleCase waits[] = {
    IdleCase{"AtThePrompt", "", false, harness::prompt, harness::timed_out_at_prompt},
    IdleCase{"WhileTyping", "yab", false, harness::first_line_typing + "ab", harness::timed_out_notice},
    IdleCase{"AfterAMissingScreen", "", true, "ERROR: Unable to open - QOVITIT.ANS", harness::timed_out_notice}};

INSTANTIATE_TEST_SUITE_P(Waits, IdleLimit,
                         testing::Combine(testing::ValuesIn(harness::caller_channels), testing::ValuesIn(waits)),
                         harness::NamedCaseOnChannel());

// ---- Signals that end the door ------------------------------------------------------

// The settings a fresh pty starts with: those the door found.
termios fresh_pty_settings() {
  int master = -1;
  int slave = -1;
  termios settings{};
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(::tcgetattr(slave, &settings), 0);
  ::close(master);
  ::close(slave);
  return settings;
}

// Whether the door left the caller's terminal with the settings it found.
testing::AssertionResult left_terminal_as_found(const harness::RunResult& result) {
  if (!result.terminal_at_end) return testing::AssertionFailure() << "the terminal's settings were not read at the end";
  if (!harness::same_terminal_settings(*result.terminal_at_end, fresh_pty_settings())) {
    return testing::AssertionFailure() << "left raw";
  }
  return testing::AssertionSuccess();
}

struct HostSignal {
  const char* name;
  std::function<void()> in_child;  // before the exec
  int signal;                      // sent at the prompt; 0: none
  int ends_by;
};

class HostSignals : public testing::TestWithParam<HostSignal> {};

// A host's alarm that survives the exec, a real-time signal, a sysop's
// SIGUSR1: each ends the door by that signal, with the caller's terminal as
// it was before the door.
TEST_P(HostSignals, EndTheDoorWithTheTerminalRestored) {
  const HostSignal& sample = GetParam();
  // qemu's user mode keeps a few of the real-time signals for itself and
  // hands the others to the door renumbered, so the one sent here is not
  // the one the door would get.
  if (sample.signal >= SIGRTMIN && !harness::door_launcher().empty()) {
    GTEST_SKIP() << "an emulator renumbers the real-time signals";
  }
  DoorDirectory dir;
  write_door(dir);
  harness::RunOptions options;
  options.in_child = sample.in_child;
  options.signal_after_keys = sample.signal;
  options.type_after = harness::prompt;
  const harness::RunResult result = harness::run_door(dir, options);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, sample.ends_by);
  EXPECT_TRUE(left_terminal_as_found(result));
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(old_message));
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostSignals,
                         testing::Values(HostSignal{"AlarmSetBeforeTheExec", [] { ::alarm(1); }, 0, SIGALRM},
                                         HostSignal{"RealTimeSignal", {}, SIGRTMIN + 3, SIGRTMIN + 3},
                                         HostSignal{"UserSignal", {}, SIGUSR1, SIGUSR1},
                                         HostSignal{"CpuLimit", {}, SIGXCPU, SIGXCPU}),
                         harness::NamedCase());

// The system calls of a traced run answered n in dir; empty when the door
// cannot be traced here.
std::vector<harness::SystemCall> calls_of_a_run_answered_n(const DoorDirectory& dir) {
  DoorDirectory logs;
  harness::Trace logged;
  logged.log = logs.path_of("calls");
  harness::RunOptions options;
  options.keys = "n";
  if (harness::run_traced(dir, logged, options).exit_status != 0) return {};
  return harness::logged_calls(logged.log);
}

bool is_terminal_request(const harness::SystemCall& call, unsigned long long request) {
  return call.number == SYS_ioctl && call.args[0] == STDIN_FILENO && call.args[1] == request;
}

// A signal that comes the moment the terminal has taken raw mode, before
// the door has noted it (the tracer sends it at the settings' change, and
// it arrives as that call returns), still finds the terminal to put back.
TEST(TracedStart, SignalAsRawModeIsSetRestoresTheTerminal) {
  DoorDirectory dir;
  write_door(dir);
  const auto calls = calls_of_a_run_answered_n(dir);
  if (calls.empty()) GTEST_SKIP() << "the door cannot be traced here";
  const long raw_mode =
      harness::position_of(calls, [](const harness::SystemCall& call) { return is_terminal_request(call, TCSETS); });
  ASSERT_GT(raw_mode, 0) << "no change of the terminal's settings";
  harness::Trace trace;
  trace.at = raw_mode;
  trace.act = harness::Act::signal;
  trace.signal = SIGTERM;
  const harness::RunResult result = harness::run_traced(dir, trace, harness::RunOptions{});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_TRUE(left_terminal_as_found(result));
}

// A run answered n reads the terminal's settings once, at start, and changes
// them twice: into raw mode and back.
TEST(TracedStart, ReadsTheTerminalSettingsOnce) {
  DoorDirectory dir;
  write_door(dir);
  const auto calls = calls_of_a_run_answered_n(dir);
  if (calls.empty()) GTEST_SKIP() << "the door cannot be traced here";
  const auto count = [&calls](unsigned long long request) {
    return std::count_if(calls.begin(), calls.end(),
                         [request](const harness::SystemCall& call) { return is_terminal_request(call, request); });
  };
  EXPECT_EQ(count(TCGETS), 1);
  EXPECT_EQ(count(TCSETS), 2);
}

// Under nohup a hang-up signal does not end the door: it goes on until the
// idle limit ends it.
TEST(HangUpSignal, HandedOverAsIgnoredStaysIgnored) {
  DoorDirectory dir;
  write_door(dir);
  harness::RunOptions options;
  options.arguments = {"--idle", "1s"};
  options.in_child = [] {
    if (::signal(SIGHUP, SIG_IGN) == SIG_ERR) ::_exit(121);
  };
  options.type_after = harness::prompt;
  options.signal_after_keys = SIGHUP;
  const harness::RunResult result = harness::run_door(dir, options);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(visible(harness::after_last(result.output, harness::prompt)), visible(harness::timed_out_at_prompt));
}

}  // namespace
