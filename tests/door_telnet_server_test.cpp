// The door as a telnet server behind an inetd that negotiates nothing:
// socat accepts each caller on 127.0.0.1 and starts the door with --telnet
// on the connection. Real clients call: Debian's telnet and libtelnet's
// telnet-client on a pty of their own, as a caller runs them, Perl's
// Net::Telnet, and a client of the test's own that offers its echo. socat
// keeps a copy of every byte each way, so the bytes on the wire are checked
// as well as what the caller's terminal shows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"
#include "harness/pty_program.h"

namespace {

using harness::DoorDirectory;
using harness::eventually;
using harness::visible;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr auto time_limit = 10s;

using harness::old_message;
// The door's opening: WILL ECHO, WILL SGA, DO SGA, WILL BINARY, DO BINARY.
const std::string opening = "\xFF\xFB\x01\xFF\xFB\x03\xFF\xFD\x03\xFF\xFB\x00\xFF\xFD\x00"s;
const std::string dont_echo = "\xFF\xFE\x01";
const std::string prompt_end = "(y,N)";

bool present(const char* program) { return ::access(program, X_OK) == 0; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string quoted(const std::string& word) { return "'" + word + "'"; }

// A command that a shell script starts: the script's lines note its
// process id and, once it has ended, its exit status in files of their
// own, and end with that status. A command that outlives its test is
// killed by that id.
class NotedCommand {
 public:
  NotedCommand() = default;
  ~NotedCommand() {
    const std::string pid = read_file(path("pid"));
    if (!pid.empty() && read_file(path("status")).empty()) ::kill(std::stoi(pid), SIGKILL);
  }
  NotedCommand(const NotedCommand&) = delete;
  NotedCommand& operator=(const NotedCommand&) = delete;

  // The lines that run command (shell words) on the script's standard
  // input: a command started with & would read /dev/null, so it goes by
  // another descriptor.
  std::string lines(const std::string& command) const {
    return "exec 3<&0\n" + command + " <&3 3<&- &\necho $! >" + quoted(path("pid")) +
           "\nwait $!\nstatus=$?\necho $status >" + quoted(path("status")) + "\nexit $status\n";
  }
  // The exit status, once the command has ended; nothing after the time
  // limit.
  std::optional<int> status() const {
    std::string status;
    if (!eventually([&] { return (status = read_file(path("status"))).ends_with("\n"); })) return std::nullopt;
    return std::stoi(status);
  }

 private:
  std::string path(const std::string& name) const { return files_.path_of(name); }

  DoorDirectory files_;
};

// socat as an inetd on a port of the system's choosing, starting the door
// in the door directory for each connection, by a small script that notes
// it (NotedCommand); the door's standard error goes to a file of its own.
// socat's own files lie in a directory apart, so the door directory holds
// only the door's.
class Inetd {
 public:
  // command: what socat starts for each caller, the door itself unless
  // another command is given.
  explicit Inetd(const DoorDirectory& door_directory, std::string command = {}) {
    if (command.empty()) command = door_command() + " --telnet -C " + quoted(door_directory.path());
    files_.write("door.sh", "#!/bin/sh\n" + door_.lines(command + " 2>" + quoted(path("door.err"))));
    std::vector<std::string> words = {"/usr/bin/socat",
                                      "-d",
                                      "-d",
                                      "-r",
                                      path("from-caller"),
                                      "-R",
                                      path("to-caller"),
                                      "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork",
                                      "EXEC:/bin/sh " + path("door.sh")};
    const std::string log = path("socat.log");
    const std::vector<char*> argv = harness::exec_pointers(words);
    // The door that socat starts runs in the launcher's environment (a
    // Wine prefix's).
    std::vector<std::string> environment = harness::launcher_environment();
    const std::vector<char*> envp = harness::exec_pointers(environment);
    socat_.emplace([&] {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || ::dup2(out, STDERR_FILENO) < 0) ::_exit(125);
      if (environment.empty()) {
        ::execv(argv[0], argv.data());
      } else {
        ::execve(argv[0], argv.data(), envp.data());
      }
      ::_exit(127);
    });
    const std::string listening = "listening on AF=2 127.0.0.1:";
    if (!eventually([&] { return read_file(log).find(listening) != std::string::npos; })) return;
    const std::string said = read_file(log);
    port_ = std::stoi(said.substr(said.find(listening) + listening.size()));
  }
  Inetd(const Inetd&) = delete;
  Inetd& operator=(const Inetd&) = delete;

  // The door as a shell starts it: the launcher's words, then the door.
  static std::string door_command() {
    std::string command;
    for (const std::string& word : harness::door_launcher()) command += quoted(word) + " ";
    return command + quoted(harness::door_executable());
  }
  int port() const { return port_; }
  // The door's exit status, once it has ended; nothing after the time limit.
  std::optional<int> door_status() const { return door_.status(); }
  std::string door_errors() const { return read_file(path("door.err")); }
  // Every byte the door sent, and every byte the caller sent.
  std::string to_caller() const { return read_file(path("to-caller")); }
  std::string from_caller() const { return read_file(path("from-caller")); }

 private:
  std::string path(const std::string& name) const { return files_.path_of(name); }

  DoorDirectory files_;
  std::optional<harness::Child> socat_;
  // Gone before socat_: a door that outlived its test is killed, then socat.
  NotedCommand door_;
  int port_ = 0;
};

class DoorAsTelnetServer : public testing::Test {
 protected:
  void SetUp() override {
    if (!present("/usr/bin/socat")) GTEST_SKIP() << "no socat";
    dir.write_door_files("Joe\r\n", old_message, "TITLE\r\n", "MAIN\r\n");
    inetd = std::make_unique<Inetd>(dir);
    ASSERT_NE(inetd->port(), 0) << "socat did not listen";
  }
  std::string port() const { return std::to_string(inetd->port()); }
  // The run ended as a caller's saved message ends it.
  void expect_saved(const std::string& message) const {
    EXPECT_EQ(inetd->door_status(), std::optional<int>(0));
    EXPECT_EQ(inetd->door_errors(), "");
    EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(message));
  }

