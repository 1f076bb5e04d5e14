// A caller who stops reading never holds the door. After the save the
// signals wait at most half a second for the held output, so a signal during
// the save or after it ends the door soon, the message saved; a caller who
// reads still gets every byte and the last echo, however slowly. With an
// idle limit, a write to the caller that cannot make progress for that long
// ends the door as the limit does.
// Each run has a time limit; a door that outlives its test is killed.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/case_name.h"
#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"

namespace {

using harness::DoorDirectory;
using harness::PrintTo;
using harness::visible;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using harness::old_message;
const std::string typed = "yde\rfg\r";
const std::string echoes = harness::first_line_typing + "de\r" + harness::second_line_typing + "fg\r";
const std::string saved_message = "abc\r\nde\r\r\nfg";

// The main screen for a caller who stops reading: with the rest of the
// entry's output (the header line and the echoes) it fills the door's output
// buffer all but a few bytes, so that all of it is still waiting when the
// last key comes, and it is more than a pty takes.
constexpr std::size_t output_buffer_size = std::size_t{16} * 1024;
const std::string entry_tail = harness::header_line("abc\n") + echoes;
const std::string big_main_screen(output_buffer_size - 32 - entry_tail.size(), '\xB0');
// With the rest of the entry's output it fills the buffer to the brim: the
// last echo, which waits for the save, is its last byte.
const std::string brim_main_screen(output_buffer_size - entry_tail.size(), '\xB0');

// What a fresh pty in raw mode takes from a writer who never waits: written
// until no more room comes for a while.
std::size_t pty_capacity() {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 0;
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  ::fcntl(slave, F_SETFL, O_NONBLOCK);
  const std::string block(std::size_t{64} * 1024, 'x');
  std::size_t taken = 0;
  for (int quiet = 0; quiet < 5; ++quiet) {
    const ssize_t put = ::write(slave, block.data(), block.size());
    if (put > 0) {
      taken += static_cast<std::size_t>(put);
      quiet = 0;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::close(master);
  ::close(slave);
  return taken;
}

// Empty when a pty here takes less than the held output, so that a caller
// who stops reading stalls the door; else why not.
std::string why_no_stall() {
  static const std::size_t capacity = pty_capacity();
  if (capacity < big_main_screen.size() + entry_tail.size()) return "";
  return "a pty here takes " + std::to_string(capacity) + " bytes, all the held output: no caller stalls the door";
}

// Waits until done says yes or the deadline passes; says which.
bool wait_until(Clock::time_point deadline, const std::function<bool()>& done) {
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Whether the door (the harness's child, reaped only after the test's part)
// has ended by the deadline; otherwise what it blocks.
std::string alive_at(pid_t door, Clock::time_point deadline) {
  const bool ended = wait_until(deadline, [door] {
    const char state = harness::process_state(door);
    return state == 'Z' || state == '?';
  });
  if (ended) return "";
  std::ostringstream mask;
  mask << "still alive, SigBlk " << std::hex << std::setw(16) << std::setfill('0') << harness::blocked_signals(door);
  return mask.str();
}

void chmod_or_fail(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// Arranges a save that rewrites the message file in place (the door's user
// may write the file, not the directory) and holds a reader's lock on the
// file, so that the save waits for the test: a rewrite waits for the lock
// up to a second. Root runs the door as nobody, who may not write the
// directory either.
class HeldSave {
 public:
  HeldSave(const DoorDirectory& dir, harness::RunOptions& options) {
    chmod_or_fail(dir.path_of(harness::message_file_name), 0666);
    chmod_or_fail(dir.path(), 0555);
    if (::geteuid() == 0) options.run_as = harness::RunAs{65534, 65534, {}};
    lock_ = ::open(dir.path_of(harness::message_file_name).c_str(), O_RDONLY | O_CLOEXEC);
    struct flock whole = {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(lock_, F_OFD_SETLK, &whole), 0);
  }
  ~HeldSave() { let_go(); }
  HeldSave(const HeldSave&) = delete;
  HeldSave& operator=(const HeldSave&) = delete;
  void let_go() {
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
  }

 private:
  int lock_ = -1;
};

// The caller reads up to the prompt, sends y and the whole message in one
// burst and, unless it reads on, stops reading.
harness::RunOptions message_in_one_burst(bool reads_on) {
  harness::RunOptions options;
  options.keys = typed;
  options.type_after = harness::prompt;
  options.stop_reading_after_keys = !reads_on;
  return options;
}

bool message_saved(const DoorDirectory& dir) { return dir.read(harness::message_file_name) == saved_message; }

// A caller who stops reading after the burst, with that main screen and
// those door arguments, and nobody sending a signal: the message is saved,
// once_saved then finds the door ended in time ("" from it), and the
// caller, who missed the output, ends the run with status 1.
void expect_saved_and_ended(const std::string& main_screen, const std::vector<std::string>& arguments,
                            const std::function<std::string(pid_t door)>& once_saved) {
  DoorDirectory dir;
  dir.write_door_files(harness::caller_abc, old_message, "TITLE\r\n", main_screen);
  harness::RunOptions options = message_in_one_burst(false);
  options.arguments = arguments;
  std::string problem;
  options.after_keys = [&](pid_t door) {
    problem = wait_until(Clock::now() + 5s, [&] { return message_saved(dir); }) ? once_saved(door)
                                                                                : "the message was not saved";
  };
  const harness::RunResult result = harness::run_door(dir, options);
  EXPECT_EQ(problem, "");
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(saved_message));
}

// ---- A signal around the save -------------------------------------------------

enum class When {
  during_the_save,      // the door has begun the save and waits for the lock
  just_after_the_save,  // while the held output is still being tried
  well_after_the_save,  // once the door writes as usual
};

struct SignalCase {
  const char* name;
  int signal;
  When when;
  bool caller_reads;
  bool buffer_full = false;  // the last echo fills the output buffer to the brim
};

class SignalAroundTheSave : public testing::TestWithParam<SignalCase> {};

// The caller reads up to the prompt, sends y and the whole message in one
// burst and (but for the reading rows) stops reading. The door ends within
// a second of the later of the signal and the end of the save, the message
// saved; a caller who reads gets every echo first.
TEST_P(SignalAroundTheSave, EndsTheDoorSoonWithTheMessageSaved) {
  const SignalCase& sample = GetParam();
  if (const std::string why = why_no_stall(); !sample.caller_reads && !why.empty()) GTEST_SKIP() << why;
  DoorDirectory dir;
  dir.write_door_files(harness::caller_abc, old_message, "TITLE\r\n",
                       sample.buffer_full    ? brim_main_screen
                       : sample.caller_reads ? "MAIN\r\n"
                                             : big_main_screen);
  harness::RunOptions options = message_in_one_burst(sample.caller_reads);
  std::optional<HeldSave> held;
  if (sample.when == When::during_the_save) held.emplace(dir, options);
  std::string problem;
  options.after_keys = [&](pid_t door) {
    Clock::time_point signalled;
    if (held) {
      // The door holds the signals from the last key on, and then opens
      // the message file to rewrite it.
      const std::string message_file = dir.path_of(harness::message_file_name);
      if (!wait_until(Clock::now() + 5s, [&] { return harness::holds_open(door, message_file); })) {
        problem = "the door never began the save";
        return;
      }
      ::kill(door, sample.signal);
      signalled = Clock::now();
      held->let_go();
    }
    if (!wait_until(Clock::now() + 5s, [&] { return message_saved(dir); })) {
      problem = "the message was not saved";
      return;
    }
    const Clock::time_point save_done = Clock::now();
    if (!held) {
      std::this_thread::sleep_for(sample.when == When::just_after_the_save ? 100ms : 700ms);
      ::kill(door, sample.signal);
      signalled = Clock::now();
    }
    problem = alive_at(door, std::max(signalled, save_done) + 1s);
  };
  const harness::RunResult result = harness::run_door(dir, options);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_EQ(result.launch_error, "");
  EXPECT_EQ(problem, "");
  EXPECT_FALSE(result.timed_out);
  if (sample.signal == SIGHUP) {
    EXPECT_EQ(result.exit_status, 1);
  } else {
    EXPECT_EQ(result.signal, sample.signal) << result.exit_status;
  }
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(saved_message));
  if (sample.caller_reads) {
    EXPECT_EQ(visible(harness::after_last(result.output, "said,")), visible(echoes));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalAroundTheSave,
    testing::Values(SignalCase{"TermDuringTheSave", SIGTERM, When::during_the_save, false},
                    SignalCase{"HangUpDuringTheSave", SIGHUP, When::during_the_save, false},
                    SignalCase{"AlarmDuringTheSave", SIGALRM, When::during_the_save, false},
                    SignalCase{"TermJustAfterTheSave", SIGTERM, When::just_after_the_save, false},
                    SignalCase{"HangUpJustAfterTheSave", SIGHUP, When::just_after_the_save, false},
                    SignalCase{"AlarmJustAfterTheSave", SIGALRM, When::just_after_the_save, false},
                    SignalCase{"TermWellAfterTheSave", SIGTERM, When::well_after_the_save, false},
                    SignalCase{"HangUpDuringTheSaveBufferFull", SIGHUP, When::during_the_save, false, true},
                    SignalCase{"TermJustAfterTheSaveBufferFull", SIGTERM, When::just_after_the_save, false, true},
                    SignalCase{"ReadingCallerTermDuringTheSave", SIGTERM, When::during_the_save, true},
                    SignalCase{"ReadingCallerHangUpDuringTheSave", SIGHUP, When::during_the_save, true},
                    SignalCase{"ReadingCallerAlarmDuringTheSave", SIGALRM, When::during_the_save, true}),
    harness::NamedCase());

// A caller on a slow line (about 38400 baud) who reads on, the last echo
// filling the output buffer to the brim while the save holds it: every
// byte reaches the caller, the last echo too, and the run ends with status
// 0.
TEST(SlowCaller, GetsEveryByteOfABufferFilledDuringTheSave) {
  DoorDirectory dir;
  dir.write_door_files(harness::caller_abc, old_message, "TITLE\r\n", brim_main_screen);
  harness::RunOptions options = message_in_one_burst(true);
  options.slow_read_bytes = 256;
  options.slow_read_interval = 50ms;
  options.time_limit = 30s;
  const harness::RunResult result = harness::run_door(dir, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 0);
  const std::string entry = harness::after_last(result.output, harness::prompt);
  EXPECT_EQ(entry.size(), brim_main_screen.size() + entry_tail.size());
  EXPECT_TRUE(entry == brim_main_screen + entry_tail)
      << "ends with " << visible(entry.substr(entry.size() - std::min(entry.size(), std::size_t{100})));
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(saved_message));
}

// ---- The idle limit and a caller who stops reading ----------------------------------

constexpr auto idle_limit = 1s;
const std::vector<std::string> idle_arguments = {"-t", "1s"};
// The bound each check allows beyond the idle limit itself.
constexpr auto idle_slack = 2s;

// A caller who stops reading ends the door this soon after the idle limit
// (of two seconds here: the door's timer slices it finely whatever its
// length). The door's own bound is one slice of 25 ms and its exit; the
// rest leaves room for a loaded machine, far below the slices of an eighth
// of the limit that were late by seconds.
constexpr auto stalled_idle_limit = 2s;
constexpr auto stalled_write_bound = 250ms;

enum class StallOn { pty, pipe, non_blocking_pipe, socket };

struct StallCase {
  const char* name;
  StallOn channel;
  bool without_timer;  // no signal may be queued for the door: it gets no timer of its own
};

class StalledWrite : public testing::TestWithParam<StallCase> {};

// The bytes waiting on the caller's side of the channel.
int queued_for_caller(int caller_side) {
  int queued = 0;
  return ::ioctl(caller_side, FIONREAD, &queued) == 0 ? queued : 0;
}

// What a door that stalls on a caller who never reads did: when its first
// bytes went out and when its writes last took any, as late as either side
// tells (the kernel's count of the bytes the door wrote with write(), for a
// pty takes bytes into buffers past what its other side yet shows; the
// bytes waiting on the caller's side, for a socket's send() is not in that
// count), and "" when the door ended within the idle limit and the bound of
// that last progress (what kept it, else).
struct Stall {
  Clock::time_point first;
  Clock::time_point last;
  std::string problem;
};

Stall watch_stall(pid_t door, int caller_side, Clock::time_point deadline) {
  Stall stall;
  long long written = 0;
  int queued = 0;
  for (;;) {
    const long long now_written = harness::io_bytes(door, "wchar:");
    const int now_queued = queued_for_caller(caller_side);
    const Clock::time_point now = Clock::now();
    if (now_written > written || now_queued != queued) {
      if (stall.first == Clock::time_point{}) stall.first = now;
      stall.last = now;
      written = std::max(written, now_written);
      queued = now_queued;
    }
    const char state = harness::process_state(door);
    if (state == 'Z' || state == '?') return stall;
    const bool progressed = stall.first != Clock::time_point{};
    if (now > (progressed ? stall.last + stalled_idle_limit + stalled_write_bound : deadline)) break;
    std::this_thread::sleep_for(1ms);
  }
  stall.problem = alive_at(door, Clock::now());
  return stall;
}

// A title screen larger than the channel holds, to a caller who never
// reads, on a pty, a pipe and a DOOR32.SYS socket, with the door's write
// timer and without it: with an idle limit the write that takes nothing for
// that long ends the door as the limit does, within a tenth of a second of
// it, with status 1 and the stored message kept ("Timed out!!" cannot reach
// such a caller).
TEST_P(StalledWrite, EndsTheDoorAfterTheIdleLimit) {
  const StallCase& sample = GetParam();
  DoorDirectory dir;
  dir.write_door_files(harness::caller_abc, old_message, std::string(std::size_t{128} * 1024, '\xB0'));
  int master = -1;
  int slave = -1;
  int sockets[2] = {-1, -1};
  harness::Pipe keys;
  harness::Pipe output;
  int door_input = keys.read_end;
  int door_output = output.write_end;
  int caller_side = output.read_end;
  std::vector<std::string> arguments = {"-t", "2s"};
  if (sample.channel == StallOn::pty) {
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    door_input = door_output = slave;
    caller_side = master;
  } else if (sample.channel == StallOn::non_blocking_pipe) {
    ASSERT_EQ(::fcntl(output.write_end, F_SETFL, O_NONBLOCK), 0);
  } else if (sample.channel == StallOn::socket) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    caller_side = sockets[0];
    const int small = 4096;
    ASSERT_EQ(::setsockopt(sockets[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::fcntl(sockets[1], F_SETFD, 0), 0);
    dir.write("DOOR32.SYS", "2\r\n" + std::to_string(sockets[1]) + "\r\n38400\r\nBBS\r\n1\r\nJoe Blow\r\nJoey\r\n");
    arguments.insert(arguments.end(), {"-d", "DOOR32.SYS"});
  }
  const auto no_queued_signals = [] {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_SIGPENDING, &none) != 0) ::_exit(121);
  };
  const Clock::time_point started = Clock::now();
  harness::Child door = harness::start_door(dir, door_input, door_output, arguments,
                                            sample.without_timer ? std::function<void()>(no_queued_signals) : nullptr);
  if (slave >= 0) ::close(slave);
  if (sockets[1] >= 0) ::close(sockets[1]);
  output.close_write();
  Stall stall = watch_stall(door.pid(), caller_side, started + 5s);
  const Clock::time_point end = Clock::now();
  if (stall.first == Clock::time_point{}) stall.problem = "no byte of the door's came";
  if (stall.problem.empty() && end < stall.first + stalled_idle_limit - 50ms) stall.problem = "ended before the limit";
  const auto ended_after = std::chrono::duration_cast<std::chrono::milliseconds>(end - stall.last);
  const harness::Ended ended = door.wait();
  for (const int fd : {master, sockets[0]}) {
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(stall.problem, "") << "ended " << ended_after.count() << " ms after the last bytes";
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exit_status, 1);
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(old_message));
}

INSTANTIATE_TEST_SUITE_P(Channels, StalledWrite,
                         testing::Values(StallCase{"Pty", StallOn::pty, false}, StallCase{"Pipe", StallOn::pipe, false},
                                         StallCase{"NonBlockingPipe", StallOn::non_blocking_pipe, false},
                                         StallCase{"Socket", StallOn::socket, false},
                                         StallCase{"PtyWithoutATimer", StallOn::pty, true},
                                         StallCase{"PipeWithoutATimer", StallOn::pipe, true}),
                         harness::NamedCase());

// Without a timer of its own, the door writes to a caller who reads in
// blocks it surely takes: every byte arrives, in order.
TEST(StalledWrite, WithoutATimerAReadingCallerGetsEveryByte) {
  DoorDirectory dir;
  const std::string title(std::size_t{128} * 1024, '\xB0');
  dir.write_door_files(harness::caller_abc, old_message, title);
  harness::RunOptions options;
  options.arguments = idle_arguments;
  options.keys = "n";
  options.type_after = harness::prompt;
  options.in_child = [] {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_SIGPENDING, &none) != 0) ::_exit(121);
  };
  const harness::RunResult result = harness::run_door(dir, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(result.output.rfind(title + "MAIN\r\n", 0) == 0) << result.output.size() << " bytes";
  EXPECT_NE(result.output.find(harness::prompt), std::string::npos);
}

