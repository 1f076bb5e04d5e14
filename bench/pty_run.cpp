// pty_run: runs one program as a host runs the door, on a fresh pty, and
// prints what one run cost.
//
//   pty_run [--raw | --tcp] [--dir D] [--after TEXT] [--keys-hex HEX] [--out FILE] -- program args...
//
// The program gets a new session with the pty as its controlling terminal
// on standard input, output and error, an empty environment and D as its
// working directory. Everything it writes is drained from the master side
// at once; once TEXT has arrived, the keys are typed in one write (a fast
// typist). --raw puts the pty into raw mode before the start (the fastest
// path for output, as the door sets it for itself). --tcp gives the program
// a loopback TCP connection on standard input and output instead, as a
// telnet host hands one over (standard error is /dev/null), and reads the
// other end until it closes. One line comes out:
//
//   wall_ns after_ns cpu_ns maxrss_kb output_bytes exit_status
//
// wall_ns runs from just before the fork until the pty's last byte has been
// read and every holder of the pty has closed it; after_ns until TEXT was
// complete (0 without --after); cpu_ns and maxrss_kb are the child's user and
// system time and its maximum resident set, from wait4().
//
// The runner forks rather than spawns with a shared address space, and is
// small itself: the kernel counts the address space a program is started
// from into the maximum resident set of what it runs, so that floor stays
// low and is the same for every program measured.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int time_limit_ms = 120000;

long long now_ns() {
  timespec at{};
  (void)clock_gettime(CLOCK_MONOTONIC, &at);  // the monotonic clock is always there
  return static_cast<long long>(at.tv_sec) * 1000000000LL + at.tv_nsec;
}

// Here and in usage(): a message that cannot reach standard error is lost,
// and exit status 2 still tells the failure.
[[noreturn]] void fail(const char* what) {
  (void)std::fprintf(stderr, "pty_run: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

[[noreturn]] void usage() {
  (void)std::fprintf(
      stderr,
      "usage: pty_run [--raw | --tcp] [--dir D] [--after TEXT] [--keys-hex HEX] [--out FILE] -- program args...\n");
  std::exit(2);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  usage();
}

void write_all(int fd, const unsigned char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t put = write(fd, bytes, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    bytes += put;
    count -= static_cast<std::size_t>(put);
  }
}

// A fresh pty of 25 rows and 80 columns, in raw mode when raw says so.
void open_pty(bool raw, int* master, int* slave) {
  *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) fail("pty");
  const char* slave_name = ptsname(*master);
  if (slave_name == nullptr) fail("ptsname");
  *slave = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (*slave < 0) fail("open slave");
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  ioctl(*slave, TIOCSWINSZ, &size);
  if (raw) {
    termios settings{};
    if (tcgetattr(*slave, &settings) != 0) fail("tcgetattr");
    cfmakeraw(&settings);
    if (tcsetattr(*slave, TCSANOW, &settings) != 0) fail("tcsetattr");
  }
}

// A connected pair over loopback TCP: *near for the runner, *far for the
// program.
void connect_over_loopback(int* near, int* far) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("listen");
  }
  *near = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*near < 0 || connect(*near, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  *far = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (*far < 0) fail("accept");
  close(listener);
}

}  // namespace

int main(int argc, char** argv) {
  bool raw = false;
  bool tcp = false;
  const char* directory = nullptr;
  const char* after = nullptr;
  const char* out_path = nullptr;
  static unsigned char keys[4096];
  std::size_t key_count = 0;
  int first = 1;
  for (; first < argc; ++first) {
    const char* arg = argv[first];
    if (std::strcmp(arg, "--") == 0) {
      ++first;
      break;
    }
    if (std::strcmp(arg, "--raw") == 0) {
      raw = true;
    } else if (std::strcmp(arg, "--tcp") == 0) {
      tcp = true;
    } else if (first + 1 < argc && std::strcmp(arg, "--dir") == 0) {
      directory = argv[++first];
    } else if (first + 1 < argc && std::strcmp(arg, "--after") == 0) {
      after = argv[++first];
    } else if (first + 1 < argc && std::strcmp(arg, "--out") == 0) {
      out_path = argv[++first];
    } else if (first + 1 < argc && std::strcmp(arg, "--keys-hex") == 0) {
      const char* hex = argv[++first];
      const std::size_t length = std::strlen(hex);
      if (length % 2 != 0 || length / 2 > sizeof keys) usage();
      for (std::size_t i = 0; i < length; i += 2)
        keys[key_count++] = static_cast<unsigned char>(hex_digit(hex[i]) * 16 + hex_digit(hex[i + 1]));
    } else {
      usage();
    }
  }
  if (first >= argc || (raw && tcp)) usage();

  int master = -1;
  int slave = -1;
  if (tcp) {
    connect_over_loopback(&master, &slave);
  } else {
    open_pty(raw, &master, &slave);
  }
  FILE* out = nullptr;
  if (out_path != nullptr) {
    out = std::fopen(out_path, "wb");
    if (out == nullptr) fail("open output file");
  }

  const long long started = now_ns();
  const pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    setsid();
    if (tcp) {
      const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(nowhere, 2);
    } else {
      ioctl(slave, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
    }
    if (directory != nullptr && chdir(directory) != 0) _exit(126);
    char* empty_environment[] = {nullptr};
    execve(argv[first], argv + first, empty_environment);
    _exit(127);
  }
  close(slave);

  // The text after which the keys are typed may arrive split over reads:
  // keep its length - 1 last bytes of what came before.
  const std::size_t after_length = after != nullptr ? std::strlen(after) : 0;
  static unsigned char window[65536 + 4096];
  std::size_t kept = 0;
  bool typed = after == nullptr;
  if (after == nullptr && key_count > 0) write_all(master, keys, key_count);
  long long after_ns = 0;
  long long output_bytes = 0;
  static unsigned char chunk[65536];
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    const int polled = poll(&ready, 1, time_limit_ms);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      kill(child, SIGKILL);
      (void)std::fprintf(stderr, "pty_run: time limit reached\n");  // the exit status below says it too
      break;
    }
    const ssize_t got = read(master, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EIO (0 on TCP): every holder of the other side has closed it
    output_bytes += got;
    if (out != nullptr && std::fwrite(chunk, 1, static_cast<std::size_t>(got), out) != static_cast<std::size_t>(got)) {
      kill(child, SIGKILL);
      fail("write output file");
    }
    if (typed) continue;
    std::memcpy(window + kept, chunk, static_cast<std::size_t>(got));
    const std::size_t filled = kept + static_cast<std::size_t>(got);
    if (memmem(window, filled, after, after_length) != nullptr) {
      after_ns = now_ns() - started;
      typed = true;
      write_all(master, keys, key_count);
      continue;
    }
    kept = after_length > 1 ? std::min(filled, after_length - 1) : 0;
    std::memmove(window, window + filled - kept, kept);
  }
  const long long wall_ns = now_ns() - started;
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (out != nullptr && std::fclose(out) != 0) fail("close output file");
  const long long cpu_ns = (static_cast<long long>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
                            usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) *
                           1000LL;
  const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%lld %lld %lld %ld %lld %d\n", wall_ns, after_ns, cpu_ns, usage.ru_maxrss, output_bytes, exit_status);
  return 0;
}
