// The console: raw mode on a terminal and its restoration on every way out,
// key bytes, standard input, terminal output buffering and the exit status.
// Everything that ends a process runs in a forked child with a time limit;
// the child leaves only through the layer or _exit.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/case_name.h"
#include "harness/child.h"
#include "harness/console_child.h"
#include "harness/door_process.h"
#include "textio/console.h"
#include "textio/internal.h"
#include "textio/process.h"
#include "textio/text_files.h"

namespace {

using harness::Child;
using harness::ConsoleChild;
using harness::ConsoleSetUp;
using harness::DoorDirectory;
using harness::Ended;
using harness::Keys;
using harness::Pipe;
using harness::PrintTo;
using harness::Pty;
using harness::read_bytes;
using harness::tell;
using harness::visible;
using harness::wait_for_go;
using harness::write_bytes;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

constexpr auto time_limit = 10s;

// ---- Raw mode -------------------------------------------------------------------

struct WayOut {
  const char* name;
  int signal;       // sent while the child waits for a key; 0: a key is typed
  int exit_status;  // -1 when the signal ends it
  int killed_by;
};

// Every signal whose default ends the process, as a host's timer, a CPU
// limit, a sysop or a fault sends it: each puts the terminal back first.
const WayOut ways_out[] = {
    {"exit_process", 0, 0, 0},
    {"SIGTERM", SIGTERM, -1, SIGTERM},
    {"SIGINT", SIGINT, -1, SIGINT},
    {"SIGQUIT", SIGQUIT, -1, SIGQUIT},
    {"SIGHUP is a hang-up", SIGHUP, 1, 0},
    {"SIGALRM", SIGALRM, -1, SIGALRM},
    {"SIGXCPU", SIGXCPU, -1, SIGXCPU},
    {"SIGUSR1", SIGUSR1, -1, SIGUSR1},
    {"SIGUSR2", SIGUSR2, -1, SIGUSR2},
    {"SIGVTALRM", SIGVTALRM, -1, SIGVTALRM},
    {"SIGPROF", SIGPROF, -1, SIGPROF},
    {"SIGPWR", SIGPWR, -1, SIGPWR},
    {"SIGIO", SIGIO, -1, SIGIO},
    {"SIGSTKFLT", SIGSTKFLT, -1, SIGSTKFLT},
    {"SIGABRT", SIGABRT, -1, SIGABRT},
    {"SIGSYS", SIGSYS, -1, SIGSYS},
    {"SIGSEGV", SIGSEGV, -1, SIGSEGV},
    {"SIGBUS", SIGBUS, -1, SIGBUS},
    {"SIGFPE", SIGFPE, -1, SIGFPE},
    {"SIGILL", SIGILL, -1, SIGILL},
    {"SIGTRAP", SIGTRAP, -1, SIGTRAP},
    {"SIGRTMIN", SIGRTMIN, -1, SIGRTMIN},
    {"SIGRTMIN+5", SIGRTMIN + 5, -1, SIGRTMIN + 5},
    {"SIGRTMAX", SIGRTMAX, -1, SIGRTMAX},
};

class RawMode : public ::testing::TestWithParam<WayOut> {};

TEST_P(RawMode, IsSetAtStartAndRestoredOnTheWayOut) {
  const WayOut& way = GetParam();
  ConsoleChild child({}, [](ConsoleChild& self) {
    self.say('R');
    const unsigned char key = textio::read_key();
    textio::exit_process(key == 'q' ? 0 : 2);
  });
  const termios& original = child.pty_before;
  // A fresh pty is cooked; the test means nothing otherwise.
  ASSERT_NE(original.c_lflag & ICANON, 0U);
  ASSERT_NE(original.c_lflag & ECHO, 0U);
  ASSERT_NE(original.c_iflag & ICRNL, 0U);
  ASSERT_NE(original.c_oflag & OPOST, 0U);
  ASSERT_EQ(child.said(), "R");

  const termios raw = child.pty.settings();
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0U);
  EXPECT_EQ(raw.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | BRKINT | PARMRK | INPCK), 0U);
  EXPECT_EQ(raw.c_oflag & OPOST, 0U);
  EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(raw.c_cflag & PARENB, 0U);
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);

  if (way.signal != 0) {
    ::kill(child.pid(), way.signal);
  } else {
    child.type("q");
  }
  const Ended ended = child.wait();
  ASSERT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_status, way.exit_status);
  EXPECT_EQ(ended.signal, way.killed_by);

  const termios after = child.pty.settings();
  EXPECT_EQ(after.c_iflag, original.c_iflag);
  EXPECT_EQ(after.c_oflag, original.c_oflag);
  EXPECT_EQ(after.c_cflag, original.c_cflag);
  EXPECT_EQ(after.c_lflag, original.c_lflag);
  EXPECT_EQ(0, std::memcmp(after.c_cc, original.c_cc, sizeof after.c_cc));
}