  DoorDirectory dir;
  std::unique_ptr<Inetd> inetd;
};

// Debian's telnet goes into character mode at once: y alone, without
// Enter, starts the entry, and every key shows once, echoed by the door
// alone. It agrees to BINARY, so an Enter leaves as CR alone.
TEST_F(DoorAsTelnetServer, DebianTelnetTypesInCharacterModeWithEachKeyShownOnce) {
  if (!present("/usr/bin/telnet")) GTEST_SKIP() << "no telnet client (Debian's telnet)";
  harness::PtyProgram client({"/usr/bin/telnet", "-E", "127.0.0.1", port()});
  ASSERT_TRUE(client.wait_for(prompt_end)) << visible(client.screen());
  const std::size_t prompt = client.screen().find(prompt_end);
  client.type("y");
  ASSERT_TRUE(client.wait_for(harness::first_line_typing, prompt))
      << "y did not go out alone: " << visible(client.screen());
  client.type("hello\r");
  ASSERT_TRUE(client.wait_for(harness::second_line_typing, prompt)) << visible(client.screen());
  client.type("world\r");
  EXPECT_TRUE(client.wait_for("Connection closed")) << visible(client.screen());
  expect_saved("Joe\r\nhello\r\r\nworld");
  const std::string& screen = client.screen();
  EXPECT_EQ(screen.compare(prompt + prompt_end.size(), 4, "MAIN"), 0) << "the client echoed y: " << visible(screen);
  EXPECT_EQ(client.count_of("hello"), 1) << visible(screen);
  EXPECT_EQ(client.count_of("world"), 1) << visible(screen);
  const std::string wire = inetd->to_caller();
  EXPECT_EQ(wire.rfind(opening + "TITLE\r\n", 0), 0U) << visible(wire);
  EXPECT_NE(wire.find("hello\r" + harness::second_line_typing), std::string::npos) << visible(wire);
}

