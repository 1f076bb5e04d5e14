// --utf8=auto: the door asks the caller's terminal whether it shows UTF-8
// (CR, U+00E9 in UTF-8, a cursor position request) and takes the column of
// its report: 2 is UTF-8, anything else, or no report within 500 ms, is
// code page 437. Checked behind libvterm as a UTF-8 terminal and as one that
// shows code page 437, behind tmux, behind a terminal that never answers or
// answers late, and through Debian's telnet and libtelnet's client with the
// door as their telnet server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"
#include "harness/pty_program.h"
#include "harness/screen.h"

namespace {

using harness::DoorDirectory;
using harness::Screen;
using harness::visible;
using namespace std::chrono_literals;
using namespace std::string_literals;

// What the door writes to ask, and what it writes over it once answered.
const std::string probe = "\r\xC3\xA9\x1B[6n";
const std::string wipe = "\r  \r";
// A title and a main screen with art: a lower half block, 0xDC.
const std::string title = "T\xDC\r\n";
const std::string main_screen = "M\xDC\r\n";
const std::string half_block_in_utf8 = "\xE2\x96\x84";

void write_art_door(const DoorDirectory& dir) {
  dir.write_door_files("Joe\r\n", harness::old_message, title, main_screen);
}

harness::RunOptions auto_options(const std::string& keys) {
  harness::RunOptions options;
  options.arguments = {"--utf8=auto"};
  options.keys = keys;
  return options;
}

// libvterm as the caller's terminal, answering what the door asks.
struct Terminal {
  bool utf8;
  Screen screen;
  std::string answer(std::string_view output) {
    if (utf8) {
      screen.feed_utf8(output);
    } else {
      screen.feed(output);
    }
    return screen.answers();
  }
};

struct TerminalCase {
  const char* name;
  bool utf8;
  std::string title_as_sent;
};

class BehindLibvterm : public testing::TestWithParam<TerminalCase> {};

// The probe goes first, its wipe after the report, then the screens in the
// terminal's encoding; the prompt answers n as ever.
TEST_P(BehindLibvterm, TheTerminalsAnswerSetsTheEncoding) {
  DoorDirectory dir;
  write_art_door(dir);
  Terminal terminal{GetParam().utf8, {}};
  harness::RunOptions options = auto_options("n");
  options.type_after = "(y,N)";
  options.answer = [&](std::string_view output) { return terminal.answer(output); };
  const harness::RunResult result = harness::run_door(dir, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.output.rfind(probe + wipe + GetParam().title_as_sent, 0), 0U) << visible(result.output);
  EXPECT_EQ(terminal.screen.character(1, 1), U'T');
  EXPECT_EQ(terminal.screen.character(1, 2), U'\u2584');
  EXPECT_EQ(result.output.find('\a'), std::string::npos) << visible(result.output);
}

INSTANTIATE_TEST_SUITE_P(Terminals, BehindLibvterm,
                         testing::Values(TerminalCase{"Utf8", true, "T" + half_block_in_utf8 + "\r\n"},
                                         TerminalCase{"CodePage437", false, title}),
                         [](const testing::TestParamInfo<TerminalCase>& info) { return std::string(info.param.name); });

// A terminal that never answers: code page 437 once the half second is
// over, and the wait is not the idle limit's.
TEST(Utf8Auto, NoAnswerMeansCodePage437AfterHalfASecond) {
  DoorDirectory dir;
  write_art_door(dir);
  harness::RunOptions options = auto_options("n");
  options.arguments.insert(options.arguments.end(), {"-t", "1s"});
  options.type_after = "(y,N)";
  const auto start = std::chrono::steady_clock::now();
  const harness::RunResult result = harness::run_door(dir, options);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.output.rfind(probe + wipe + title + main_screen, 0), 0U) << visible(result.output);
}

// A report that comes late is no key, wherever it comes: at the prompt no
// bell rings and the answer still waits, in the entry nothing is stored.
TEST(Utf8Auto, ALateReportIsNoKeyAtThePromptNorInTheEntry) {
  DoorDirectory dir;
  write_art_door(dir);
  const std::string report = "\x1B[24;3R";
  harness::RunOptions options = auto_options(report + "y" + report + "hi" + report + "\r" + "there\x1B[1;2R\r");
  options.type_after = "(y,N)";
  const harness::RunResult result = harness::run_door(dir, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible("Joe\r\nhi\r\r\nthere"));
  EXPECT_EQ(result.output.find('\a'), std::string::npos) << visible(result.output);
  EXPECT_EQ(result.output.find("\x1B[24"), std::string::npos) << "the report was echoed: " << visible(result.output);
}