INSTANTIATE_TEST_SUITE_P(Console, RawMode, ::testing::ValuesIn(ways_out), harness::NamedCase());

void expect_same_settings(const termios& got, const termios& wanted) {
  EXPECT_TRUE(harness::same_terminal_settings(got, wanted));
}

bool is_raw(const termios& settings) { return (settings.c_lflag & (ICANON | ECHO | ISIG)) == 0; }

// A stack that runs out: the fault's handler has a stack of its own, so
// the terminal is put back before SIGSEGV ends the process.
int recurse(volatile int* depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(*depth);
  *depth = *depth + 1;
  // Always true; the compiler cannot know it.
  if (*depth > 0) return recurse(depth) + frame[0];
  return frame[0];
}

TEST(RawModeEnd, StackOverflowRestoresTheTerminal) {
  const ConsoleSetUp small_stack{.before_start = [](ConsoleChild&) {
    const rlimit limit{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_STACK, &limit);
  }};
  ConsoleChild child(small_stack, [](ConsoleChild& self) {
    self.say('R');
    self.wait_for_go();
    volatile int depth = 0;
    ::_exit(recurse(&depth));
  });
  ASSERT_EQ(child.said(), "R");
  ASSERT_TRUE(is_raw(child.pty.settings()));
  child.go();
  const Ended ended = child.wait();
  ASSERT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.signal, SIGSEGV);
  expect_same_settings(child.pty.settings(), child.pty_before);
}

struct HeldCase {
  const char* name;
  int signal;
  bool held;        // waits for the release
  int exit_status;  // -1: ends by the signal
};

const HeldCase held_cases[] = {
    {"SIGHUP", SIGHUP, true, 1},      {"SIGTERM", SIGTERM, true, -1},   {"SIGINT", SIGINT, true, -1},
    {"SIGALRM", SIGALRM, true, -1},   {"SIGXCPU", SIGXCPU, true, -1},   {"SIGUSR1", SIGUSR1, true, -1},
    {"SIGRTMIN", SIGRTMIN, true, -1}, {"SIGRTMAX", SIGRTMAX, true, -1}, {"SIGSEGV", SIGSEGV, false, -1},
    {"SIGBUS", SIGBUS, false, -1},    {"SIGFPE", SIGFPE, false, -1},    {"SIGILL", SIGILL, false, -1},
    {"SIGTRAP", SIGTRAP, false, -1},  {"SIGSYS", SIGSYS, false, -1},
};

class HeldDuringSave : public ::testing::TestWithParam<HeldCase> {};

// Signals a child that holds the signals (it has said 'H' and waits for
// the go, then says 'A', releases, and would say 'X'): a held signal waits
// for the release and then ends it; one never held ends it at once.
void expect_signal_during_hold(ConsoleChild& child, const HeldCase& sample) {
  ASSERT_EQ(child.said(), "H");
  ::kill(child.pid(), sample.signal);
  if (!sample.held) {
    const Ended ended = child.wait();
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.signal, sample.signal);
    EXPECT_EQ(child.said(1, 100ms), "");
    return;
  }
  child.go();
  EXPECT_EQ(child.said(2, 1s), "A") << "the held signal did not wait, or did not act on release";
  const Ended ended = child.wait();
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_status, sample.exit_status);
  EXPECT_EQ(ended.signal, sample.exit_status == -1 ? sample.signal : 0);
}

