// Running the built door as a host does: in a fresh door directory, with
// the caller's terminal on a real pty (or on pipes, or output into a file),
// typing keys, collecting every byte it writes and its exit status. Every
// wait has a time limit.
#pragma once

#include <termios.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// The message file's name as a DOS disk gives it: QOVI. and three 0xB0.
inline const std::string message_file_name = "QOVI.\xB0\xB0\xB0";
// The same name with the three bytes as UTF-8 light-shade characters.
inline const std::string message_file_utf8_name = "QOVI.\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91";

// The message file under each spelling a run finds it by: the name as a DOS
// disk gives it, its UTF-8 form, and other cases of either.
struct Spelling {
  const char* name;
  std::string file;
};
void PrintTo(const Spelling& spelling, std::ostream* out);  // as visible() shows it
inline const Spelling message_file_spellings[] = {
    {"CodePage437", message_file_name},
    {"Utf8", message_file_utf8_name},
    {"CodePage437InLowerCase", "qovi.\xB0\xB0\xB0"},
    {"Utf8InMixedCase", "Qovi.\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91"},
};

// Two spellings of the message file in one folder (a Linux node's init gave
// the raw bytes, a Windows node's the UTF-8 name), and the one every door
// takes: the UTF-8 spelling before the raw bytes, an exact name before a
// case variant.
struct TwoSpellings {
  const char* name;
  std::string taken;
  std::string other;
};
inline const TwoSpellings two_spellings[] = {
    {"Utf8OverRawBytes", message_file_utf8_name, message_file_name},
    {"Utf8OverRawBytesInLowerCase", "qovi.\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91", "qovi.\xB0\xB0\xB0"},
    {"ExactRawBytesOverUtf8InLowerCase", message_file_name, "qovi.\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91"},
};

