// The Windows test host (tests/windows/door_host.cpp) under Wine, through
// the harness's launcher, with a caller on its loopback port: the host says
// its port, accepts the caller's connection and hands the door behind it
// that socket (comm type 2), one end of a pipe it relays (comm type 1) or
// anonymous pipes it relays on the door's standard input and output (comm
// type 0), then says the door's status. The Windows programs are those that
// QOVI_TEST_WINDOWS_TOOLS (the test programs' folder) and
// QOVI_TEST_WINDOWS_DOOR (qovi.exe) name, run by the launcher that
// QOVI_TEST_LAUNCHER names (wine): the wine test presets set them all.
// Every wait has a time limit.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"

namespace harness {

// The host in mode ("socket", "pipe", "stdio") under Wine in dir, starting
// door with arguments, and the caller connected to it.
class WindowsHost {
 public:
  WindowsHost(const DoorDirectory& dir, const std::string& mode, const std::string& door,
              const std::vector<std::string>& arguments = {}) {
    const DoorCommand command(door, arguments, {}, {windows_tool("door_host.exe"), mode});
    running_ = std::make_unique<Child>([&] {
      if (::dup2(host_output_.write_end, STDOUT_FILENO) < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(125);
      command.exec();
      ::_exit(127);
    });
    host_output_.close_write();
    caller = connect_to_host(host_output_.read_end);
    EXPECT_GE(caller, 0) << "the host said no port, or refused the connection";
  }
  ~WindowsHost() { hang_up(); }
  WindowsHost(const WindowsHost&) = delete;
  WindowsHost& operator=(const WindowsHost&) = delete;

  void hang_up() {
    if (caller >= 0) ::close(caller);
    caller = -1;
  }

  // The host's status line and its own status, once it has ended.
  void expect_ended_with(int status, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    EXPECT_EQ(read_to_end(host_output_.read_end, limit), "status " + std::to_string(status) + "\n");
    const Ended ended = running_->wait(limit);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.exit_status, status);
  }

  // Waits for the host's end, whatever the door's status was.
  void expect_ended(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    EXPECT_EQ(read_to_end(host_output_.read_end, limit).rfind("status ", 0), 0U);
    EXPECT_FALSE(running_->wait(limit).timed_out);
  }

  int caller = -1;  // the caller's end of the connection; -1 once hung up

 private:
  Pipe host_output_;
  std::unique_ptr<Child> running_;
};

// The caller's side of a call: the door's screens up to the prompt, the
// keys (when there are any), then everything to the door's end.
inline std::string converse(int caller, const std::string& keys, std::chrono::milliseconds limit) {
  std::string output = read_until_ends_with(caller, prompt, limit);
  if (!keys.empty()) write_bytes(caller, keys);
  return output + read_to_end(caller, limit);
}

// Lines 3 to 11 of DOOR32.SYS as the Windows test host writes them: the
// caller's alias, line 7, is the name a save stores.
inline const std::string host_drop_file_tail = door32_sys_tail("Joe Blow", "Joey");

// The Linux door in dir as the Windows test host starts the Windows one:
// the caller on a socket it inherits, named on line 2 of DOOR32.SYS (written
// now) with the comm type, its standard handles /dev/null.
class LinuxDoorOnSocket {
 public:
  LinuxDoorOnSocket(const DoorDirectory& dir, int comm_type) {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    dir.write("DOOR32.SYS",
              std::to_string(comm_type) + "\r\n" + std::to_string(ends[1]) + "\r\n" + host_drop_file_tail);
    running_ = std::make_unique<Child>([&] {
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(125);
      ::execl(QOVI_DOOR_PATH, "qovi", "-d", "DOOR32.SYS", static_cast<char*>(nullptr));
      ::_exit(127);
    });
    ::close(ends[1]);
    caller = ends[0];
  }
  ~LinuxDoorOnSocket() { hang_up(); }
  LinuxDoorOnSocket(const LinuxDoorOnSocket&) = delete;
  LinuxDoorOnSocket& operator=(const LinuxDoorOnSocket&) = delete;

  void hang_up() {
    if (caller >= 0) ::close(caller);
    caller = -1;
  }
  Ended wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) { return running_->wait(limit); }

  int caller = -1;  // the caller's end; -1 once hung up

 private:
  std::unique_ptr<Child> running_;
};

}  // namespace harness