// While the save holds them the asynchronous signals wait, and take effect
// on the release; a fault's signal is never held.
TEST_P(HeldDuringSave, WaitsForTheReleaseOrNot) {
  const HeldCase& sample = GetParam();
  ConsoleChild child({}, [](ConsoleChild& self) {
    {
      textio::begin_save();
      const textio::SignalHold hold;
      self.say('H');
      self.wait_for_go();
      self.say('A');  // still here after the signal
    }
    self.say('X');  // never: the signal has ended it at the release
    textio::exit_process(0);
  });
  expect_signal_during_hold(child, sample);
  expect_same_settings(child.pty.settings(), child.pty_before);
}

INSTANTIATE_TEST_SUITE_P(Console, HeldDuringSave, ::testing::ValuesIn(held_cases), harness::NamedCase());

// The guard holds for its scope: a held signal takes effect when the
// outermost guard ends, and a guard inside it changes nothing.
TEST(SignalHold, ReleasesAtTheEndOfItsScope) {
  for (const HeldCase& sample : {held_cases[0], held_cases[1]}) {
    SCOPED_TRACE(sample.name);
    ConsoleChild child({.keys = Keys::none}, [](ConsoleChild& self) {
      {
        const textio::SignalHold outer;
        {
          const textio::SignalHold inner;
          self.say('H');
          self.wait_for_go();
        }
        self.say('A');  // the inner guard's end released nothing
      }
      self.say('X');  // never: the signal has ended it
      textio::exit_process(0);
    });
    expect_signal_during_hold(child, sample);
  }
}

// Under nohup the host hands SIGHUP over as ignored: it stays ignored, and
// only the end of input ends the door.
TEST(IgnoredSignals, StayIgnored) {
  const ConsoleSetUp under_nohup{.keys = Keys::pipe, .before_start = [](ConsoleChild&) {
                                   if (::signal(SIGHUP, SIG_IGN) == SIG_ERR || ::signal(SIGUSR1, SIG_IGN) == SIG_ERR)
                                     ::_exit(121);
                                 }};
  ConsoleChild child(under_nohup, [](ConsoleChild& self) {
    self.say('R');
    for (;;) self.report(static_cast<char>(textio::read_key()));
  });
  ASSERT_EQ(child.said(), "R");
  ::kill(child.pid(), SIGHUP);
  ::kill(child.pid(), SIGUSR1);
  child.type("k");
  EXPECT_EQ(child.reported(1), "k") << "a signal handed over as ignored ended the door";
  child.end_input();
  child.expect_end(1);
}

// ---- Stop and continue ----------------------------------------------------------------