// libtelnet's client refuses SGA and BINARY but takes the door's echo:
// no key shows twice, and without BINARY the echo of each Enter leaves as
// CR NUL. (The client shows nothing of a read after its NUL.)
TEST_F(DoorAsTelnetServer, LibtelnetClientGetsCrNulAfterEachEchoedEnter) {
  if (!present("/usr/bin/telnet-client")) GTEST_SKIP() << "no telnet-client (libtelnet-utils)";
  harness::PtyProgram client({"/usr/bin/telnet-client", "127.0.0.1", port()});
  ASSERT_TRUE(client.wait_for(prompt_end)) << visible(client.screen());
  const std::size_t prompt = client.screen().find(prompt_end);
  client.type("y");
  ASSERT_TRUE(client.wait_for(harness::first_line_typing, prompt)) << visible(client.screen());
  client.type("hi\r");
  ASSERT_TRUE(client.wait_for("hi\r", prompt)) << visible(client.screen());
  client.type("wo\r");
  expect_saved("Joe\r\nhi\r\r\nwo");
  const std::string& screen = client.screen();
  EXPECT_EQ(screen.compare(prompt + prompt_end.size(), 4, "MAIN"), 0) << "the client echoed y: " << visible(screen);
  EXPECT_EQ(client.count_of("hi"), 1) << visible(screen);
  // socat may still be noting the last bytes it relayed when the door ends.
  const std::string ending = harness::first_line_typing + "hi\r\0"s + harness::second_line_typing + "wo\r\0"s;
  std::string wire;
  EXPECT_TRUE(eventually([&] { return (wire = inetd->to_caller()).ends_with(ending); })) << visible(wire);
}

// Perl's Net::Telnet, told to refuse the door's echo (DONT ECHO); it
// refuses BINARY too. The door asks nothing again and answers nothing, and
// echoes every key itself all the same: the message is saved.
TEST_F(DoorAsTelnetServer, NetTelnetRefusingTheEchoSavesTheMessage) {
  if (!present("/usr/bin/perl") || ::access("/usr/share/perl5/Net/Telnet.pm", R_OK) != 0)
    GTEST_SKIP() << "no Net::Telnet (libnet-telnet-perl)";
  dir.write("caller.pl",
            "use strict; use warnings; use Net::Telnet qw(TELOPT_ECHO);\n"
            "my $t = Net::Telnet->new(Timeout => 10);\n"
            "$t->option_accept(Wont => TELOPT_ECHO);\n"
            "$t->open(Host => '127.0.0.1', Port => $ARGV[0]);\n"
            "$t->waitfor('/\\(y,N\\)/');\n"
            "$t->put('y');\n"
            "$t->waitfor('/\\e\\[6;4H/');\n"
            "$t->print('hello');\n"
            "$t->waitfor('/\\e\\[7;4H/');\n"
            "$t->print('world');\n"
            "1 while defined $t->get;\n"
            "exit($t->eof ? 0 : 1);\n");
  const std::string script = dir.path_of("caller.pl");
  const std::string port_text = port();
  harness::Child caller([&] {
    ::execl("/usr/bin/perl", "perl", script.c_str(), port_text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  });
  const harness::Ended ended = caller.wait(time_limit);
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_status, 0);
  dir.remove("caller.pl");
  expect_saved("Joe\r\nhello\r\r\nworld");
  EXPECT_NE(inetd->from_caller().find(dont_echo), std::string::npos) << visible(inetd->from_caller());
  const std::string wire = inetd->to_caller();
  ASSERT_EQ(wire.rfind(opening, 0), 0U) << visible(wire);
  EXPECT_EQ(wire.find('\xFF', opening.size()), std::string::npos) << "negotiated again: " << visible(wire);
  EXPECT_NE(wire.find("hello\r\0"s + harness::second_line_typing), std::string::npos) << visible(wire);
}

// A client that offers its own echo gets one DONT ECHO, right after the
// prompt it was read at, and nothing else of telnet: two echoing sides
// would loop.
TEST_F(DoorAsTelnetServer, AClientsOfferToEchoGetsOneDontEcho) {
  const int caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(caller, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(inetd->port()));
  ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  harness::write_bytes(caller, "\xFF\xFB\x01");
  std::string wire = harness::read_until_ends_with(caller, prompt_end + dont_echo);
  harness::write_bytes(caller, "n");
  wire += harness::read_to_end(caller, time_limit);
  ::close(caller);
  EXPECT_EQ(inetd->door_status(), std::optional<int>(0));
  EXPECT_EQ(visible(wire), visible(opening + "TITLE\r\nMAIN\r\n" + harness::old_message_shown + dont_echo));
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(old_message));
}

// The wrapper for inetd, socat and systemd sockets, qovi-telnet, as it is
// installed: its settings from its options and its environment file, never
// from editing it.
const std::string telnet_wrapper = QOVI_SOURCE_DIR "/wrappers/qovi-telnet";

