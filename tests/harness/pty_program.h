// A program on a pty of its own, as a caller runs a terminal program (a
// telnet client, say), or the door on a pty as a host starts it: what it
// shows is collected, keys are typed into it. Every wait has a time limit;
// the program is killed and reaped when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "harness/door_process.h"

namespace harness {

class PtyProgram {
 public:
  static constexpr std::chrono::seconds time_limit{10};

  // Starts the program (an absolute path and its arguments) on an 80 by 25
  // pty, with TERM=ansi and no home directory (so no start-up file of the
  // sysop's changes it).
  explicit PtyProgram(const std::vector<std::string>& command) {
    std::vector<std::string> words = command;
    std::vector<std::string> environment = {"TERM=ansi", "HOME=/nonexistent", "PATH=/usr/bin:/bin"};
    const std::vector<char*> argv = exec_pointers(words);
    const std::vector<char*> envp = exec_pointers(environment);
    start([&] { ::execve(argv[0], argv.data(), envp.data()); });
  }
  // The door, as the command says, started in directory.
  PtyProgram(const DoorCommand& door, const std::string& directory) {
    start([&] {
      // As a host starts it: the test program may ignore SIGPIPE.
      if (::signal(SIGPIPE, SIG_DFL) != SIG_ERR && ::chdir(directory.c_str()) == 0) door.exec();
    });
  }
  ~PtyProgram() {
    hang_up();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  bool started() const { return pid_ > 0; }

  // Whether the program is still running; once it has ended, its exit
  // status (-1 after a signal) is kept.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  // Waits for the program's end, collecting what it shows meanwhile; its
  // exit status, -1 after a signal or when it outlives the limit.
  int wait_for_exit(std::chrono::milliseconds limit = time_limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < deadline) {
      if (master_ < 0 ||
          !read_some(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)))) {
        ::usleep(2000);
      }
    }
    return running() ? -1 : exit_status_;
  }
  // Collects what the program shows for a while.
  void read_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (master_ >= 0 && std::chrono::steady_clock::now() < until) {
      if (!read_some(until)) ::usleep(2000);
    }
  }

  // Waits until the screen holds text after the given position. False when
  // the time limit ran out or the program is gone.
  bool wait_for(const std::string& text, std::size_t from = 0) {
    if (master_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    while (screen_.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !read_some(deadline)) return false;
    }
    return true;
  }
  // Waits until the screen holds text count times.
  bool wait_for_count(const std::string& text, int count) {
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    for (;;) {
      if (count_of(text) >= count) return true;
      if (std::chrono::steady_clock::now() > deadline || !read_some(deadline)) return false;
    }
  }
  int count_of(const std::string& text) const {
    int found = 0;
    for (auto at = screen_.find(text); at != std::string::npos; at = screen_.find(text, at + 1)) ++found;
    return found;
  }
  // Types the keys as fast as the program takes them. False when they were
  // not all taken within the limit (a program that has stopped reading), or
  // the pty is gone.
  bool type(const std::string& keys, std::chrono::milliseconds limit = time_limit) {
    if (master_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t done = 0; done < keys.size();) {
      const ssize_t put = ::write(master_, keys.data() + done, keys.size() - done);
      if (put > 0) {
        done += static_cast<std::size_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put == 0 || errno != EAGAIN) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd room{master_, POLLOUT, 0};
      ::poll(&room, 1, static_cast<int>(left));
    }
    return true;
  }
  // A new window size: the kernel tells the program.
  void resize(unsigned short rows, unsigned short columns) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    ::ioctl(master_, TIOCSWINSZ, &size);
  }
  // The caller closes the terminal.
  void hang_up() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  const std::string& screen() const { return screen_; }

 private:
  void start(const std::function<void()>& exec) {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      exec();
      ::_exit(127);
    }
    if (pid_ > 0) {
      ::fcntl(master_, F_SETFD, FD_CLOEXEC);
      ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
  }
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    pollfd ready{master_, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    ::poll(&ready, 1, static_cast<int>(std::max<long long>(left, 0)));
    char chunk[4096];
    const ssize_t got = ::read(master_, chunk, sizeof chunk);
    if (got > 0) screen_.append(chunk, static_cast<std::size_t>(got));
    return got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR));
  }
  pid_t pid_ = -1;
  int exit_status_ = -1;
  int master_ = -1;
  std::string screen_;
};

}  // namespace harness
