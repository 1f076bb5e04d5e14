// The door behind a real telnet client, the tests acting as the host: they
// listen on 127.0.0.1, accept Debian's telnet client (running on a pty of
// its own, as a caller's terminal program does), offer echo and character
// mode (IAC WILL ECHO, IAC WILL SGA), write a DOOR32.SYS with the accepted
// socket's descriptor and start the door with that descriptor inherited and
// standard input and output on /dev/null. The caller types into the
// client's pty; what the door sends shows there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"
#include "harness/pty_program.h"

namespace {

using harness::DoorDirectory;
using harness::visible;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr auto time_limit = 10s;

bool telnet_client_present() { return ::access("/usr/bin/telnet", X_OK) == 0; }

// The caller's side: Debian's telnet client on a pty, at its own prompt.
class TelnetClient : public harness::PtyProgram {
 public:
  TelnetClient() : PtyProgram({"/usr/bin/telnet", "-c", "-E"}) {}
};

// The host's listening socket on 127.0.0.1, on a port of the system's
// choosing.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  // The caller's connection, inheritable by the door; -1 after the time
  // limit.
  int accept_caller() const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(time_limit).count())) != 1) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

void send_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::string door32_sys(int handle) {
  return "2\r\n" + std::to_string(handle) + "\r\n38400\r\nTest BBS\r\n1\r\nJoe Blow\r\nJoey\r\n10\r\n60\r\n1\r\n1\r\n";
}

using harness::old_message;
const std::string iac_will_echo = "\xFF\xFB\x01";
const std::string iac_will_sga = "\xFF\xFB\x03";
// The door's opening as a telnet server: WILL ECHO, WILL SGA, DO SGA, WILL
// BINARY, DO BINARY.
const std::string opening = "\xFF\xFB\x01\xFF\xFB\x03\xFF\xFD\x03\xFF\xFB\x00\xFF\xFD\x00"s;

// One call: the client connected and negotiated with, the door started on
// the socket while script plays the caller on another thread.
struct Call {
  DoorDirectory dir;
  TelnetClient client;
  Listener listener;
  int caller = -1;

