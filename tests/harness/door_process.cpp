#include "door_process.h"

#include "child.h"
#include "paths.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
    } else if (put < 0 && (errno == EINTR || errno == EAGAIN)) {
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, 100);
    } else {
      return;  // the door has gone
    }
  }
}

// Reads what is there without blocking. False once the other side is closed.
bool drain(int fd, std::string& into) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      into.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;  // 0 (end) or EIO (pty slave closed)
  }
}

// Reads at most count bytes of what is there, without blocking. False once
// the other side is closed.
bool read_at_most(int fd, std::size_t count, std::string& into) {
  std::string chunk(count, '\0');
  const ssize_t got = ::read(fd, chunk.data(), count);
  if (got > 0) into.append(chunk, 0, static_cast<std::size_t>(got));
  return got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR));
}

bool pty_is_raw(int master) {
  termios settings{};
  return ::tcgetattr(master, &settings) == 0 && (settings.c_lflag & ICANON) == 0;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Why a child could not become the door, sent to the harness through a pipe
// that the exec closes: the stage and errno, formatted by the harness (the
// child of a process with threads may only call what is safe after fork).
enum class LaunchStage : int { standard_error, directory, signals, user, exec };

struct LaunchFailure {
  LaunchStage stage;
  int error;
};

[[noreturn]] void give_up(int report, LaunchStage stage, int status) {
  const LaunchFailure failure{stage, errno};
  (void)!::write(report, &failure, sizeof failure);
  ::_exit(status);
}

[[noreturn]] void exec_door(const std::string& directory, const DoorCommand& command, const RunOptions& options,
                            int error_fd, int report) {
  if (error_fd >= 0 && ::dup2(error_fd, 2) < 0) give_up(report, LaunchStage::standard_error, 126);
  const std::string& start = options.start_directory.empty() ? directory : options.start_directory;
  if (::chdir(start.c_str()) != 0) give_up(report, LaunchStage::directory, 126);
  // The harness ignores SIGPIPE for itself; the door starts as a host starts
  // it, with the default.
  if (::signal(SIGPIPE, SIG_DFL) == SIG_ERR) give_up(report, LaunchStage::signals, 126);
  // Wine's console reads the keys through the terminal's settings as it
  // finds them: the terminal is put into raw mode for it, as the door on
  // Linux does for itself.
  if (command.wine() && ::isatty(STDIN_FILENO) == 1) {
    termios settings{};
    if (::tcgetattr(STDIN_FILENO, &settings) == 0) {
      ::cfmakeraw(&settings);
      (void)::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
    }
  }
  if (options.in_child) options.in_child();
  if (options.run_as) {
    const RunAs& user = *options.run_as;
    if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
        ::setuid(user.uid) != 0) {
      give_up(report, LaunchStage::user, 125);
    }
  }
  command.exec();
  give_up(report, LaunchStage::exec, 127);
}

std::string describe(const LaunchFailure& failure, const std::string& executable, const RunOptions& options) {
  const std::string user = options.run_as ? " as user " + std::to_string(options.run_as->uid) : std::string();
  const char* const stage = failure.stage == LaunchStage::standard_error ? "cannot set up standard error"
                            : failure.stage == LaunchStage::directory    ? "cannot enter the door directory"
                            : failure.stage == LaunchStage::signals      ? "cannot reset SIGPIPE"
                            : failure.stage == LaunchStage::user         ? "cannot take the other user's rights"
                                                                         : "cannot execute";
  return std::string(stage) + user + " (" + executable + "): " + std::strerror(failure.error);
}

// A copy of the built door that any user can reach and run, in a directory
// of its own, made once for the test program and removed when it ends. It
// is written through a descriptor that no door started meanwhile inherits:
// one that did would keep the copy busy for writing, and its exec would fail.
class ReachableCopy {
 public:
  explicit ReachableCopy(const std::string& executable) {
    char pattern[] = "/tmp/qovi-door-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("mkdtemp");
    directory_ = pattern;
    path_ = directory_ + "/qovi";
    const int from = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (from < 0 || to < 0) fail("copying " + executable);
    char chunk[65536];
    for (ssize_t got; (got = ::read(from, chunk, sizeof chunk)) > 0;) write_all(to, std::string_view(chunk, got));
    ::close(from);
    if (::close(to) != 0 || ::chmod(directory_.c_str(), 0755) != 0 || ::chmod(path_.c_str(), 0755) != 0) {
      fail("copying " + executable);
    }
  }
  ~ReachableCopy() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
};

