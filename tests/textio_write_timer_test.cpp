// The write timer's signal, SIGRTMIN, as the host may hand it over: at its
// default, ignored or blocked. Whatever the host did, the held output after
// a save waits at most half a second for a caller who takes nothing; a
// sender's SIGRTMIN is the host's to decide (an end, at the release; or
// nothing). Every child runs with a time limit and leaves through the layer.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ostream>
#include <string>
#include <thread>

#include "harness/case_name.h"
#include "harness/child.h"
#include "textio/console.h"
#include "textio/process.h"

namespace {

using harness::Child;
using harness::Ended;
using harness::Pipe;
using harness::PrintTo;
using harness::read_bytes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The held writing ends within half a second of the release's start, and
// this much more on a loaded machine.
constexpr auto held_writing_limit = 500ms;
constexpr auto slack = 400ms;

enum class Host { default_action, ignored, blocked };

struct HostCase {
  const char* name;
  Host host;
};

void tell(int fd, char byte) { [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1); }

// Fills a pipe until it takes no more, as a caller who stopped reading
// leaves it.
void fill(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags), 0);
}

class TimerSignal : public testing::TestWithParam<HostCase> {};

// A sender's SIGRTMIN comes during the hold; the held output then finds a
// full channel. The held writing ends in half a second all the same; at
// the release the sender's signal ends the door when the host left it at
// its default, and does nothing when the host ignored or blocked it.
TEST_P(TimerSignal, HeldWritingEndsInTimeAndASendersSignalIsTheHosts) {
  const HostCase& sample = GetParam();
  Pipe output;
  Pipe ready;
  Pipe go;
  ASSERT_NO_FATAL_FAILURE(fill(output.write_end));
  Child child([&] {
    ::dup2(output.write_end, STDOUT_FILENO);
    output.close_read();
    if (sample.host == Host::ignored && ::signal(SIGRTMIN, SIG_IGN) == SIG_ERR) ::_exit(121);
    sigset_t just_it;
    sigemptyset(&just_it);
    sigaddset(&just_it, SIGRTMIN);
    if (sample.host == Host::blocked && ::sigprocmask(SIG_BLOCK, &just_it, nullptr) != 0) ::_exit(121);
    textio::start_console();
    {
      textio::begin_save();
      const textio::SignalHold hold;
      textio::terminal_print("%s", "the echo");
      tell(ready.write_end, 'H');
      char byte = 0;
      if (::read(go.read_end, &byte, 1) != 1) ::_exit(122);
    }
    tell(ready.write_end, 'R');
    textio::exit_process(0);
  });
  ready.close_write();
  go.close_read();
  ASSERT_EQ(read_bytes(ready.read_end, 1), "H");
  ::kill(child.pid(), SIGRTMIN);
  const Clock::time_point released = Clock::now();
  tell(go.write_end, 'G');
  if (sample.host == Host::default_action) {
    const Ended ended = child.wait(5s);
    EXPECT_FALSE(ended.timed_out) << "the held writing did not end";
    EXPECT_EQ(ended.signal, SIGRTMIN);
    EXPECT_GE(Clock::now() - released, 400ms) << "the sender's signal did not wait for the release";
    EXPECT_LE(Clock::now() - released, held_writing_limit + slack) << "the held writing took too long";
    EXPECT_EQ(read_bytes(ready.read_end, 1, 100ms), "");
    return;
  }
  // Released, the door writes as usual and waits for the caller: once it
  // reads, the door goes on and ends as it would.
  const auto deadline = Clock::now() + 5s;
  while (harness::blocks_signal(child.pid(), SIGTERM) && Clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(harness::blocks_signal(child.pid(), SIGTERM)) << "the held writing did not end";
  EXPECT_LE(Clock::now() - released, held_writing_limit + slack) << "the held writing took too long";
  EXPECT_NE(harness::process_state(child.pid()), 'Z') << "the sender's signal ended the door";
  output.close_write();
  const std::string drained = harness::read_to_end(output.read_end, 5s);
  const std::string echo = "the echo";
  EXPECT_EQ(drained.substr(drained.size() - std::min(drained.size(), echo.size())), echo);
  EXPECT_EQ(read_bytes(ready.read_end, 1), "R");
  const Ended ended = child.wait(5s);
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, TimerSignal,
                         testing::Values(HostCase{"Default", Host::default_action}, HostCase{"Ignored", Host::ignored},
                                         HostCase{"Blocked", Host::blocked}),
                         harness::NamedCase());

}  // namespace