// A door as the wrapper starts it: by one path, which runs the launcher's
// words too when there are any, notes the door (so that it ends by its own
// id when the test ends first) and writes its arguments, one a line, into
// door.args beside it.
void write_noted_door(const DoorDirectory& shims, const NotedCommand& door) {
  shims.write("qovi",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" >" + quoted(shims.path_of("door.args")) + "\n" +
                  door.lines(Inetd::door_command() + " \"$@\""),
              0755);
}

// Behind socat the wrapper gives each caller an XTRN.DAT in a directory of
// its own, starts the door with --telnet on the connection (Debian's telnet
// goes into character mode at once) and removes the directory when the door
// has ended; its status is the door's.
TEST(TelnetWrapper, StartsTheDoorForACallerAndRemovesItsDropFile) {
  if (!present("/usr/bin/socat") || !present("/usr/bin/telnet")) GTEST_SKIP() << "no socat or no telnet";
  DoorDirectory dir;
  dir.write_door_files("Unused\r\n", old_message, "TITLE\r\n", "MAIN\r\n");
  dir.remove("XTRN.DAT");
  DoorDirectory nodes;
  DoorDirectory shims;
  const NotedCommand door;
  write_noted_door(shims, door);
  // No environment file: every setting from the options.
  Inetd inetd(dir, "TMPDIR=" + quoted(nodes.path()) + " /bin/sh " + quoted(telnet_wrapper) + " --config " +
                       quoted(shims.path_of("none")) + " --door " + quoted(shims.path_of("qovi")) + " --door-dir " +
                       quoted(dir.path()));
  ASSERT_NE(inetd.port(), 0) << "socat did not listen";

  harness::PtyProgram client({"/usr/bin/telnet", "-E", "127.0.0.1", std::to_string(inetd.port())});
  ASSERT_TRUE(client.wait_for(prompt_end)) << visible(client.screen());
  const std::size_t prompt = client.screen().find(prompt_end);
  client.type("y");
  ASSERT_TRUE(client.wait_for(harness::first_line_typing, prompt)) << visible(client.screen());
  EXPECT_EQ(nodes.names().size(), 1U) << "no directory of the caller's own";
  client.type("hello\r");
  ASSERT_TRUE(client.wait_for(harness::second_line_typing, prompt)) << visible(client.screen());
  client.type("world\r");
  EXPECT_TRUE(client.wait_for("Connection closed")) << visible(client.screen());
  EXPECT_EQ(door.status(), std::optional<int>(0));
  EXPECT_EQ(inetd.door_status(), std::optional<int>(0));
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible("Guest\r\nhello\r\r\nworld"));
  EXPECT_EQ(client.count_of("hello"), 1) << visible(client.screen());
  EXPECT_TRUE(nodes.names().empty()) << "the caller's directory was left";
  EXPECT_EQ(dir.read("qovi-telnet.log"), "");
  // Each caller's terminal is asked whether it shows UTF-8.
  EXPECT_NE(shims.read("door.args").find("--utf8=auto\n"), std::string::npos) << shims.read("door.args");
  EXPECT_EQ(shims.read("door.args").find("-u\n"), std::string::npos) << shims.read("door.args");
}