// One copy for each door built (the host's and the cross-built ones).
std::string reachable_copy_of(const std::string& executable) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<ReachableCopy>> copies;
  const std::lock_guard<std::mutex> held(guard);
  auto& copy = copies[executable];
  if (!copy) copy = std::make_unique<ReachableCopy>(executable);
  return copy->path();
}

// ---- Wine -------------------------------------------------------------------

// Runs a command to its end within the limit, killed by its id after it, in
// the given environment; true when it exited with status 0.
bool run_to_end(std::vector<std::string> words, std::vector<std::string> environment, std::chrono::milliseconds limit) {
  const std::vector<char*> arguments = exec_pointers(words);
  const std::vector<char*> variables = exec_pointers(environment);
  Child command([&] {
    ::execvpe(arguments[0], arguments.data(), variables.data());
    ::_exit(127);
  });
  const Ended ended = command.wait(limit);
  return !ended.timed_out && ended.signal == 0 && ended.exit_status == 0;
}

// The test program's Wine prefix (see is_wine), in the build tree beside the
// template, so that its files can be hard links to the template's. Wine
// writes only the registry of a booted prefix in place; it gets copies.
class WinePrefix {
 public:
  WinePrefix() : owner_(::getpid()) {
    const std::string home = QOVI_WINE_DIRECTORY;
    std::filesystem::create_directories(home);
    std::string pattern = home + "/prefix-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp " + pattern);
    path_ = pattern;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string_view setting = *variable;
      const std::string_view name = setting.substr(0, setting.find('='));
      if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "LC_ALL" && name.substr(0, 4) != "WINE") {
        environment_.emplace_back(setting);
      }
    }
    // Wine reads and writes the terminal and the file names in the locale's
    // character set: UTF-8, whatever the tests' own locale, so that a light
    // shade (0xB0 in code page 437) is not an ASCII question mark. Without
    // a display, Wine 10's Wayland driver would say so on the programs'
    // standard error as the wineserver starts: it is left out.
    environment_.insert(environment_.end(), {"WINEPREFIX=" + path_, "WINEDEBUG=-all",
                                             "WINEDLLOVERRIDES=mscoree,mshtml=;winewayland.drv=d", "LC_ALL=C.UTF-8"});
    const std::string booted = home + "/template";
    if (std::filesystem::exists(booted + "/system.reg")) {
      using std::filesystem::copy_options;
      std::filesystem::copy(booted, path_,
                            copy_options::recursive | copy_options::create_hard_links | copy_options::copy_symlinks);
      for (const auto& entry : std::filesystem::directory_iterator(booted)) {
        if (entry.path().extension() != ".reg") continue;
        const auto copy = std::filesystem::path(path_) / entry.path().filename();
        std::filesystem::remove(copy);
        std::filesystem::copy_file(entry.path(), copy);
      }
    } else if (!run_to_end({"wineboot", "-i"}, environment_, std::chrono::minutes(2))) {
      throw std::runtime_error("cannot boot a Wine prefix in " + path_);
    }
  }
  // Only in the process that made it: a forked child that leaves through
  // exit() keeps its parent's prefix.
  ~WinePrefix() {
    if (::getpid() != owner_) return;
    (void)run_to_end({"wineserver", "-k"}, environment_, std::chrono::seconds(10));
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;
  const std::vector<std::string>& environment() const { return environment_; }

 private:
  pid_t owner_;
  std::string path_;
  std::vector<std::string> environment_;
};

const WinePrefix& wine_prefix() {
  static const WinePrefix prefix;
  return prefix;
}

// Reaps the door, with its rusage; WNOHANG as wait4 takes it.
bool reap(pid_t child, int* status, int options, RunResult& result) {
  rusage usage{};
  if (::wait4(child, status, options, &usage) != child) return false;
  const auto micros = [](const timeval& time) {
    return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec);
  };
  result.cpu_time = micros(usage.ru_utime) + micros(usage.ru_stime);
  return true;
}

void record_status(int status, RunResult& result) {
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

}  // namespace