// A report during the title pause does not end it: the main screen comes
// when the pause is over.
TEST(Utf8Auto, AReportDuringTheTitlePauseDoesNotEndIt) {
  DoorDirectory dir;
  write_art_door(dir);
  harness::RunOptions options = auto_options("n");
  options.arguments.insert(options.arguments.end(), {"--title-pause", "2"});
  options.type_after = "(y,N)";
  std::optional<std::chrono::steady_clock::time_point> reported;
  std::optional<std::chrono::steady_clock::time_point> main_came;
  std::string seen;
  options.answer = [&](std::string_view output) {
    seen.append(output);
    if (!main_came && seen.find('M') != std::string::npos && reported) main_came = std::chrono::steady_clock::now();
    if (reported || seen.find(title) == std::string::npos) return std::string();
    reported = std::chrono::steady_clock::now();
    return "\x1B[1;2R"s;
  };
  const harness::RunResult result = harness::run_door(dir, options);
  EXPECT_EQ(result.exit_status, 0);
  ASSERT_TRUE(reported && main_came) << visible(result.output);
  EXPECT_GE(main_came.value() - reported.value(), 1500ms);
  EXPECT_EQ(result.output.find('\a'), std::string::npos) << visible(result.output);
}

// A caller who hangs up while the door waits for the report.
TEST(Utf8Auto, AHangUpDuringTheProbeEndsWithStatusOne) {
  DoorDirectory dir;
  write_art_door(dir);
  harness::RunOptions options = auto_options("");
  options.type_after = probe;
  options.hang_up_after_keys = true;
  const harness::RunResult result = harness::run_door(dir, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.output, probe) << visible(result.output);
}

bool present(const char* program) { return ::access(program, X_OK) == 0; }

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string quoted(const std::string& word) { return "'" + word + "'"; }

std::string door_command() {
  std::string command;
  for (const std::string& word : harness::door_launcher()) command += quoted(word) + " ";
  return command + quoted(harness::door_executable());
}

// tmux on a server socket of the test's own: each command's standard output
// into a file, its exit status returned.
class Tmux {
 public:
  explicit Tmux(const DoorDirectory& dir) : socket_(dir.path_of("tmux.socket")), out_(dir.path_of("tmux.out")) {}
  ~Tmux() {
    if (run({"display-message", "-p", "#{pid}"}) == 0 && !output().empty()) {
      const pid_t server = std::stoi(output());
      run({"kill-server"});
      ::kill(server, SIGKILL);
    }
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  int run(std::vector<std::string> words) const {
    words.insert(words.begin(), {"/usr/bin/tmux", "-f", "/dev/null", "-S", socket_});
    const std::vector<char*> argv = harness::exec_pointers(words);
    harness::Child child([&] {
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = ::open("/dev/null", O_RDWR);
      if (out < 0 || null < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0 ||
          ::dup2(null, STDIN_FILENO) < 0)
        ::_exit(125);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    });
    return child.wait(10s).exit_status;
  }
  std::string output() const { return read_all(out_); }

 private:
  std::string socket_;
  std::string out_;
};

// tmux, a terminal that answers on its own: the door finds it UTF-8 and the
// art shows right in the pane.
TEST(Utf8Auto, BehindTmuxTheArtShowsRight) {
  if (!present("/usr/bin/tmux")) GTEST_SKIP() << "no tmux";
  DoorDirectory dir;
  write_art_door(dir);
  const std::string status_file = dir.path_of("status");
  const std::string command = "cd " + quoted(dir.path()) + " && " + door_command() + " --utf8=auto; echo $? >" +
                              quoted(status_file) + "; sleep 30";
  Tmux tmux(dir);
  ASSERT_EQ(tmux.run({"new-session", "-d", "-x", "80", "-y", "25", command}), 0);
  std::string shown;
  EXPECT_TRUE(harness::eventually([&] {
    return tmux.run({"capture-pane", "-p", "-t", "0"}) == 0 &&
           (shown = tmux.output()).find("(y,N)") != std::string::npos;
  })) << visible(shown);
  EXPECT_NE(shown.find("M" + half_block_in_utf8), std::string::npos) << visible(shown);
  EXPECT_EQ(tmux.run({"send-keys", "-t", "0", "n"}), 0);
  EXPECT_TRUE(harness::eventually([&] { return read_all(status_file) == "0\n"; })) << read_all(status_file);
}

// The door as the telnet server behind socat, for the telnet clients below.
class TelnetServer {
 public:
  explicit TelnetServer(const DoorDirectory& door_directory) {
    files_.write("door.sh", "#!/bin/sh\nexec " + door_command() + " --telnet --utf8=auto -C " +
                                quoted(door_directory.path()) + " 2>/dev/null\n");
    std::vector<std::string> words = {"/usr/bin/socat",
                                      "-d",
                                      "-d",
                                      "-R",
                                      files_.path_of("to-caller"),
                                      "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr",
                                      "EXEC:/bin/sh " + files_.path_of("door.sh")};
    const std::string log = files_.path_of("socat.log");
    const std::vector<char*> argv = harness::exec_pointers(words);
    socat_.emplace([&] {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || ::dup2(out, STDERR_FILENO) < 0) ::_exit(125);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    });
    const std::string listening = "listening on AF=2 127.0.0.1:";
    if (!harness::eventually([&] { return read_all(log).find(listening) != std::string::npos; })) return;
    const std::string said = read_all(log);
    port_ = std::stoi(said.substr(said.find(listening) + listening.size()));
  }
  std::string port() const { return std::to_string(port_); }
  std::string to_caller() const { return read_all(files_.path_of("to-caller")); }

