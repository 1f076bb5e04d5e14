// The caller's console: keys in, terminal output out, and the ways out of the
// process.
//
// Standard input, when it is a terminal, is put into raw mode at start and
// kept there for the whole run:
//   input   no BREAK interrupt, no parity check or stripping, no CR/NL
//           translation, no XON/XOFF flow control: every byte arrives as sent,
//           Enter as 0x0D;
//   output  no post-processing: the layer turns LF into CR LF itself;
//   control 8-bit characters;
//   local   no echo, no line editing, no signal keys (Ctrl-C is 0x03);
//   reads   return as soon as one byte is there (VMIN 1, VTIME 0).
// Keys typed ahead are kept (TCSANOW, not TCSAFLUSH). The settings found at
// start come back on exit_process, on SIGHUP and on the termination signals.
//
// The layer sends no escape sequences of its own: every byte on the terminal
// is one the door asked for, with each line feed sent as CR LF.
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform.h"
#include "stream_internal.h"
#include "textio.h"

namespace textio {
namespace {

using detail::carriage_return;
using detail::line_feed;
constexpr unsigned char delete_key = 0x7F;
constexpr unsigned char backspace_key = 0x08;

termios saved_settings;
volatile sig_atomic_t terminal_is_raw = 0;

// Terminal output into a regular file or block device is collected here;
// on a pty, pipe or socket it goes out at once.
bool output_is_buffered = false;
unsigned char output_buffer[stream_buffer_size];
int output_fill = 0;

bool flush_output_buffer() {
  const bool taken = detail::write_all(STDOUT_FILENO, output_buffer, static_cast<std::size_t>(output_fill));
  output_fill = 0;
  return taken;
}

// Hands already expanded bytes to the platform: straight out on an
// interactive channel, through the 512-byte buffer into a file.
bool deliver(const unsigned char* bytes, int count) {
  if (!output_is_buffered) return detail::write_all(STDOUT_FILENO, bytes, static_cast<std::size_t>(count));
  bool taken = true;
  while (count > 0) {
    const int room = stream_buffer_size - output_fill;
    const int part = std::min(room, count);
    std::memcpy(output_buffer + output_fill, bytes, static_cast<std::size_t>(part));
    output_fill += part;
    bytes += part;
    count -= part;
    if (output_fill == stream_buffer_size && !flush_output_buffer()) taken = false;
  }
  return taken;
}

// Collects the bytes of one output operation with each line feed expanded
// to CR LF, so that a whole print, or a whole block of a screen, reaches
// the platform in one write.
class Expander {
 public:
  void put(unsigned char byte) { put_bytes(&byte, 1); }
  void put_bytes(const unsigned char* bytes, int count) {
    while (count > 0) {
      // Room for part bytes even if every one of them is a line feed.
      const int part = std::min(count, (capacity - used_) / 2);
      if (part == 0) {
        flush();
        continue;
      }
      used_ += detail::expand_line_feeds(bytes, part, chunk_ + used_);
      bytes += part;
      count -= part;
    }
  }
  // Returns the text's length.
  int put_text(const char* text) {
    const int length = text_length(text);
    put_bytes(reinterpret_cast<const unsigned char*>(text), length);
    return length;
  }
  // Returns the number of characters the number takes.
  int put_number(long value) {
    char digits[24];
    int count = 0;
    // Work in unsigned arithmetic so that the most negative value is exact.
    unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[count++] = '-';
    const int length = count;
    while (count > 0) put(static_cast<unsigned char>(digits[--count]));
    return length;
  }
  // Sends what is collected; true when every byte so far was taken.
  bool finish() {
    flush();
    return !failed_;
  }

 private:
  static constexpr int capacity = 2 * stream_buffer_size;
  void flush() {
    if (used_ > 0 && !deliver(chunk_, used_)) failed_ = true;
    used_ = 0;
  }
  unsigned char chunk_[capacity];
  int used_ = 0;
  bool failed_ = false;
};

void enter_raw_mode() {
  if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &saved_settings) != 0) return;
  termios raw = saved_settings;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IUCLC | IXON | IXANY | IXOFF | IMAXBEL | IUTF8);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) terminal_is_raw = 1;
}