// A temporary door directory, removed with everything in it at the end.
class DoorDirectory {
 public:
  DoorDirectory() : DoorDirectory("/tmp") {}
  // One made inside parent (a folder on a shared volume, say).
  explicit DoorDirectory(const std::string& parent);
  ~DoorDirectory();
  DoorDirectory(const DoorDirectory&) = delete;
  DoorDirectory& operator=(const DoorDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string path_of(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, std::string_view bytes, int mode = 0644) const;
  std::string read(const std::string& name) const;  // throws when missing
  bool exists(const std::string& name) const;
  void remove(const std::string& name) const;
  // Names in the directory, sorted.
  std::vector<std::string> names() const;

  // The four files of a working door: drop file, message file, screens.
  void write_door_files(std::string_view caller_line = "Sysop Joe\r\n",
                        std::string_view message = "Author\r\nfirst\r\r\nsecond", std::string_view title = "TITLE\r\n",
                        std::string_view main = "MAIN\r\n") const;

 private:
  std::string path_;
};

// The caller of the tests that type a message over a stored one, and that
// stored message: what the file holds as long as no save replaced it.
inline const std::string caller_abc = "abc\r\n";
inline const std::string old_message = "Old author\r\nold first\r\r\nold second";

// A working door for that caller over that message, or over another.
inline void write_door(const DoorDirectory& dir, std::string_view message = old_message) {
  dir.write_door_files(caller_abc, message);
}

// How the caller's channel is made: a pty, a pipe each way, a pipe for the
// keys and a regular file for the output, or a socket that the door
// inherits as a DOOR32.SYS host hands it over. On the socket the host
// writes DOOR32.SYS in the start directory (comm type 2, the socket's
// handle, and the caller that the door directory's XTRN.DAT names on both
// name lines), starts the door with -d DOOR32.SYS before the run's
// arguments and its standard input and output on /dev/null, and removes the
// drop file once the door has ended. The caller speaks telnet, as a host's
// callers do: each 0xFF typed goes as IAC IAC, and the door's IAC IAC is
// one 0xFF in the output. The connection stays open after the keys, as a
// pty does, until the caller hangs up or the door ends. A door under Wine
// gets the Windows test host (door_host.exe, from the folder
// QOVI_TEST_WINDOWS_TOOLS names) as its host, its socket a loopback
// connection that the harness makes; the run's process is then the host's,
// which ends with the door's status.
enum class ChannelKind { pty, pipes, file, socket };

// Another user to run the door as (the harness must run as root). That user
// may not reach the built door (a checkout inside a directory only root may
// enter): the run gets a copy of it in a directory of its own that anyone
// may enter.
struct RunAs {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // the supplementary groups, none by default
};

struct RunOptions {
  ChannelKind channel = ChannelKind::pty;
  // The door's command line after its name.
  std::vector<std::string> arguments;
  // Where the door starts; empty: the door directory.
  std::string start_directory;
  // Standard error on a pipe of its own, into RunResult::error_output,
  // instead of the caller's channel.
  bool capture_error = false;
  std::string keys;  // typed once the door is ready (raw mode on a pty)
  // When set, the keys are typed only once the output contains this text.
  std::string type_after;
  // Close the caller's side after the keys: a hang-up.
  bool hang_up_after_keys = false;
  // Send this signal once the keys are typed (0: none), after delay.
  int signal_after_keys = 0;
  std::chrono::milliseconds signal_delay{0};
  // Once the keys are typed the caller reads nothing more (a caller who has
  // stopped reading): output holds what came before.
  bool stop_reading_after_keys = false;
  // Once the keys are typed the caller reads at most slow_read_bytes at a
  // time, one read every slow_read_interval (a slow line); 0: all that
  // comes, as it comes.
  std::size_t slow_read_bytes = 0;
  std::chrono::milliseconds slow_read_interval{0};
  // The test's own part once the keys are typed (and the signal sent), given
  // the door's process id: signals, a lock to let go of. It runs on the
  // harness's thread, which reads nothing meanwhile; the door is not reaped
  // before it returns.
  std::function<void(pid_t door)> after_keys;
  // Child-side set-up before exec (setrlimit, umask ...), as root when the
  // run is as another user.
  std::function<void()> in_child;
  std::optional<RunAs> run_as;
  // A command that runs the door, the launcher's words and the door's path
  // appended (strace with a fault to inject, say); looked up in PATH.
  std::vector<std::string> wrapper;
  // Another copy of the door to start (one unpacked from the archive, say).
  // Empty: door_executable(), or this build's own door when not launched.
  std::string door;
  // False: the door is started directly, without the launcher's words (this
  // build's own door, as the reference for a door of another kind).
  bool launched = true;
  // A host program that the launcher runs and that starts the door, its
  // words before the door's path (the Windows test host under Wine, say).
  std::vector<std::string> host;
  // A terminal that answers: given each piece of the door's output as it
  // comes (from the start, before the keys too), returns what the terminal
  // sends back at once, typed as the keys are.
  std::function<std::string(std::string_view output)> answer;
  std::chrono::milliseconds time_limit{10000};
  // Told the door's process id once it is started (in the harness's own
  // process, while the run goes on).
  std::function<void(pid_t)> on_start;
};

struct RunResult {
  std::string output;        // every byte the door wrote
  std::string error_output;  // standard error, with capture_error
  int exit_status = -1;      // when it exited
  int signal = 0;            // when a signal ended it
  bool timed_out = false;
  // The door's user and system time, from wait4().
  std::chrono::microseconds cpu_time{0};
  // On a pty the caller kept open: the terminal's settings once the door had
  // ended.
  std::optional<termios> terminal_at_end;
  // Why the door was not started (its status is then 125, 126 or 127);
  // empty when it was.
  std::string launch_error;
};

// The door the tests start, and the command that starts it. By default the
// door built with the tests, started directly. QOVI_TEST_DOOR names another
// build of it (for another architecture, say) and QOVI_TEST_LAUNCHER the
// command that runs it, its words split at spaces (an emulator:
// "qemu-arm-static -cpu arm1176"; wine), so the same tests check that door
// here. Under Wine without QOVI_TEST_DOOR, the door is the Windows door
// that windows_tool("qovi.exe") names.
std::string door_executable();
std::vector<std::string> door_launcher();

// A launcher that is Wine runs its Windows programs headless and quiet (no
// DISPLAY, WINEDEBUG=-all, no Mono or Gecko installer), in the C.UTF-8
// locale (Wine's character set for the terminal and the file names), in a
// Wine prefix of this test program's own: made at the first start, from the
// booted template of the build tree when there is one (hard links, the
// registry copied), else booted afresh; its wineserver ended and the prefix
// removed when the test program ends. On a pty, Wine's console leaves the
// terminal's settings alone: the harness puts the pty into raw mode.
bool is_wine(const std::vector<std::string>& launcher);

// The environment that the launcher needs, as execve takes it: the Wine
// prefix's under Wine; empty for the test program's own.
std::vector<std::string> launcher_environment();

// The command that starts a door: a wrapper's words (strace, say), the
// launcher's unless launched is false, a host's, the door (named qovi in
// its argv when it is started directly, as a host's command line names it)
// and the door's arguments, with the environment the launcher needs. Made
// before a fork: the child of a process with threads only execs.
class DoorCommand {
 public:
  explicit DoorCommand(const std::string& executable, const std::vector<std::string>& arguments = {},
                       const std::vector<std::string>& wrapper = {}, const std::vector<std::string>& host = {},
                       bool launched = true);
  DoorCommand(const DoorCommand&) = delete;
  DoorCommand& operator=(const DoorCommand&) = delete;
  // Returns only when the exec failed, errno telling why.
  void exec() const;
  // The door runs under Wine.
  bool wine() const { return !environment_.empty(); }
  // The door's own path, as started.
  const std::string& door() const { return door_; }