// A telnet caller on a DOOR32.SYS socket who floods keys that ring the bell
// and never reads: the keys keep coming, so only the writes can tell, and
// the bells that take nothing for the idle limit end the door.
TEST(StalledWrite, TelnetCallerWhoFloodsKeysAndNeverReads) {
  DoorDirectory dir;
  harness::write_door(dir);
  int ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  const int caller = ends[0];
  const int door_end = ends[1];
  ASSERT_EQ(::fcntl(caller, F_SETFD, FD_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(caller, F_SETFL, O_NONBLOCK), 0);
  dir.write("DOOR32.SYS", "2\r\n" + std::to_string(door_end) + "\r\n38400\r\nBBS\r\n1\r\nJoe Blow\r\nJoey\r\n");
  harness::RunOptions options;
  options.channel = harness::ChannelKind::pipes;
  options.arguments = {"-d", "DOOR32.SYS", "-t", "1s"};
  options.in_child = [] {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(121);
  };
  std::string problem;
  options.after_keys = [&](pid_t door) {
    ::close(door_end);
    const Clock::time_point flooding = Clock::now();
    const std::string keys(4096, 'x');
    const auto ended = [door] { return harness::process_state(door) == 'Z'; };
    // The door takes keys as long as it can write its bells; once it
    // cannot, the keys stop going in too, and the caller only waits.
    while (!ended() && Clock::now() < flooding + idle_limit + idle_slack) {
      pollfd ready{caller, POLLOUT, 0};
      if (::poll(&ready, 1, 10) == 1) (void)!::write(caller, keys.data(), keys.size());
    }
    problem = alive_at(door, flooding + idle_limit + idle_slack);
  };
  const harness::RunResult result = harness::run_door(dir, options);
  ::close(caller);
  EXPECT_EQ(problem, "");
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(old_message));
}

// After the last key the save goes on: the held output waits half a second
// with the signals held, then as long as the idle limit.
TEST(StalledWrite, AfterTheSaveEndsTheDoorWithTheMessageSaved) {
  if (const std::string why = why_no_stall(); !why.empty()) GTEST_SKIP() << why;
  expect_saved_and_ended(big_main_screen, idle_arguments,
                         [](pid_t door) { return alive_at(door, Clock::now() + 500ms + idle_limit + idle_slack); });
}

}  // namespace