// A hang-up: the caller is gone. Nothing more is written.
void on_hang_up(int /*signal*/) {
  detail::restore_terminal();
  std::_Exit(1);
}

// SIGTERM, SIGINT, SIGQUIT: restore the terminal, then end as the signal
// would (the handler is one-shot, so the signal raised again is fatal once
// the handler returns and unblocks it).
void on_termination(int signal_number) {
  detail::restore_terminal();
  (void)std::raise(signal_number);
}

void install_handler(int signal_number, void (*handler)(int), int flags, bool respect_ignored) {
  struct sigaction action {};
  if (respect_ignored && sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) return;
  action = {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigfillset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

void install_signal_handlers() {
  // A write to a caller who has gone, or past a file-size limit, fails with
  // an error that the layer reports; neither may kill the door.
  install_handler(SIGPIPE, SIG_IGN, 0, false);
  install_handler(SIGXFSZ, SIG_IGN, 0, false);
  install_handler(SIGHUP, on_hang_up, 0, false);
  for (const int signal_number : {SIGTERM, SIGINT, SIGQUIT})
    install_handler(signal_number, on_termination, SA_RESETHAND, true);
}

}  // namespace

namespace detail {

void restore_terminal() {
  if (terminal_is_raw != 0) tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
}

void flush_terminal() {
  if (output_is_buffered && output_fill > 0) flush_output_buffer();
}

}  // namespace detail

void start_console() {
  struct stat output {};
  output_is_buffered = fstat(STDOUT_FILENO, &output) == 0 && (S_ISREG(output.st_mode) || S_ISBLK(output.st_mode));
  install_signal_handlers();
  enter_raw_mode();
}

void start_console(const Channel& channel) {
  // Only the default channel is carried so far.
  (void)channel;
  start_console();
}

void exit_process(int status) {
  detail::flush_terminal();
  detail::close_all_files();
  detail::restore_terminal();
  std::_Exit(status & 0xFF);
}

unsigned char read_key() {
  unsigned char key = 0;
  if (detail::read_some(STDIN_FILENO, &key, 1) != 1) exit_process(1);
  return key == delete_key ? backspace_key : key;
}

int read_input_byte(unsigned char* byte) {
  if (terminal_is_raw != 0) {
    unsigned char key = 0;
    if (detail::read_some(STDIN_FILENO, &key, 1) != 1) return -1;
    *byte = key == carriage_return ? line_feed : key;
    return 1;
  }
  const int next = read_byte(detail::standard_input());
  if (next < 0) return -1;
  *byte = static_cast<unsigned char>(next);
  return 1;
}

int terminal_print_args(const char* format, const PrintArg* args, int count) {
  Expander out;
  int formatted = 0;
  int next_arg = 0;
  for (const char* at = format; *at != '\0'; ++at) {
    if (*at != '%' || at[1] == '\0') {
      out.put(static_cast<unsigned char>(*at));
      ++formatted;
      continue;
    }
    const char conversion = *++at;
    if (conversion == '%' || next_arg >= count) {
      out.put('%');
      ++formatted;
      continue;
    }
    const PrintArg& arg = args[next_arg++];
    if (conversion == 's' && arg.kind == PrintArg::text) {
      formatted += out.put_text(arg.text_value);
    } else if (conversion == 'c' && arg.kind == PrintArg::number) {
      out.put(static_cast<unsigned char>(arg.number_value & 0xFF));
      ++formatted;
    } else if (conversion == 'd' && arg.kind == PrintArg::number) {
      formatted += out.put_number(arg.number_value);
    }
  }
  return out.finish() ? formatted : -1;
}

int terminal_write(const unsigned char* bytes, int count) {
  Expander out;
  out.put_bytes(bytes, count);
  return out.finish() ? count : -1;
}

namespace detail {

ssize_t read_some(int fd, void* buffer, std::size_t count) {
  for (;;) {
    const ssize_t got = read(fd, buffer, count);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

bool write_all(int fd, const void* bytes, std::size_t count) {
  const auto* at = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    const ssize_t put = write(fd, at, count);
    if (put > 0) {
      at += put;
      count -= static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      if (poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace detail
}  // namespace textio
