// Pieces for tests that fork a process of their own: a pipe, waiting for a
// child's end with a time limit, comparing terminal settings.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness/door_process.h"

namespace harness {

class Pipe {
 public:
  Pipe() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  int read_end = -1;
  int write_end = -1;
};

struct Ended {
  int exit_status = -1;
  int signal = 0;
  bool timed_out = false;
};

// Waits for the child's end, killing it when it takes longer than limit.
inline Ended wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
  Ended ended;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return ended;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ended.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) ended.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  return ended;
}

// A child process running body, with the signals a host leaves at their
// defaults; it must end through _exit, an exec or the layer. One that is
// still there when the test ends is killed.
class Child {
 public:
  explicit Child(const std::function<void()>& body) {
    // Unflushed output would be written twice if the child leaves through
    // exit(); a failed flush costs only that.
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Signals as a host hands them over: a shell running the tests in the
      // background would leave SIGINT and SIGQUIT ignored.
      for (const int signal_number : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        if (::signal(signal_number, SIG_DFL) == SIG_ERR) ::_exit(121);
      }
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      body();
      ::_exit(120);  // the body should not have returned
    }
    EXPECT_GT(pid_, 0);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the end, killing the child when it takes longer than the limit.
  // A child that was never started has not ended.
  Ended wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (pid_ <= 0) return {};
    const Ended ended = wait_for_end(pid_, limit);
    pid_ = -1;
    return ended;
  }

 private:
  pid_t pid_ = -1;
};

// Waits until done says yes, checking every few milliseconds; false when
// the limit ran out first.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The built door (or QOVI_TEST_DOOR's) as a host starts it on descriptors
// of the test's own: in dir, with input and output as its standard input and
// output, and the given arguments; in_child, when given, runs just before
// the exec (a resource limit, say).
inline Child start_door(const DoorDirectory& dir, int input, int output, const std::vector<std::string>& arguments = {},
                        const std::function<void()>& in_child = nullptr) {
  const DoorCommand command(door_executable(), arguments);
  return Child([&] {
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0) ::_exit(125);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    if (in_child) in_child();
    command.exec();
    ::_exit(127);
  });
}

// Reads from fd until stop holds for what has come, count bytes have come
// (never more), the other side closes, or the limit runs out; returns what
// came.
inline std::string read_from(int fd, std::chrono::milliseconds limit,
                             const std::function<bool(const std::string&)>& stop,
                             std::size_t count = std::string::npos) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < count && !stop(got)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t got_now = ::read(fd, chunk, std::min(sizeof chunk, count - got.size()));
    if (got_now <= 0) break;
    got.append(chunk, static_cast<std::size_t>(got_now));
  }
  return got;
}

// Exactly count bytes, or what came before the limit or the end.
inline std::string read_bytes(int fd, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto never_stop = [](const std::string&) { return false; };
  return read_from(fd, limit, never_stop, count);
}

// Everything up to the end, or what came before the limit.
inline std::string read_to_end(int fd, std::chrono::milliseconds limit) {
  return read_bytes(fd, std::string::npos, limit);
}

// What came until it ends with marker, the end, or the limit.
inline std::string read_until_ends_with(int fd, const std::string& marker,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return read_from(fd, limit, [&marker](const std::string& got) {
    return got.size() >= marker.size() && got.compare(got.size() - marker.size(), marker.size(), marker) == 0;
  });
}

// Writes all of bytes; a child that has gone fails the test, not the run.
inline void write_bytes(int fd, const std::string& bytes) {
  ASSERT_NE(::signal(SIGPIPE, SIG_IGN), SIG_ERR);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The state letter of a process (R, S, T ...) from /proc; '?' when it is
// gone.
inline char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// The bytes a process has read or written so far, as the kernel counts them
// in /proc (field "rchar:" or "wchar:"); -1 when it is gone.
inline long long io_bytes(pid_t pid, const std::string& field) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  long long value = -1;
  while (io >> name >> value) {
    if (name == field) return value;
  }
  return -1;
}

// The signals a process blocks, from the SigBlk line in /proc (bit n - 1
// for signal n); 0 when it is gone.
inline unsigned long long blocked_signals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

inline bool blocks_signal(pid_t pid, int signal_number) {
  return (blocked_signals(pid) >> (signal_number - 1) & 1U) != 0;
}

// Whether a process holds a descriptor of the file at path (an absolute
// path, without links).
inline bool holds_open(pid_t pid, const std::string& path) {
  std::error_code failed;
  const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(descriptors, failed)) {
    if (std::filesystem::read_symlink(entry.path(), failed) == path) return true;
  }
  return false;
}

// The settings a terminal program changes and must put back.
inline bool same_terminal_settings(const termios& left, const termios& right) {
  return left.c_iflag == right.c_iflag && left.c_oflag == right.c_oflag && left.c_cflag == right.c_cflag &&
         left.c_lflag == right.c_lflag && std::memcmp(left.c_cc, right.c_cc, sizeof left.c_cc) == 0;
}

}  // namespace harness
