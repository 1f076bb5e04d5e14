// Handles on POSIX: what one is, and the one robust read and the one robust
// write every part of the layer builds on (the caller's channel, whose
// descriptors the host may share, and the files alike), with a write safe
// in a signal handler. What is written and read, and when, is the callers'.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include "posix.h"

namespace textio::detail {
namespace {

// A wait in poll() of no more than a day, however far the deadline.
int poll_timeout(long long left_ms) { return static_cast<int>(std::min(left_ms, 24LL * 60 * 60 * 1000)); }

// The door's timer for a write that must end in time, on a pty or a pipe,
// for as long as this lives.
class WriteTimer {
 public:
  explicit WriteTimer(bool wanted) : running_(wanted && start_write_timer()) {}
  ~WriteTimer() {
    if (running_) stop_write_timer();
  }
  WriteTimer(const WriteTimer&) = delete;
  WriteTimer& operator=(const WriteTimer&) = delete;
  bool running() const { return running_; }

 private:
  bool running_;
};

// Under an idle limit the timer cuts a blocked write short every 25 ms. A
// write that returns short took its bytes at some moment since it began,
// perhaps at once: the limit counts again from its start, never from its
// return, so a caller who then takes nothing is found within the limit and
// a slice. A pty's line discipline takes a few bytes more as soon as the
// first write returns (what it moves on to the master): the write after it
// begins a slice later.
constexpr long long renewal_slice_ms = 25;

// Where the door can have no timer (the system queues no more signals for
// it), a write that must end in time waits in poll for POLLOUT with the time
// left, then writes at most this much, which a descriptor that reported
// POLLOUT takes without blocking: a pipe reports it only with PIPE_BUF (at
// least 512) bytes free, and n_tty (a pty, a serial line) only with fewer
// than 256 bytes queued and room in a buffer of kilobytes. Blocks, never
// bytes, one at a time.
constexpr std::size_t polled_write_size = 256;

}  // namespace

OutputKind output_kind(int handle) {
  struct stat output = {};
  if (fstat(handle, &output) != 0) return OutputKind::other;
  if (S_ISREG(output.st_mode) || S_ISBLK(output.st_mode)) return OutputKind::file;
  return S_ISSOCK(output.st_mode) ? OutputKind::socket : OutputKind::other;
}

bool standard_error_is(int output_handle) {
  struct stat error = {};
  struct stat output = {};
  // A closed standard error takes no line either.
  if (fstat(STDERR_FILENO, &error) != 0) return true;
  if (fstat(output_handle, &output) != 0) return false;
  // A terminal may be opened under more than one name: the device tells.
  if (S_ISCHR(error.st_mode) && S_ISCHR(output.st_mode)) return error.st_rdev == output.st_rdev;
  return error.st_dev == output.st_dev && error.st_ino == output.st_ino;
}

HandOver write_robustly(int handle, OutputKind kind, const unsigned char* bytes, volatile sig_atomic_t* sent, int count,
                        WriteLimit limit) {
  if (kind == OutputKind::file) limit = {};  // a file takes what it is handed
  const bool is_socket = kind == OutputKind::socket;
  const bool timed_write = limit.deadline != 0 && !is_socket;
  const WriteTimer timer(timed_write);
  const bool polled_writes = timed_write && !timer.running();
  while (*sent < count) {
    int wait_ms = -1;
    const long long began = limit.deadline != 0 ? monotonic_ms() : 0;
    if (limit.deadline != 0) {
      const long long left = limit.deadline - began;
      if (left <= 0) return HandOver::time_up;
      wait_ms = poll_timeout(left);
      if (timer.running()) arm_write_timer(limit.renewal > 0 ? std::min(left, renewal_slice_ms) : left);
    }
    if (polled_writes) {
      pollfd ready{handle, POLLOUT, 0};
      const int polled = poll(&ready, 1, wait_ms);
      // A failed poll, or a channel in error or hung up, leaves the write to
      // report it.
      if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    }
    const unsigned char* from = bytes + *sent;
    auto size = static_cast<std::size_t>(count - *sent);
    if (polled_writes) size = std::min(size, polled_write_size);
    const ssize_t put =
        limit.deadline != 0 && is_socket ? send(handle, from, size, MSG_DONTWAIT) : write(handle, from, size);
    if (put > 0) {
      *sent = *sent + static_cast<int>(put);
      if (limit.renewal > 0) limit.deadline = (timer.running() ? began : monotonic_ms()) + limit.renewal;
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{handle, POLLOUT, 0};
      if (poll(&ready, 1, wait_ms) >= 0 || errno == EINTR) continue;
    }
    return HandOver::failed;
  }
  return HandOver::all_out;
}

void write_in_handler(int handle, const unsigned char* bytes, volatile sig_atomic_t* sent, int count) {
  while (*sent < count) {
    const ssize_t put = write(handle, bytes + *sent, static_cast<std::size_t>(count - *sent));
    if (put > 0) {
      *sent = *sent + static_cast<int>(put);
    } else if (put == 0 || errno != EINTR) {
      return;
    }
  }
}

// Without a deadline a blocking descriptor needs no wait before the read;
// one that is not ready is waited for in poll, as long as it takes.
int read_robustly(int handle, unsigned char* into, int capacity, long long deadline_ms) {
  bool must_wait = false;
  for (;;) {
    if (deadline_ms != 0 || must_wait) {
      int timeout = -1;
      if (deadline_ms != 0) {
        const long long left = deadline_ms - monotonic_ms();
        if (left <= 0) return read_timed_out;
        timeout = poll_timeout(left);
      }
      pollfd ready{handle, POLLIN, 0};
      const int polled = poll(&ready, 1, timeout);
      // A failed poll leaves the read to report it.
      if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    }
    const ssize_t got = read(handle, into, static_cast<std::size_t>(capacity));
    if (got >= 0) return static_cast<int>(got);
    must_wait = errno == EAGAIN || errno == EWOULDBLOCK;
    if (errno != EINTR && !must_wait) return -1;
  }
}

bool close_handle(int handle) { return close(handle) == 0; }

bool sync_handle(int handle) { return fsync(handle) == 0; }

long long file_position(int handle) { return lseek(handle, 0, SEEK_CUR); }

}  // namespace textio::detail