bool reaches_state(pid_t pid, char state) {
  const auto deadline = Clock::now() + time_limit;
  while (harness::process_state(pid) != state) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool settings_become(const Pty& pty, bool raw) {
  const auto deadline = Clock::now() + time_limit;
  while (is_raw(pty.settings()) != raw) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A session on the pty as a shell runs it: the child is the shell (the
// session leader, on the pty as its controlling terminal) and starts the
// door in a process group of its own in the foreground; on 'b' it takes
// the terminal back for its own group, on 'f' it gives it to the door
// again, as bg and fg do. The door waits on a pipe, never reading the
// terminal, so that a background read cannot stop it.
TEST(StopAndContinue, RestoresOnStopAndSetsRawAgainOnlyInTheForeground) {
  Pty pty;
  const termios original = pty.settings();
  Pipe report;
  Pipe commands;
  Pipe never;
  Child shell([&] {
    if (::setsid() < 0 || ::ioctl(pty.slave, TIOCSCTTY, 0) != 0) ::_exit(110);
    ::close(pty.master);
    if (::signal(SIGTTOU, SIG_IGN) == SIG_ERR) ::_exit(111);
    const pid_t door = ::fork();
    if (door == 0) {
      ::setpgid(0, 0);
      if (::signal(SIGTTOU, SIG_DFL) == SIG_ERR) ::_exit(112);
      ::dup2(pty.slave, STDIN_FILENO);
      textio::start_console();
      const pid_t me = ::getpid();
      if (::write(report.write_end, &me, sizeof me) != sizeof me) ::_exit(113);
      wait_for_go(never.read_end);
      textio::exit_process(0);
    }
    ::setpgid(door, door);
    if (::tcsetpgrp(pty.slave, door) != 0) ::_exit(114);
    for (;;) {
      char command = 0;
      if (::read(commands.read_end, &command, 1) != 1) ::_exit(0);
      if (::tcsetpgrp(pty.slave, command == 'b' ? ::getpgrp() : door) != 0) ::_exit(115);
      tell(report.write_end, 'D');
    }
  });
  report.close_write();
  commands.close_read();
  never.close_read();
  pid_t door = 0;
  const std::string pid_bytes = read_bytes(report.read_end, sizeof door);
  ASSERT_EQ(pid_bytes.size(), sizeof door);
  std::memcpy(&door, pid_bytes.data(), sizeof door);
  ASSERT_TRUE(settings_become(pty, true)) << "not raw at start";

  ::kill(door, SIGTSTP);
  ASSERT_TRUE(reaches_state(door, 'T'));
  expect_same_settings(pty.settings(), original);

  // Stopped, the sysop's shell changes a setting; then bg.
  termios changed = pty.settings();
  changed.c_cc[VERASE] = 0x08;
  ASSERT_EQ(::tcsetattr(pty.master, TCSANOW, &changed), 0);
  tell(commands.write_end, 'b');
  ASSERT_EQ(read_bytes(report.read_end, 1), "D");
  ::kill(door, SIGCONT);
  // Asleep on its pipe again, the door has run its handler.
  ASSERT_TRUE(reaches_state(door, 'S'));
  EXPECT_FALSE(is_raw(pty.settings())) << "raw mode set from the background";

  // fg: the door has the terminal again and takes raw mode.
  tell(commands.write_end, 'f');
  ASSERT_EQ(read_bytes(report.read_end, 1), "D");
  ::kill(door, SIGCONT);
  EXPECT_TRUE(settings_become(pty, true)) << "not raw again in the foreground";

  // The way out puts back the settings as they were when it was continued.
  ::kill(door, SIGTERM);
  EXPECT_TRUE(settings_become(pty, false));
  expect_same_settings(pty.settings(), changed);
  ::kill(door, SIGKILL);
}

// A door that leads its own session (a host that started it with setsid on
// the caller's pty) is in an orphaned process group, where the system
// discards a stop: SIGTSTP leaves it running, and it runs on in raw mode,
// not in the cooked mode it put back for the stop.
TEST(StopAndContinue, AStopThatDoesNotHappenKeepsRawMode) {
  const ConsoleSetUp session_leader{.before_start = [](ConsoleChild& self) {
    if (::setsid() < 0 || ::ioctl(self.pty.slave, TIOCSCTTY, 0) != 0) ::_exit(110);
  }};
  ConsoleChild door(session_leader, [](ConsoleChild& self) {
    self.say('R');
    // The SIGTSTP sent before the go has been handled by the time the
    // read returns.
    self.wait_for_go();
    termios now{};
    self.say(::tcgetattr(STDIN_FILENO, &now) == 0 && is_raw(now) ? 'r' : 'c');
    textio::exit_process(0);
  });
  ASSERT_EQ(door.said(), "R");
  ASSERT_TRUE(is_raw(door.pty.settings()));
  ::kill(door.pid(), SIGTSTP);
  door.go();
  EXPECT_EQ(door.said(), "r") << "left in cooked mode by a stop that never happened";
  door.expect_end(0);
}

// Keys typed before the raw mode was set are kept, not flushed.
TEST(RawModeStart, KeepsKeysTypedAhead) {
  const ConsoleSetUp started_on_go{.before_start = [](ConsoleChild& self) { self.wait_for_go(); }};
  ConsoleChild child(started_on_go, [](ConsoleChild& self) {
    const unsigned char first = textio::read_key();
    const unsigned char second = textio::read_key();
    self.report(static_cast<char>(first));
    self.report(static_cast<char>(second));
    textio::exit_process(0);
  });
  child.type("ab");
  // The echo shows that the terminal has taken the keys in.
  EXPECT_EQ(read_bytes(child.pty.master, 2), "ab");
  child.go();
  EXPECT_EQ(child.reported(2), "ab");
  child.expect_end(0);
}

// ---- Keys -------------------------------------------------------------------------

// Every byte arrives as typed, DEL as Backspace; no byte stops the process.
// (A line feed or zero byte right after a CR is the exception, below.)
const std::string typed = "\x7F\x03\x00\x0D\xFF\x1A\x0A\x08\x04\x11\x13\x16\x0F\x1C\x1B\x80z"s;
const std::string delivered = "\x08\x03\x00\x0D\xFF\x1A\x0A\x08\x04\x11\x13\x16\x0F\x1C\x1B\x80z"s;

TEST(ReadKey, DeliversEveryByteOnARawTerminalAndFromAPipe) {
  for (const Keys keys : {Keys::pty, Keys::pipe}) {
    SCOPED_TRACE(keys == Keys::pty ? "raw terminal" : "pipe");
    ConsoleChild child({.keys = keys}, [](ConsoleChild& self) {
      self.say('R');
      for (std::size_t i = 0; i < typed.size(); ++i) self.report(static_cast<char>(textio::read_key()));
      textio::exit_process(0);
    });
    ASSERT_EQ(child.said(), "R");
    child.type(typed);
    EXPECT_EQ(visible(child.reported(typed.size())), visible(delivered));
    const Ended ended = child.wait();
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.exit_status, 0) << "the process goes on after Ctrl-C";
    if (keys == Keys::pty) {
      EXPECT_EQ(read_bytes(child.pty.master, 1, 100ms), "") << "keys are never echoed";
    }
  }
}

// A line feed or zero byte directly after a CR is the rest of a telnet
// client's Enter: dropped, also when it comes in a later read. Every other
// line feed and zero byte is a key.
struct EnterCase {
  const char* name;
  std::vector<std::string> writes;  // each written once the keys before it are taken
  std::string delivered;
};

const EnterCase enter_cases[] = {
    {"CR LF and CR NUL", {"a\r\nb\r\0c"s}, "a\rb\rc"},
    {"only the one byte after the CR", {"\r\0\n\r\n\0x"s}, "\r\n\r\0x"s},
    {"CR CR LF", {"\r\r\nz"s}, "\r\rz"},
    {"line feeds and zero bytes alone", {"\n\0\n\0"s}, "\n\0\n\0"s},
    {"split across reads", {"q\r", "\ns\r", "\0t"s}, "q\rs\rt"},
};

class EnterRule : public ::testing::TestWithParam<EnterCase> {};

TEST_P(EnterRule, DropsTheByteAfterACarriageReturn) {
  const EnterCase& sample = GetParam();
  ConsoleChild child({.keys = Keys::pipe}, [](ConsoleChild& self) {
    for (;;) self.report(static_cast<char>(textio::read_key()));
  });
  std::string got;
  for (const std::string& bytes : sample.writes) {
    child.type(bytes);
    // Whatever of these keys comes out has come out once the next write
    // could start a new read.
    got += child.reported(sample.delivered.size() - got.size(), 100ms);
  }
  child.end_input();
  got += child.reported(sample.delivered.size() + 1 - got.size(), 1s);
  EXPECT_EQ(visible(got), visible(sample.delivered));
  child.expect_end(1);
}

INSTANTIATE_TEST_SUITE_P(Console, EnterRule, ::testing::ValuesIn(enter_cases), harness::NamedCase());

// A signal that interrupts the wait, and a non-blocking descriptor from the
// host, are waited through: the key that comes later is delivered.
TEST(ReadKey, WaitsThroughInterruptionsAndNonBlockingInput) {
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    // The host's descriptor: the flag is on the pipe both sides share.
    const ConsoleSetUp set_up{
        .keys = Keys::pipe, .before_start = [non_blocking](ConsoleChild&) {
          if (non_blocking && ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK) != 0)
            ::_exit(122);
        }};
    ConsoleChild child(set_up, [](ConsoleChild& self) {
      struct sigaction interrupting = {};
      interrupting.sa_handler = [](int) {};  // no SA_RESTART: the wait fails with EINTR
      ::sigaction(SIGUSR1, &interrupting, nullptr);
      self.say('R');
      self.report(static_cast<char>(textio::read_key()));
      textio::exit_process(0);
    });
    ASSERT_EQ(child.said(), "R");
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(10ms);
      ::kill(child.pid(), SIGUSR1);
    }
    EXPECT_EQ(child.reported(1, 50ms), "") << "a key before any was typed";
    child.type("k");
    EXPECT_EQ(child.reported(1), "k");
    child.expect_end(0);
  }
}