std::vector<char*> exec_pointers(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

DoorCommand::DoorCommand(const std::string& executable, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& wrapper, const std::vector<std::string>& host, bool launched)
    : words_(wrapper) {
  const std::vector<std::string> launcher = launched ? door_launcher() : std::vector<std::string>{};
  words_.insert(words_.end(), launcher.begin(), launcher.end());
  words_.insert(words_.end(), host.begin(), host.end());
  searched_ = !words_.empty();
  door_ = executable;
  words_.push_back(searched_ ? executable : "qovi");
  program_ = searched_ ? words_.front() : executable;
  words_.insert(words_.end(), arguments.begin(), arguments.end());
  pointers_ = exec_pointers(words_);
  if (launched) environment_ = launcher_environment();
  if (!environment_.empty()) environment_pointers_ = exec_pointers(environment_);
}

void DoorCommand::exec() const {
  if (wine()) {
    ::execvpe(program_.c_str(), pointers_.data(), environment_pointers_.data());
  } else if (searched_) {
    ::execvp(program_.c_str(), pointers_.data());
  } else {
    ::execv(program_.c_str(), pointers_.data());
  }
}

bool is_wine(const std::vector<std::string>& launcher) {
  if (launcher.empty()) return false;
  const std::string name = std::filesystem::path(launcher.front()).filename();
  return name == "wine" || name == "wine64";
}

std::vector<std::string> launcher_environment() {
  return is_wine(door_launcher()) ? wine_prefix().environment() : std::vector<std::string>{};
}

std::string door_executable() {
  const char* named = std::getenv("QOVI_TEST_DOOR");
  if (named != nullptr && *named != '\0') return named;
  const std::string windows_door = windows_tool("qovi.exe");
  return windows_door.empty() ? QOVI_DOOR_PATH : windows_door;
}

std::vector<std::string> door_launcher() {
  std::vector<std::string> words;
  const char* launcher = std::getenv("QOVI_TEST_LAUNCHER");
  std::istringstream split(launcher != nullptr ? launcher : "");
  for (std::string word; split >> word;) words.push_back(word);
  return words;
}

std::string windows_tool(const std::string& name) {
  const char* folder = std::getenv(name == "qovi.exe" ? "QOVI_TEST_WINDOWS_DOOR" : "QOVI_TEST_WINDOWS_TOOLS");
  if (folder == nullptr || *folder == '\0' || !is_wine(door_launcher())) return {};
  return name == "qovi.exe" ? std::string(folder) : std::string(folder) + "/" + name;
}

int connect_to_host(int host_lines) {
  const std::string said = read_until_ends_with(host_lines, "\n", wine_start_limit);
  return said.rfind("port ", 0) == 0 ? connect_to_loopback(std::atoi(said.c_str() + 5)) : -1;
}

std::string door32_sys_tail(const std::string& real_name, const std::string& alias) {
  return "38400\r\nTest BBS\r\n1\r\n" + real_name + "\r\n" + alias + "\r\n10\r\n60\r\n1\r\n1\r\n";
}

pid_t windows_process_in(const std::string& directory, const std::string& program) {
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", failed)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::filesystem::read_symlink(entry.path() / "cwd", failed) != directory) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string first;
    std::getline(in, first, '\0');
    const std::string word = first.substr(0, first.find(' '));
    if (word == program) return static_cast<pid_t>(std::stol(pid));
  }
  return -1;
}

int connect_to_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

DoorDirectory::DoorDirectory(const std::string& parent) {
  std::string pattern = parent + "/qovi-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp in " + parent);
  path_ = pattern;
}

DoorDirectory::~DoorDirectory() {
  std::error_code ignored;
  // A test may have taken the write bit away; give it back to clean up.
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ignored);
}

void DoorDirectory::write(const std::string& name, std::string_view bytes, int mode) const {
  const std::string file = path_of(name);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) fail("open " + file);
  write_all(fd, bytes);
  ::fchmod(fd, static_cast<mode_t>(mode));
  ::close(fd);
}