 private:
  bool searched_ = false;  // a wrapper or launcher comes first, looked up in PATH
  std::string door_;
  std::string program_;
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
  // Empty: the test program's own environment.
  std::vector<std::string> environment_;
  std::vector<char*> environment_pointers_;
};

RunResult run_door(const DoorDirectory& directory, const RunOptions& options);

// Wine's first start in a new prefix takes seconds, more on a loaded
// machine.
inline constexpr std::chrono::seconds wine_start_limit{60};

// The path of a Windows test program in the folder that
// QOVI_TEST_WINDOWS_TOOLS names, or of the Windows door that
// QOVI_TEST_WINDOWS_DOOR names for "qovi.exe"; empty when the tests have
// none or the launcher is not Wine (the program's tests skip).
std::string windows_tool(const std::string& name);

// A connection to a port on the loopback; -1 when refused.
int connect_to_loopback(int port);

// The caller's connection to the Windows test host, once the host has said
// its port ("port N") on its standard output, read from host_lines within
// wine_start_limit; -1 when it said none or refused the connection.
int connect_to_host(int host_lines);

// Lines 3 to 11 of DOOR32.SYS as the hosts of the tests write them: the
// baud rate, the BBS, the record number, the caller's real name and alias
// (line 7, the name a save stores), security level, minutes left, emulation
// and node.
std::string door32_sys_tail(const std::string& real_name, const std::string& alias);

// The Unix process that runs a Windows program under Wine in a directory
// (Wine starts it in the folder's Unix directory, named by the path it was
// started by), or -1.
pid_t windows_process_in(const std::string& directory, const std::string& program);

// The words as exec takes them: pointers into them, a null pointer last.
std::vector<char*> exec_pointers(std::vector<std::string>& words);

// Convenience: type keys on a pty and collect the result.
inline RunResult run_door(const DoorDirectory& directory, std::string keys) {
  RunOptions options;
  options.keys = std::move(keys);
  return run_door(directory, options);
}

// The bytes after the last occurrence of marker (all of output when absent).
std::string after_last(const std::string& output, std::string_view marker);

// Bytes as the door writes them to a file or a terminal: each line feed as
// CR LF.
std::string with_cr_lf(std::string_view text);

// Printable form of bytes for failure messages: \xNN for the others.
std::string visible(std::string_view bytes);

// The pieces one after another: expected bytes built from named parts.
std::string joined(std::initializer_list<std::string_view> pieces);

// count bytes of one value: a full line, the blanks of a gap.
inline std::string repeat(char byte, int count) { return std::string(static_cast<std::size_t>(count), byte); }

}  // namespace harness