// A caller who has gone: the end of input ends the process with status 1,
// after the keys that did arrive.
TEST(ReadKey, EndOfInputEndsTheProcessWithStatusOne) {
  for (const Keys keys : {Keys::pipe, Keys::pty}) {
    SCOPED_TRACE(keys == Keys::pty ? "pty hung up" : "pipe closed");
    ConsoleChild child({.keys = keys}, [](ConsoleChild& self) {
      self.say('R');
      for (;;) self.report(static_cast<char>(textio::read_key()));
    });
    ASSERT_EQ(child.said(), "R");
    child.type("ab");
    EXPECT_EQ(child.reported(2), "ab");
    child.end_input();
    child.expect_end(1);
  }
}

// ---- Standard input ---------------------------------------------------------------

TEST(ReadInputByte, ReadsStandardInputAsATextFile) {
  ConsoleChild child({.keys = Keys::pipe}, [](ConsoleChild& self) {
    for (int byte = textio::read_input_byte(); byte >= 0; byte = textio::read_input_byte())
      self.report(static_cast<char>(byte));
    textio::exit_process(textio::read_input_byte() == -1 ? 0 : 2);
  });
  child.type(
      "A\r\n\rB\xFF\x1A"
      "C\r\n");
  child.end_input();
  EXPECT_EQ(visible(child.reported(10)), visible("A\nB\xFF"));
  const Ended ended = child.wait();
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_status, 0) << "the end of input must stay -1";
}