  explicit Call(const std::string& main_screen = "MAIN\r\n") {
    dir.write_door_files("Nobody\r\n", old_message, "TITLE\r\n", main_screen);
    dir.remove("XTRN.DAT");
  }
  ~Call() {
    if (caller >= 0) ::close(caller);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The client at its prompt, told to show its option processing (on its
  // screen, between the door's bytes) and to connect; the host offers what
  // it offers.
  void connect(const std::string& offer = iac_will_echo + iac_will_sga) {
    ASSERT_TRUE(client.started());
    ASSERT_NE(listener.port(), 0);
    ASSERT_TRUE(client.wait_for("telnet> ")) << visible(client.screen());
    client.type("toggle options\r");
    client.type("open 127.0.0.1 " + std::to_string(listener.port()) + "\r");
    caller = listener.accept_caller();
    ASSERT_GE(caller, 0);
    ASSERT_TRUE(client.wait_for("Escape character is"));
    send_all(caller, offer);
  }

  harness::RunResult run(const std::function<void(TelnetClient&)>& script) {
    dir.write("DOOR32.SYS", door32_sys(caller));
    harness::RunOptions options;
    options.channel = harness::ChannelKind::pipes;
    options.arguments = {"-d", "DOOR32.SYS"};
    options.capture_error = true;
    options.time_limit = 20s;
    options.in_child = [] {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
    };
    std::thread caller_side([this, &script] { script(client); });
    auto result = harness::run_door(dir, options);
    // The host lets go of the connection too: the client sees it close once
    // every byte the door sent has come.
    ::close(caller);
    caller = -1;
    caller_side.join();
    client.wait_for("Connection closed");
    return result;
  }
};

const std::string prompt_end = "(y,N)";

// The caller answers y: true once the entry's first line is ready, with
// *from at its cursor move.
bool start_entry(TelnetClient& client, std::size_t* from) {
  if (!client.wait_for(prompt_end)) return false;
  const std::size_t prompt = client.screen().find(prompt_end);
  client.type("y");
  if (!client.wait_for("\x1B[6;4H", prompt)) return false;
  *from = client.screen().find("\x1B[6;4H", prompt);
  return true;
}

// Types keys and waits until next shows after *from, which then moves there.
bool type_until(TelnetClient& client, std::size_t* from, const std::string& keys, const std::string& next) {
  client.type(keys);
  if (!client.wait_for(next, *from)) return false;
  *from = client.screen().find(next, *from);
  return true;
}

class DoorOnTelnet : public testing::Test {
 protected:
  void SetUp() override {
    if (!telnet_client_present()) GTEST_SKIP() << "no telnet client (Debian's telnet)";
  }
};

TEST_F(DoorOnTelnet, TheCallerLeavesAMessage) {
  Call call;
  ASSERT_NO_FATAL_FAILURE(call.connect());
  const auto result = call.run([](TelnetClient& client) {
    std::size_t at = 0;
    if (start_entry(client, &at) && type_until(client, &at, "hello\r", "\x1B[7;4H")) client.type("world\r");
  });
  ASSERT_FALSE(result.timed_out) << visible(call.client.screen());
  EXPECT_EQ(result.exit_status, 0) << visible(result.error_output);
  EXPECT_EQ(result.error_output, "");
  EXPECT_EQ(result.output, "") << "standard output is not the caller";
  EXPECT_EQ(visible(call.dir.read(harness::message_file_name)), visible("Joey\r\nhello\r\r\nworld"));
  // The caller saw the screens, the stored message and the echoes.
  const std::string& screen = call.client.screen();
  EXPECT_NE(screen.find("TITLE\r\nMAIN\r\n\x1B[0;1;31;47m\x1B[5;4HOld author"), std::string::npos) << visible(screen);
  EXPECT_NE(screen.find("\x1B[0;1;30;47m\x1B[6;4Hhello\r\x1B[0;1;30;47m\x1B[7;4Hworld\r"), std::string::npos)
      << visible(screen);
}

// The host settles the window size itself before it starts the door; the
// client's later WILL reaches the door, which refuses it once and never
// touches ECHO or SGA. Mid-line the caller's window changes: the new size
// comes as a subnegotiation between two keys and is not a key.
TEST_F(DoorOnTelnet, NegotiationsAndAWindowSizeMidLineAreNoKeys) {
  Call call;
  ASSERT_NO_FATAL_FAILURE(call.connect(iac_will_echo + iac_will_sga + "\xFF\xFD\x1F"));  // and DO NAWS
  // The host settles the window size itself before it starts the door.
  const std::string settled = harness::read_from(
      call.caller, time_limit, [](const std::string& got) { return got.find("\xFF\xF0") != std::string::npos; });
  ASSERT_NE(settled.find("\xFF\xFA\x1F"), std::string::npos) << visible(settled);
  send_all(call.caller, "\xFF\xFD\x18");  // DO TTYPE: the client's WILL goes to the door
  const auto result = call.run([](TelnetClient& client) {
    std::size_t at = 0;
    if (!start_entry(client, &at) || !type_until(client, &at, "ab", "ab")) return;
    client.resize(30, 100);
    if (client.wait_for_count("SENT IAC SB NAWS", 2) && type_until(client, &at, "cd\r", "\x1B[7;4H"))
      client.type("ef\r");
  });
  ASSERT_FALSE(result.timed_out) << visible(call.client.screen());
  EXPECT_EQ(result.exit_status, 0) << visible(result.error_output);
  EXPECT_EQ(visible(call.dir.read(harness::message_file_name)), visible("Joey\r\nabcd\r\r\nef"));
  const std::string& trace = call.client.screen();
  EXPECT_NE(trace.find("SENT IAC SB NAWS 0 100 (100) 0 30 (30)"), std::string::npos) << visible(trace);
  EXPECT_NE(trace.find("RCVD DONT TERMINAL TYPE"), std::string::npos) << visible(trace);
  // The door only ever refuses: no WILL or DO, and nothing about the
  // options the host settled.
  for (const char* never : {"RCVD WONT ECHO", "RCVD DONT ECHO", "RCVD WONT SUPPRESS GO AHEAD",
                            "RCVD DONT SUPPRESS GO AHEAD", "RCVD DONT NAWS", "RCVD DO ", "RCVD WILL "}) {
    EXPECT_EQ(trace.find(never, trace.find(prompt_end)), std::string::npos) << never << "\n" << visible(trace);
  }
}

// 0xFF is data both ways: in a screen it leaves as IAC IAC and shows as
// one byte; typed, the client sends IAC IAC and the door stores one 0xFF.
TEST_F(DoorOnTelnet, ByteFFInAScreenAndTyped) {
  Call call("MAIN\xFF|\r\n");
  // And BINARY both ways.
  ASSERT_NO_FATAL_FAILURE(call.connect(iac_will_echo + iac_will_sga + "\xFF\xFB\x00\xFF\xFD\x00"s));
  const auto result = call.run([](TelnetClient& client) {
    std::size_t at = 0;
    if (start_entry(client, &at) && type_until(client, &at,
                                               "a\xFF"
                                               "b\r",
                                               "\x1B[7;4H"))
      client.type("\xFF\r");
  });
  ASSERT_FALSE(result.timed_out) << visible(call.client.screen());
  EXPECT_EQ(result.exit_status, 0) << visible(result.error_output);
  EXPECT_EQ(visible(call.dir.read(harness::message_file_name)), visible("Joey\r\na\xFF"
                                                                        "b\r\r\n\xFF"));
  const std::string& screen = call.client.screen();
  EXPECT_NE(screen.find("TITLE\r\nMAIN\xFF|\r\n"), std::string::npos) << visible(screen);
  EXPECT_NE(screen.find("\x1B[6;4Ha\xFF"
                        "b\r"),
            std::string::npos)
      << visible(screen);
  EXPECT_NE(screen.find("\x1B[7;4H\xFF\r"), std::string::npos) << visible(screen);
}

// The caller closes the client while typing: a hang-up, nothing saved.
TEST_F(DoorOnTelnet, ClosingTheClientIsAHangUp) {
  Call call;
  ASSERT_NO_FATAL_FAILURE(call.connect());
  const auto result = call.run([](TelnetClient& client) {
    std::size_t at = 0;
    if (start_entry(client, &at) && type_until(client, &at, "half a line", "half a line")) client.hang_up();
  });
  ASSERT_FALSE(result.timed_out) << visible(call.client.screen());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(visible(call.dir.read(harness::message_file_name)), visible(old_message));
  EXPECT_EQ(call.dir.names(),
            (std::vector<std::string>{"DOOR32.SYS", harness::message_file_name, "QOVIMAIN.ANS", "QOVITIT.ANS"}));
}

// --telnet: the door as the server side on standard input and output. Its
// opening comes first; the client's answers, a command, a window size and
// its offers of NAWS are no keys, and each offer is refused; IAC IAC is a
// typed 0xFF, each 0xFF of a screen leaves doubled; and with no DO BINARY
// from the client, each echoed Enter leaves as CR NUL.
TEST(TelnetOnStandardIo, SpeaksTelnetOnThePipes) {
  DoorDirectory dir;
  dir.write_door_files("Joe\r\n", old_message, "TITLE\r\n", "MAIN\xFF|\r\n");
  harness::RunOptions options;
  options.channel = harness::ChannelKind::pipes;
  options.arguments = {"--telnet"};
  options.keys =
      "\xFF\xFD\x01\xFF\xFD\x03\xFF\xFB\x1F\xFF\xF1y"
      "a\xFF\xFF"
      "b\xFF\xFA\x1F\x00\x50\x00\x18\xFF\xF0\r\0"
      "c\xFF\xFB\x1F\r\n"s;
  const auto result = harness::run_door(dir, options);
  ASSERT_FALSE(result.timed_out) << visible(result.output);
  EXPECT_EQ(result.exit_status, 0) << visible(result.output);
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible("Joe\r\na\xFF"
                                                                   "b\r\r\nc"));
  // Every key came in one read: both refusals go out before the entry.
  EXPECT_EQ(visible(result.output),
            visible(harness::joined({opening, "TITLE\r\nMAIN\xFF\xFF|\r\n", harness::old_message_shown,
                                     "\xFF\xFE\x1F\xFF\xFE\x1F", "MAIN\xFF\xFF|\r\n", harness::header_line("Joe\n"),
                                     harness::first_line_typing,
                                     "a\xFF\xFF"
                                     "b\r"s,
                                     "\0"s, harness::second_line_typing, "c\r\0"s})));
}

// The harness's own caller: typing more than the pty holds into a program
// in raw mode that reads nothing (a stalled client) gives up at the time
// limit, and says so.
TEST(PtyProgram, TypingIntoAProgramThatReadsNothingEndsAtTheLimit) {
  harness::PtyProgram stalled({"/bin/sh", "-c", "stty raw -echo && echo ready && exec sleep 60"});
  ASSERT_TRUE(stalled.wait_for("ready")) << visible(stalled.screen());
  const auto started = Clock::now();
  EXPECT_FALSE(stalled.type(std::string(1 << 20, 'a'), 500ms));
  EXPECT_LT(Clock::now() - started, time_limit);
}

}  // namespace
