// A child that runs the console layer on a channel the test made, for the
// tests of textio/console.h: its keys from a pty or a pipe, its terminal
// output where the set-up says, and three pipes back to the test: one for
// the handshake (the child says a letter, the test waits for it), one for
// what the child reports (keys it took, bytes it read), and one for the
// test's go.
//
// Calling sequence:
//   - the test makes a ConsoleChild with a set-up and a body; the child
//     puts the channel in place, runs the set-up's before_start, calls
//     start_console (unless told not to) and then the body, which must
//     leave through the layer or _exit;
//   - the body calls say, report and wait_for_go; the test calls said,
//     type, reported, go, end_input and wait (or expect_end).
// Every wait has a time limit; a child still there at the end is killed.
#pragma once

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "harness/child.h"
#include "textio/console.h"

namespace harness {

class Pty {
 public:
  Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    close_master();
    if (slave >= 0) ::close(slave);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  void close_master() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  termios settings() const {
    termios now{};
    EXPECT_EQ(::tcgetattr(slave, &now), 0);
    return now;
  }
  int master = -1;
  int slave = -1;
};

inline void tell(int fd, char byte) { [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1); }

// Blocks until the other side says go (or goes away).
inline void wait_for_go(int fd) {
  char byte = 0;
  [[maybe_unused]] const ssize_t ignored = ::read(fd, &byte, 1);
}

// Where the child's keys come from: a pty's slave side, a pipe, or nowhere
// of the test's (the test process's own standard input).
enum class Keys { pty, pipe, none };

class ConsoleChild;

struct ConsoleSetUp {
  Keys keys = Keys::pty;
  bool output_on_pty = false;                                 // standard output on the pty too
  int output = -1;                                            // or on this descriptor; -1: left alone
  std::function<void(ConsoleChild&)> before_start = nullptr;  // in the child, before start_console
  bool start = true;                                          // whether the child calls start_console
};

class ConsoleChild {
 public:
  ConsoleChild(const ConsoleSetUp& set_up, const std::function<void(ConsoleChild&)>& body)
      : keys_(set_up.keys), child_([&] { run_child(set_up, body); }) {
    input_.close_read();
    if (keys_ != Keys::pipe) input_.close_write();
    handshake_.close_write();
    reports_.close_write();
    go_.close_read();
  }

  // ---- In the child.
  void say(char letter) { tell(handshake_.write_end, letter); }
  void report(char byte) { tell(reports_.write_end, byte); }
  void wait_for_go() { harness::wait_for_go(go_.read_end); }

  // ---- In the test.
  // Up to count letters the child said, within limit.
  std::string said(std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return read_bytes(handshake_.read_end, count, limit);
  }
  std::string reported(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return read_bytes(reports_.read_end, count, limit);
  }
  // Keys to the child's input.
  void type(const std::string& keys) { write_bytes(keys_to(), keys); }
  void go() { tell(go_.write_end, 'G'); }
  // The caller goes: the pipe's end of input, or the pty's hang-up.
  void end_input() {
    if (keys_ == Keys::pipe) {
      input_.close_write();
    } else {
      pty.close_master();
    }
  }
  pid_t pid() const { return child_.pid(); }
  Ended wait() { return child_.wait(); }
  // Waits for the end and checks it: in time, with status (or -1 and the
  // signal that ended it).
  void expect_end(int status, int signal = 0) {
    const Ended ended = child_.wait();
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.exit_status, status);
    EXPECT_EQ(ended.signal, signal);
  }

  Pty pty;
  // The pty's settings as they were before the child started.
  const termios pty_before = pty.settings();

 private:
  int keys_to() const { return keys_ == Keys::pipe ? input_.write_end : pty.master; }

  void run_child(const ConsoleSetUp& set_up, const std::function<void(ConsoleChild&)>& body) {
    if (set_up.keys == Keys::pty) ::dup2(pty.slave, STDIN_FILENO);
    if (set_up.keys == Keys::pipe) ::dup2(input_.read_end, STDIN_FILENO);
    if (set_up.output_on_pty) ::dup2(pty.slave, STDOUT_FILENO);
    if (set_up.output >= 0) ::dup2(set_up.output, STDOUT_FILENO);
    pty.close_master();
    input_.close_write();
    if (set_up.keys != Keys::pipe) input_.close_read();
    if (set_up.before_start) set_up.before_start(*this);
    if (set_up.start) textio::start_console();
    body(*this);
  }

  // Declared before the child: the pipes are there before the fork.
  Keys keys_;
  Pipe input_;
  Pipe handshake_;
  Pipe reports_;
  Pipe go_;
  Child child_;
};

}  // namespace harness