TEST(ReadInputByte, TakesOneKeyOnARawTerminal) {
  ConsoleChild child({}, [](ConsoleChild& self) {
    self.say('R');
    for (int i = 0; i < 2; ++i) {
      const int byte = textio::read_input_byte();
      if (byte < 0) textio::exit_process(2);
      self.report(static_cast<char>(byte));
    }
    textio::exit_process(0);
  });
  ASSERT_EQ(child.said(), "R");
  child.type("x");
  EXPECT_EQ(child.reported(1), "x") << "a single key, no line needed";
  child.type("\r");
  EXPECT_EQ(visible(child.reported(1)), "\\x0A") << "Enter ends a line";
  child.expect_end(0);
}

// ---- Terminal output --------------------------------------------------------------

// Output waits in the buffer, on a pipe and in a regular file alike, until
// the door reads from the caller, and the rest until the process ends; a
// full buffer goes out at once, in one write.
TEST(TerminalOutput, WaitsUntilTheNextReadOrTheEnd) {
  for (const bool into_file : {false, true}) {
    SCOPED_TRACE(into_file ? "regular file" : "pipe");
    DoorDirectory directory;
    directory.write("OUT", "");
    Pipe output;
    const int file = ::open(directory.path_of("OUT").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    const std::string big(20000, 'b');
    ConsoleChild child({.keys = Keys::pipe, .output = into_file ? file : output.write_end}, [&](ConsoleChild& self) {
      textio::terminal_print("%s\n", std::string(600, 'x').c_str());
      self.say('R');
      self.wait_for_go();
      textio::terminal_print("%s", big.c_str());
      self.say('F');
      self.wait_for_go();
      const unsigned char key = textio::read_key();
      textio::terminal_print("%c", key);
      textio::exit_process(0);
    });
    ::close(file);
    output.close_write();
    const auto out_so_far = [&](std::size_t count, std::chrono::milliseconds limit) {
      return into_file ? directory.read("OUT") : read_bytes(output.read_end, count, limit);
    };
    ASSERT_EQ(child.said(), "R");
    std::string got = out_so_far(1, 100ms);
    EXPECT_EQ(got, "") << "out before the buffer was full or a key was read";
    child.go();
    ASSERT_EQ(child.said(), "F");
    const std::string all = std::string(600, 'x') + "\r\n" + big;
    got += out_so_far(16384, time_limit);
    EXPECT_EQ(got.size(), 16384U) << "a full buffer goes out whole";
    EXPECT_TRUE(all.compare(0, 16384, got) == 0);
    child.go();
    if (!into_file) got += read_bytes(output.read_end, all.size() - got.size());
    if (into_file) {
      const auto deadline = Clock::now() + time_limit;
      while (directory.read("OUT").size() < all.size() && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
      got = directory.read("OUT");
    }
    EXPECT_EQ(got.size(), all.size()) << "not all out before the read";
    child.type("k");
    const Ended ended = child.wait();
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.exit_status, 0);
    if (into_file) {
      EXPECT_TRUE(directory.read("OUT") == all + "k") << "exit_process did not write out the rest";
    } else {
      EXPECT_EQ(read_bytes(output.read_end, 1), "k") << "exit_process did not write out the rest";
    }
  }
}

// On the raw terminal the caller gets exactly the layer's bytes: its CR LF
// for each line feed, no second CR from the terminal.
TEST(TerminalOutput, PtyGetsExactlyTheBytesPrinted) {
  ConsoleChild child({.output_on_pty = true}, [](ConsoleChild& self) {
    textio::terminal_print("a\nb\r\n%c%s", 0, "\x1B[0m\t\xB0\n");
    self.say('R');
    textio::read_key();
    textio::exit_process(0);
  });
  ASSERT_EQ(child.said(), "R");
  const std::string expected = "a\r\nb\r\r\n\0\x1B[0m\t\xB0\r\n"s;
  EXPECT_EQ(visible(read_bytes(child.pty.master, expected.size())), visible(expected));
  child.type("q");
  child.expect_end(0);
}

// A non-blocking pipe that fills up is waited on, not given up: every byte
// arrives, however slowly the caller reads.
TEST(TerminalOutput, FullNonBlockingPipeLosesNothing) {
  Pipe output;
  ASSERT_EQ(::fcntl(output.write_end, F_SETFL, ::fcntl(output.write_end, F_GETFL) | O_NONBLOCK), 0);
  const std::string line = std::string(99, 'o') + "\n";
  constexpr int lines = 3000;  // several times what a pipe holds
  ConsoleChild child({.keys = Keys::none, .output = output.write_end}, [&](ConsoleChild&) {
    output.close_read();
    for (int i = 0; i < lines; ++i) {
      if (textio::terminal_print("%s", line.c_str()) != 100) textio::exit_process(2);
    }
    textio::exit_process(0);
  });
  output.close_write();
  std::this_thread::sleep_for(100ms);  // let the pipe fill
  std::string expected;
  for (int i = 0; i < lines; ++i) expected += std::string(99, 'o') + "\r\n";
  const std::string got = read_bytes(output.read_end, expected.size());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  child.expect_end(0);
}

// Output held for a save beyond the room kept for it, to a caller on a full
// channel who reads slowly: each write while the signals are held waits at
// most half a second, and what it could not hand over waits for the
// release. Every byte arrives, and the run ends as it would.
TEST(TerminalOutput, HeldOutputBeyondItsRoomLosesNothing) {
  Pipe output;
  ASSERT_GT(::fcntl(output.write_end, F_SETPIPE_SZ, 4096), 0);
  const std::string full(4096, 'f');
  ASSERT_EQ(::write(output.write_end, full.data(), full.size()), static_cast<ssize_t>(full.size()));
  const std::string held(std::size_t{24} * 1024, 'h');
  ConsoleChild child({.keys = Keys::none, .output = output.write_end}, [&](ConsoleChild&) {
    output.close_read();
    {
      textio::begin_save();
      const textio::SignalHold hold;
      textio::terminal_print("%s", held.c_str());
    }
    textio::exit_process(0);
  });
  output.close_write();
  // About 20 KB a second: less than the held output in half a second.
  std::string got;
  const auto deadline = Clock::now() + time_limit;
  while (got.size() < full.size() + held.size() && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    got += read_bytes(output.read_end, std::min<std::size_t>(1024, full.size() + held.size() - got.size()), 1s);
  }
  EXPECT_EQ(got.size(), full.size() + held.size());
  EXPECT_TRUE(got == full + held);
  child.expect_end(0);
}

// A caller who has gone does not kill the door through SIGPIPE: the
// failed write-out ends it with status 1, as a hang-up does.
TEST(TerminalOutput, WriteToAClosedPipeIsAHangUp) {
  Pipe output;
  ConsoleChild child({.keys = Keys::none, .output = output.write_end}, [&](ConsoleChild& self) {
    output.close_read();
    self.wait_for_go();
    textio::terminal_print("%s", "gone");
    textio::exit_process(5);
  });
  output.close_read();
  output.close_write();
  child.go();
  child.expect_end(1);
}

// ---- Ending -------------------------------------------------------------------------

TEST(ExitProcess, HandsTheLowEightBitsToTheHost) {
  const std::pair<int, int> statuses[] = {{0, 0}, {1, 1}, {-1, 255}, {-2, 254}, {255, 255}, {256, 0}, {300, 44}};
  for (const auto& [status, seen] : statuses) {
    SCOPED_TRACE("exit_process(" + std::to_string(status) + ")");
    const int wanted = status;
    Child child([wanted] { textio::exit_process(wanted); });
    const Ended ended = child.wait();
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.exit_status, seen);
  }
}

// Pending output of an open stream reaches the disk.
TEST(ExitProcess, WritesOutAndClosesWhatIsOpen) {
  DoorDirectory directory;
  const std::string text_file = directory.path_of("OPEN.TXT");
  Child child([&] {
    const int handle = ::open(text_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    textio::TextStream* stream = handle < 0 ? nullptr : textio::detail::stream_on_handle(handle, true);
    if (stream == nullptr) ::_exit(100);
    textio::write_text(stream, "left\nbehind\n");
    textio::exit_process(3);
  });
  const Ended ended = child.wait();
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_status, 3);
  EXPECT_EQ(directory.read("OPEN.TXT"), "left\r\nbehind\r\n");
}

// A stream whose close could not write out is still closed at the end.
TEST(ExitProcess, EndsAfterACloseThatFailed) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  Child child([] {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    textio::TextStream* stream = full < 0 ? nullptr : textio::detail::stream_on_handle(full, true);
    if (stream == nullptr) ::_exit(100);
    textio::write_text(stream, "lost\n");
    if (textio::close_file(stream) != -1) ::_exit(101);
    textio::exit_process(7);
  });
  const Ended ended = child.wait();
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_status, 7);
}

}  // namespace
