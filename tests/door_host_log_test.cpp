// What the host's log gets when the door fails: every failure that ends a
// run writes one line on standard error, naming the file and the reason
// ("qovi: QOVI.░░░: No such file or directory"), and a bad command line its
// usage message, unless standard error is the caller's own channel (a pty,
// a pipe or a socket), whose screen the line would break. The caller's
// bytes are the same either way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/case_name.h"
#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"

namespace {

using harness::DoorDirectory;
using harness::PrintTo;
using harness::visible;

const std::string& message_file = harness::message_file_name;
const std::string shown_name = "QOVI.\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91";
const std::string keys = "yde\rfgh\r";
const std::string echoes = harness::first_line_typing + "de\r" + harness::second_line_typing + "fgh\r";

struct FailureCase {
  const char* name;
  void (*arrange)(const DoorDirectory&);
  std::vector<std::string> arguments;
  std::string keys;
  std::string caller;  // every byte after "said," for a save, else every byte
  std::string line;    // the first line on standard error
  int status;
  bool after_the_channel;  // the channel is known by then (a DOOR32.SYS socket can be it)
  void (*in_child)() = nullptr;
};

void remove_message_file(const DoorDirectory& dir) { dir.remove(message_file); }
void remove_title(const DoorDirectory& dir) { dir.remove("QOVITIT.ANS"); }
void make_read_only(const DoorDirectory& dir) { ::chmod(dir.path_of(message_file).c_str(), 0444); }
void make_drop_file_a_fifo(const DoorDirectory& dir) {
  dir.remove("XTRN.DAT");
  ::mkfifo(dir.path_of("XTRN.DAT").c_str(), 0644);
}
void nothing(const DoorDirectory& /*dir*/) {}
// A file-size limit of nothing stands for a full disk.
void no_room() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_FSIZE, &none);
}

const FailureCase failure_cases[] = {
    {"MissingMessageFile",
     remove_message_file,
     {},
     "",
     harness::data_file_error,
     "qovi: " + shown_name + ": No such file or directory",
     1,
     true},
    {"DropFileAFifo",
     make_drop_file_a_fifo,
     {},
     "",
     harness::data_file_error,
     "qovi: XTRN.DAT: not a regular file",
     1,
     false},
    {"MissingDropFile",
     nothing,
     {"-d", "node/DOOR.SYS"},
     "",
     harness::data_file_error,
     "qovi: node/DOOR.SYS: No such file or directory",
     1,
     false},
    {"MissingTitleScreen",
     remove_title,
     {},
     "x",
     "ERROR: Unable to open - QOVITIT.ANS",
     "qovi: QOVITIT.ANS: No such file or directory",
     1,
     true},
    {"ReadOnlyMessageFile",
     make_read_only,
     {},
     keys,
     echoes + harness::creating_error,
     "qovi: " + shown_name + ": read-only: its mode lets nobody write it",
     1,
     true},
    {"SaveOnAFullDisk", nothing, {}, keys, echoes, "qovi: " + shown_name + ": File too large", 255, true, no_room},
    {"UsageError", nothing, {"-x"}, "", "", "qovi: unknown option -x", 2, false},
};

// Where the caller is, and whether standard error is on that channel too.
enum class Caller { pty, pipes, socket };

struct Seen {
  std::string caller;  // what reached the caller
  std::string error;   // standard error, when it was not the caller's channel
  int status = -1;
};

Seen run(const FailureCase& entry, Caller caller, bool error_apart) {
  DoorDirectory dir;
  dir.write_door_files("abc\r\n");
  entry.arrange(dir);
  harness::RunOptions options;
  options.arguments = entry.arguments;
  options.capture_error = error_apart;
  options.keys = entry.keys;
  if (entry.caller.rfind("ERROR: Unable to open", 0) == 0) options.type_after = entry.caller;
  if (caller == Caller::pipes) options.channel = harness::ChannelKind::pipes;
  options.in_child = entry.in_child;
  int sockets[2] = {-1, -1};
  if (caller == Caller::socket) {
    // DOOR32.SYS hands the door its caller's socket, descriptor 5; standard
    // input and output are elsewhere.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    dir.write("DOOR32.SYS", "2\r\n5\r\n3\r\n4\r\n5\r\nJoe\r\nabc\r\n");
    options.channel = harness::ChannelKind::pipes;
    options.arguments.insert(options.arguments.end(), {"-d", "DOOR32.SYS"});
    const int door_end = sockets[1];
    options.in_child = [door_end, error_apart, set_up = entry.in_child] {
      // dup2 onto itself would leave the descriptor closed on exec.
      const bool handed = door_end == 5 ? ::fcntl(5, F_SETFD, 0) == 0 : ::dup2(door_end, 5) == 5;
      if (!handed || (!error_apart && ::dup2(door_end, 2) < 0)) ::_exit(125);
      if (set_up != nullptr) set_up();
    };
    options.keys.clear();
    options.type_after.clear();
    if (!entry.keys.empty()) harness::write_bytes(sockets[0], entry.keys);
  }
  const auto result = harness::run_door(dir, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.launch_error, "");
  Seen ran{result.output, result.error_output, result.exit_status};
  if (caller == Caller::socket) {
    ::close(sockets[1]);
    ran.caller = harness::read_to_end(sockets[0], std::chrono::seconds(5));
    ::close(sockets[0]);
  }
  return ran;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

class HostLog : public testing::TestWithParam<FailureCase> {};

TEST_P(HostLog, GetsOneLineUnlessStandardErrorIsTheCallersChannel) {
  const FailureCase& entry = GetParam();
  for (const Caller caller : {Caller::pty, Caller::pipes, Caller::socket}) {
    if (caller == Caller::socket && !entry.after_the_channel) continue;
    for (const bool error_apart : {true, false}) {
      SCOPED_TRACE(std::string(caller == Caller::pty     ? "pty"
                               : caller == Caller::pipes ? "pipes"
                                                         : "socket") +
                   (error_apart ? ", standard error apart" : ", standard error on the caller's channel"));
      const Seen ran = run(entry, caller, error_apart);
      EXPECT_EQ(ran.status, entry.status);
      // A save's failure follows the screens and the echoes.
      const bool saving = entry.keys == keys;
      EXPECT_EQ(visible(saving ? harness::after_last(ran.caller, "said,") : ran.caller), visible(entry.caller));
      EXPECT_EQ(visible(first_line(ran.error)), visible(error_apart ? entry.line + "\n" : ""));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, HostLog, testing::ValuesIn(failure_cases), harness::NamedCase());

}  // namespace