// The environment file's settings reach the door: the UTF-8 choice as -u,
// the idle limit, the title pause and the caller's name as the argument.
// A log the wrapper cannot write is said through syslog (logger), never on
// the caller's connection, and the caller's run goes on.
TEST(TelnetWrapper, TakesItsEnvironmentFileAndSaysAnUnwritableLogThroughSyslog) {
  if (!present("/usr/bin/socat")) GTEST_SKIP() << "no socat";
  DoorDirectory dir;
  dir.write_door_files("Unused\r\n", old_message, "TITLE\r\n", "MAIN\r\n");
  DoorDirectory nodes;
  DoorDirectory shims;
  const NotedCommand door;
  write_noted_door(shims, door);
  shims.write("logger", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>" + quoted(shims.path_of("syslog")) + "\n", 0755);
  shims.write("qovi-telnet.conf", "QOVI_DOOR=" + quoted(shims.path_of("qovi")) + "\nQOVI_DOOR_DIR=" +
                                      quoted(dir.path()) + "\nQOVI_UTF8=yes\nQOVI_IDLE=3\nQOVI_TITLE_PAUSE=1\n" +
                                      "QOVI_LOG=" + quoted(nodes.path_of("no-such-directory/qovi-telnet.log")) + "\n");
  // As inetd starts it: standard error is the caller's connection too.
  shims.write("inetd-like", "#!/bin/sh\nexec 2>&1\nexec /bin/sh " + quoted(telnet_wrapper) + " --config " +
                                quoted(shims.path_of("qovi-telnet.conf")) + " Visitor\n");
  Inetd inetd(dir, "PATH=" + quoted(shims.path()) + ":/usr/bin:/bin TMPDIR=" + quoted(nodes.path()) + " /bin/sh " +
                       quoted(shims.path_of("inetd-like")));
  ASSERT_NE(inetd.port(), 0) << "socat did not listen";
  const int caller = harness::connect_to_loopback(inetd.port());
  ASSERT_GE(caller, 0);
  std::string wire = harness::read_from(
      caller, time_limit, [](const std::string& got) { return got.find(prompt_end) != std::string::npos; });
  ASSERT_NE(wire.find(prompt_end), std::string::npos) << visible(wire);
  harness::write_bytes(caller, "n");
  wire += harness::read_to_end(caller, time_limit);
  ::close(caller);
  EXPECT_EQ(dir.read(harness::message_file_name), old_message);
  EXPECT_EQ(inetd.door_status(), std::optional<int>(0));
  EXPECT_EQ(shims.read("door.args").substr(0, shims.read("door.args").find("-d\n")),
            "--telnet\n-C\n" + dir.path() + "\n-t\n3\n-u\n--title-pause\n1\n");
  EXPECT_NE(shims.read("syslog").find("-t qovi-telnet -p user.err -- cannot write the log"), std::string::npos)
      << shims.read("syslog");
  EXPECT_EQ(wire.find("qovi-telnet"), std::string::npos) << visible(wire);
  EXPECT_EQ(wire.find("cannot"), std::string::npos) << visible(wire);
  EXPECT_TRUE(nodes.names().empty()) << "the caller's directory was left";
}

// --help names every setting and the environment file, on standard output,
// with status 0; a bad UTF-8 choice is refused with status 2.
TEST(TelnetWrapper, HelpNamesItsSettingsAndABadChoiceIsRefused) {
  DoorDirectory shims;
  shims.write("logger", "#!/bin/sh\nexit 0\n", 0755);
  const std::string path = "PATH=" + shims.path() + ":/usr/bin:/bin";
  // The wrapper with its words, its standard output on a pipe, its standard
  // error nowhere and syslog a stand-in's.
  const auto run = [&path](const std::vector<std::string>& words) {
    harness::Pipe said;
    std::vector<std::string> command = {"/bin/sh", telnet_wrapper};
    command.insert(command.end(), words.begin(), words.end());
    std::vector<std::string> environment = {path};
    const std::vector<char*> argv = harness::exec_pointers(command);
    const std::vector<char*> envp = harness::exec_pointers(environment);
    harness::Child wrapper([&] {
      const int nowhere = ::open("/dev/null", O_RDWR);
      if (nowhere < 0 || ::dup2(nowhere, STDIN_FILENO) < 0 || ::dup2(said.write_end, STDOUT_FILENO) < 0 ||
          ::dup2(nowhere, STDERR_FILENO) < 0)
        ::_exit(125);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    });
    said.close_write();
    std::string output = harness::read_to_end(said.read_end, time_limit);
    return std::pair<std::string, int>{std::move(output), wrapper.wait().exit_status};
  };
  const auto [help, status] = run({"--help"});
  EXPECT_EQ(status, 0);
  for (const char* named : {"QOVI_DOOR", "QOVI_DOOR_DIR", "QOVI_NODES", "QOVI_LOG", "QOVI_IDLE", "QOVI_TITLE_PAUSE",
                            "QOVI_UTF8", "/etc/default/qovi-telnet", "logger"})
    EXPECT_NE(help.find(named), std::string::npos) << named << "\n" << help;
  EXPECT_EQ(run({"--config", "/nonexistent", "--utf8", "maybe"}), (std::pair<std::string, int>{"", 2}));
}

}  // namespace
