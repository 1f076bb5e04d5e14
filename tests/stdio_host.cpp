// A host that runs a door on a pty as WWIV 5.9's STDIO mode does on Linux,
// for the tests: forkpty, the door line run by /bin/bash -c with all three
// descriptors on the pty and two more descriptors inherited, and a loop
// that waits up to a second for the door's output, then asks whether the
// door has ended (waitpid with WNOHANG) and only then reads: once the door
// has ended, what it wrote last and the host had not read yet is never
// read.
//
//   stdio_host AFTER KEYS LINE
//
// Everything read from the pty goes to standard output, as to the caller.
// KEYS are typed into the pty once the output holds AFTER (never when
// AFTER is empty). The host ends with the door's status, 128 and the
// signal's number for a door a signal ended, 125 when it could not start
// it; it ends itself after 30 seconds whatever the door does.
#include <fcntl.h>
#include <pty.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr unsigned time_limit_seconds = 30;

bool write_all(int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t put = ::write(fd, bytes, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

int status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 125;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    const char usage[] = "usage: stdio_host AFTER KEYS LINE\n";
    (void)!::write(STDERR_FILENO, usage, sizeof usage - 1);
    return 2;
  }
  const std::string after = argv[1];
  const std::string keys = argv[2];
  ::alarm(time_limit_seconds);
  // The two descriptors more that the door inherits, as from the BBS.
  const int extra[] = {::open("/dev/null", O_RDONLY), ::open("/dev/null", O_WRONLY)};
  if (extra[0] < 0 || extra[1] < 0) return 125;
  int master = -1;
  const pid_t door = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (door < 0) return 125;
  if (door == 0) {
    ::execl("/bin/bash", "bash", "-c", argv[3], static_cast<char*>(nullptr));
    ::_exit(125);
  }
  std::string seen;
  bool typed = after.empty();
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(master, &readable);
    timeval second{1, 0};
    const int ready = ::select(master + 1, &readable, nullptr, nullptr, &second);
    int status = 0;
    if (::waitpid(door, &status, WNOHANG) == door) return status_of(status);
    if (ready <= 0 || !FD_ISSET(master, &readable)) continue;
    char block[4096];
    const ssize_t got = ::read(master, block, sizeof block);
    // The door's end shows on the master as an error before the door is
    // reaped: the loop goes on until waitpid tells.
    if (got <= 0) continue;
    if (!write_all(STDOUT_FILENO, block, static_cast<std::size_t>(got))) return 125;
    if (typed) continue;
    seen.append(block, static_cast<std::size_t>(got));
    if (seen.find(after) == std::string::npos) continue;
    typed = true;
    if (!write_all(master, keys.data(), keys.size())) return 125;
  }
}