 private:
  DoorDirectory files_;
  std::optional<harness::Child> socat_;
  int port_ = 0;
};

// The client passes the request to its terminal, which is the test: it
// answers column 2 as a UTF-8 terminal does. Debian's telnet shows the
// request at once (the door asked only once the client had answered its
// negotiation, so no line mode held it back), and the art leaves as UTF-8.
// libtelnet's client refuses BINARY, so the request's CR leaves as CR NUL,
// and that client shows nothing of a read after a NUL: the request never
// reaches its terminal, and the door goes on in code page 437 once the half
// second is over.
struct ClientCase {
  const char* name;
  std::vector<std::string> command;  // the host and port are appended
  bool answered;                     // the request reaches the terminal
  std::string art;                   // the main screen's, on the wire
};

class ThroughTelnetClient : public testing::TestWithParam<ClientCase> {};

TEST_P(ThroughTelnetClient, TheClientsTerminalDecidesTheEncoding) {
  const ClientCase& client_case = GetParam();
  const std::string program = client_case.command.front();
  if (!present("/usr/bin/socat") || !present(program.c_str())) GTEST_SKIP() << "no socat or no " << program;
  DoorDirectory dir;
  write_art_door(dir);
  TelnetServer server(dir);
  ASSERT_NE(server.port(), "0") << "socat did not listen";
  std::vector<std::string> command = client_case.command;
  command.insert(command.end(), {"127.0.0.1", server.port()});
  harness::PtyProgram client(command);
  if (client_case.answered) {
    ASSERT_TRUE(client.wait_for("\x1B[6n")) << visible(client.screen());
    client.type("\x1B[1;2R");
  }
  std::string wire;
  ASSERT_TRUE(harness::eventually([&] { return (wire = server.to_caller()).find("(y,N)") != std::string::npos; }))
      << visible(wire);
  client.type("n");
  EXPECT_NE(wire.find("M" + client_case.art), std::string::npos) << visible(wire);
  EXPECT_EQ(wire.find('\a'), std::string::npos) << visible(wire);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, ThroughTelnetClient,
    testing::Values(ClientCase{"DebianTelnet", {"/usr/bin/telnet", "-E"}, true, half_block_in_utf8},
                    ClientCase{"LibtelnetClient", {"/usr/bin/telnet-client"}, false, "\xDC"}),
    [](const testing::TestParamInfo<ClientCase>& info) { return std::string(info.param.name); });

}  // namespace