std::string DoorDirectory::read(const std::string& name) const {
  std::ifstream in(path_of(name), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + visible(name));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool DoorDirectory::exists(const std::string& name) const {
  struct stat status = {};
  return ::lstat(path_of(name).c_str(), &status) == 0;
}

void DoorDirectory::remove(const std::string& name) const { ::unlink(path_of(name).c_str()); }

std::vector<std::string> DoorDirectory::names() const { return names_in(path_); }

void DoorDirectory::write_door_files(std::string_view caller_line, std::string_view message, std::string_view title,
                                     std::string_view main) const {
  write("XTRN.DAT", caller_line);
  write(message_file_name, message);
  write("QOVITIT.ANS", title);
  write("QOVIMAIN.ANS", main);
}

namespace {

// A run's door and the harness's ends of its channels.
struct StartedRun {
  pid_t door = -1;
  int caller = -1;          // where keys are typed; -1 once closed
  int listener = -1;        // where output is read: the pty master or a pipe; -1 into a file
  int error = -1;           // standard error's pipe of its own, with capture_error
  int report = -1;          // why the door did not start (see give_up)
  std::string output_file;  // where the output goes, with ChannelKind::file
  std::string drop_file;    // the DOOR32.SYS written for a socket
  int host_lines = -1;      // the Windows test host's standard output, under Wine
  // The Windows door behind the host, a process of its own under Wine: the
  // directory it starts in and its path, to end it by its id at the limit.
  std::string windows_door_directory;
  std::string windows_door;
};

const std::string& start_directory_of(const DoorDirectory& directory, const RunOptions& options) {
  return options.start_directory.empty() ? directory.path() : options.start_directory;
}

// DOOR32.SYS for a caller on the socket handle: the caller that the door
// directory's XTRN.DAT names (its first line), Joey when it names none.
std::string socket_drop_file(const DoorDirectory& directory, int handle) {
  std::string caller = read_path(directory.path_of("XTRN.DAT"));
  caller.erase(std::min(caller.find_first_of("\r\n"), caller.size()));
  if (caller.empty()) caller = "Joey";
  return "2\r\n" + std::to_string(handle) + "\r\n" + door32_sys_tail(caller, caller);
}

// Starts the door on a socket as ChannelKind::socket says: the door's own
// end of a socket pair, or under Wine the connection to the Windows test
// host's port, which the host says on its standard output first (the host
// takes the drop file's lines from the third on and writes its own handle).
void start_on_socket(StartedRun& run, const DoorDirectory& directory, const DoorCommand& command,
                     const RunOptions& options, int error_fd, int report) {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) fail("open /dev/null");
  int ends[2] = {-1, -1};   // the caller's and the door's, for a door started here
  int lines[2] = {-1, -1};  // the host's standard output, under Wine
  if (command.wine() ? ::pipe2(lines, O_CLOEXEC) != 0
                     : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    fail(command.wine() ? "pipe" : "socketpair");
  }
  run.drop_file = start_directory_of(directory, options) + "/DOOR32.SYS";
  // The host's own drop file: a test's DOOR32.SYS there would be lost.
  const int drop = ::open(run.drop_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (drop < 0) fail("open " + run.drop_file);
  write_all(drop, socket_drop_file(directory, ends[1] >= 0 ? ends[1] : 0));
  ::close(drop);
  run.door = ::fork();
  if (run.door < 0) fail("fork");
  if (run.door == 0) {
    ::dup2(null, 0);
    ::dup2(lines[1] >= 0 ? lines[1] : null, 1);
    ::dup2(null, 2);
    if (ends[1] >= 0) ::fcntl(ends[1], F_SETFD, 0);
    exec_door(directory.path(), command, options, error_fd, report);
  }
  ::close(null);
  if (command.wine()) {
    ::close(lines[1]);
    run.host_lines = lines[0];
    run.windows_door_directory = start_directory_of(directory, options);
    run.windows_door = command.door();
    run.caller = connect_to_host(lines[0]);
  } else {
    ::close(ends[1]);
    run.caller = ends[0];
  }
  run.listener = run.caller;
}

// Starts the door as the options say: on an 80 by 25 pty, on pipes, or
// with its output into a temporary file.
StartedRun start_run(const DoorDirectory& directory, const DoorCommand& command, const RunOptions& options) {
  StartedRun run;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) fail("pipe");
  int error[2] = {-1, -1};
  if (options.capture_error && ::pipe2(error, O_CLOEXEC) != 0) fail("pipe");
  if (options.channel == ChannelKind::pty) {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    run.door = ::forkpty(&run.caller, nullptr, nullptr, &size);
    if (run.door < 0) fail("forkpty");
    if (run.door == 0) exec_door(directory.path(), command, options, error[1], report[1]);
    run.listener = run.caller;
  } else if (options.channel == ChannelKind::socket) {
    start_on_socket(run, directory, command, options, error[1], report[1]);
  } else {
    // Only the door's standard descriptors stay open across its exec: a
    // door holding the keys' write end would never see the input end.
    int keys[2];
    int output[2] = {-1, -1};
    if (::pipe2(keys, O_CLOEXEC) != 0) fail("pipe");
    int output_fd = -1;
    if (options.channel == ChannelKind::pipes) {
      if (::pipe2(output, O_CLOEXEC) != 0) fail("pipe");
      output_fd = output[1];
    } else {
      char pattern[] = "/tmp/qovi-output-XXXXXX";
      output_fd = ::mkstemp(pattern);
      if (output_fd < 0) fail("mkstemp");
      run.output_file = pattern;
    }
    run.door = ::fork();
    if (run.door < 0) fail("fork");
    if (run.door == 0) {
      ::dup2(keys[0], 0);
      ::dup2(output_fd, 1);
      ::dup2(output_fd, 2);
      exec_door(directory.path(), command, options, error[1], report[1]);
    }
    ::close(keys[0]);
    ::close(output_fd);
    run.caller = keys[1];
    run.listener = output[0];
  }
  ::close(report[1]);
  run.report = report[0];
  if (run.listener >= 0) set_nonblocking(run.listener);
  if (error[1] >= 0) {
    ::close(error[1]);
    set_nonblocking(error[0]);
  }
  run.error = error[0];
  return run;
}

// Bytes as a telnet line carries them, each 0xFF doubled (IAC IAC), and
// back.
std::string telnet_line(std::string_view bytes) {
  std::string line;
  for (const char byte : bytes) line.append(byte == '\xFF' ? 2 : 1, byte);
  return line;
}

std::string telnet_data(std::string_view line) {
  std::string bytes;
  for (std::size_t at = 0; at < line.size(); ++at) {
    bytes += line[at];
    if (line[at] == '\xFF' && at + 1 < line.size() && line[at + 1] == '\xFF') ++at;
  }
  return bytes;
}

// The door is ready for the keys: a pty in raw mode, and type_after in the
// output when it is set.
bool ready_for_keys(const StartedRun& run, const RunOptions& options, const std::string& output) {
  const bool ready = options.channel != ChannelKind::pty || pty_is_raw(run.caller);
  return ready && (options.type_after.empty() || output.find(options.type_after) != std::string::npos);
}

// Types the keys, then does what the options do once they are typed: the
// signal, the test's own part, a caller who stops reading (open becomes
// false) or hangs up. On pipes the keys' end closes after them.
void type_keys(StartedRun& run, const RunOptions& options, bool& open) {
  write_all(run.caller, options.channel == ChannelKind::socket ? telnet_line(options.keys) : options.keys);
  if (options.signal_after_keys != 0) {
    std::this_thread::sleep_for(options.signal_delay);
    ::kill(run.door, options.signal_after_keys);
  }
  if (options.after_keys) options.after_keys(run.door);
  if (options.stop_reading_after_keys) open = false;
  if (options.channel == ChannelKind::socket) {
    if (options.hang_up_after_keys && run.caller >= 0) {
      open = false;
      ::close(run.caller);
      run.caller = -1;
      run.listener = -1;
    }
  } else if (options.hang_up_after_keys || options.channel != ChannelKind::pty) {
    if (options.channel == ChannelKind::pty) open = false;
    ::close(run.caller);
    run.caller = -1;
  }
}

// Reads what the door writes (once the keys are typed, at a slow line's
// pace when the options ask for one) and types the keys when it is ready
// for them, until the door has ended and its output has closed; at the
// time limit the door is killed. The door is reaped, its status recorded.
void drive_run(StartedRun& run, const RunOptions& options, RunResult& result) {
  const auto deadline = Clock::now() + options.time_limit;
  bool typed = false;
  bool exited = false;
  bool open = run.listener >= 0;
  int status = 0;
  while (!exited || open) {
    if (Clock::now() > deadline) {
      ::kill(run.door, SIGKILL);
      const pid_t windows_door =
          run.windows_door.empty() ? -1 : windows_process_in(run.windows_door_directory, run.windows_door);
      if (windows_door > 0) ::kill(windows_door, SIGKILL);
      result.timed_out = true;
      if (!exited) reap(run.door, &status, 0, result);
      if (run.listener >= 0) drain(run.listener, result.output);
      break;
    }
    if (open && typed && options.slow_read_bytes > 0) {
      std::this_thread::sleep_for(options.slow_read_interval);
      open = read_at_most(run.listener, options.slow_read_bytes, result.output);
    } else if (open) {
      pollfd ready{run.listener, POLLIN, 0};
      ::poll(&ready, 1, 10);
      const std::size_t before = result.output.size();
      open = drain(run.listener, result.output);
      if (options.answer && result.output.size() > before && run.caller >= 0) {
        const std::string reply = options.answer(std::string_view(result.output).substr(before));
        write_all(run.caller, options.channel == ChannelKind::socket ? telnet_line(reply) : reply);
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!typed && !exited && ready_for_keys(run, options, result.output)) {
      typed = true;
      type_keys(run, options, open);
    }
    if (run.error >= 0) drain(run.error, result.error_output);
    if (!exited && reap(run.door, &status, WNOHANG, result)) exited = true;
  }
  record_status(status, result);
}

// What is left to see once the door has ended: the rest of standard error,
// the terminal's settings on a pty the caller kept open, why the door did
// not start, the output written into a file. The run's ends are closed.
void collect_run(StartedRun& run, const std::string& executable, const RunOptions& options, RunResult& result) {
  if (run.error >= 0) {
    drain(run.error, result.error_output);
    ::close(run.error);
  }
  if (options.channel == ChannelKind::pty && run.caller >= 0) {
    termios settings{};
    if (::tcgetattr(run.caller, &settings) == 0) result.terminal_at_end = settings;
  }
  // The report's writers have all gone or never wrote: nothing blocks.
  set_nonblocking(run.report);
  LaunchFailure failure{};
  if (::read(run.report, &failure, sizeof failure) == static_cast<ssize_t>(sizeof failure)) {
    result.launch_error = describe(failure, executable, options);
  }
  ::close(run.report);
  if (run.caller >= 0) ::close(run.caller);
  if (options.channel == ChannelKind::pipes && run.listener >= 0) ::close(run.listener);
  if (run.host_lines >= 0) ::close(run.host_lines);
  if (!run.drop_file.empty()) ::unlink(run.drop_file.c_str());
  if (options.channel == ChannelKind::socket) result.output = telnet_data(result.output);
  if (!run.output_file.empty()) {
    std::ifstream in(run.output_file, std::ios::binary);
    result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ::unlink(run.output_file.c_str());
  }
}

}  // namespace

RunResult run_door(const DoorDirectory& directory, const RunOptions& options) {
  const std::string door = !options.door.empty() ? options.door : options.launched ? door_executable() : QOVI_DOOR_PATH;
  const std::string executable = options.run_as ? reachable_copy_of(door) : door;
  std::vector<std::string> arguments = options.arguments;
  std::vector<std::string> host = options.host;
  if (options.channel == ChannelKind::socket) {
    arguments.insert(arguments.begin(), {"-d", "DOOR32.SYS"});
    if (options.launched && is_wine(door_launcher())) {
      if (!host.empty()) throw std::runtime_error("a socket under Wine has the Windows test host for its host");
      host = {windows_tool("door_host.exe"), "socket"};
      if (host.front().empty()) throw std::runtime_error("no Windows test host: QOVI_TEST_WINDOWS_TOOLS is not set");
    }
  }
  const DoorCommand command(executable, arguments, options.wrapper, host, options.launched);
  // A door that has gone fails its test when the keys are typed, not the
  // whole test program.
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) fail("ignoring SIGPIPE");
  StartedRun run = start_run(directory, command, options);
  if (options.on_start) options.on_start(run.door);
  RunResult result;
  drive_run(run, options, result);
  collect_run(run, executable, options, result);
  return result;
}

std::string after_last(const std::string& output, std::string_view marker) {
  const auto at = output.rfind(marker);
  return at == std::string::npos ? output : output.substr(at + marker.size());
}

std::string with_cr_lf(std::string_view text) {
  std::string out;
  for (const char byte : text) {
    if (byte == '\n') out += '\r';
    out += byte;
  }
  return out;
}

std::string visible(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string shown;
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    if (value >= 0x20 && value < 0x7F && value != '\\') {
      shown += byte;
    } else {
      shown += "\\x";
      shown += digits[value >> 4];
      shown += digits[value & 15];
    }
  }
  return shown;
}

void PrintTo(const Spelling& spelling, std::ostream* out) { *out << visible(spelling.file); }

std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string whole;
  for (const std::string_view piece : pieces) whole += piece;
  return whole;
}

}  // namespace harness
