// The caller's console: keys in, terminal output out, and the ways out of the
// process.
//
// The caller is on a channel: standard input and output, a terminal
// descriptor or a socket that the host handed over. The input, when it is a
// terminal, is put into raw mode at start and kept there for the whole run:
//   input   no BREAK interrupt, no parity check or stripping, no CR/NL
//           translation, no XON/XOFF flow control: every byte arrives as sent,
//           Enter as 0x0D;
//   output  no post-processing: the layer turns LF into CR LF itself;
//   control 8-bit characters;
//   local   no echo, no line editing, no signal keys (Ctrl-C is 0x03);
//   reads   return as soon as one byte is there (VMIN 1, VTIME 0).
// Keys typed ahead are kept (TCSANOW, not TCSAFLUSH). The settings found at
// start come back on exit_process and on every signal that ends the door. A
// socket has no settings and gets none.
//
// Output is gathered in one buffer and written out when it is full, before
// every read from the caller, and before the process ends, so that a screen
// leaves in as few writes as its size allows and every byte is out before
// the door waits. Input is read a block at a time into a queue of keys.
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
#include <ctime>

#include "cp437.h"
#include "internal.h"
#include "telnet.h"
#include "textio.h"

namespace textio {
namespace {

using detail::carriage_return;
using detail::ctrl_z;
using detail::line_feed;
constexpr unsigned char delete_key = 0x7F;
constexpr unsigned char backspace_key = 0x08;
constexpr unsigned char zero_byte = 0x00;

Channel channel;

// ---- Raw mode ---------------------------------------------------------------

termios saved_settings;
termios raw_settings;
volatile sig_atomic_t terminal_is_raw = 0;
// The input is a terminal that was put into raw mode at start.
bool input_is_raw_terminal = false;

// Async-signal-safe: SIGCONT's handler sets raw mode again.
bool enter_raw_mode() {
  termios& raw = raw_settings;
  raw = saved_settings;
  // Input: a BREAK is neither dropped (IGNBRK) nor a SIGINT (BRKINT); bytes
  // with parity errors are neither dropped (IGNPAR) nor marked (PARMRK),
  // parity is not checked (INPCK) and the eighth bit is kept (ISTRIP); CR
  // and NL stay as sent (INLCR, IGNCR, ICRNL), capitals stay (IUCLC); no
  // XON/XOFF flow control, so Ctrl-S and Ctrl-Q are keys (IXON, IXANY,
  // IXOFF); no bell on a full input queue (IMAXBEL); no UTF-8 erasing, the
  // door erases itself (IUTF8).
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IUCLC | IXON | IXANY | IXOFF | IMAXBEL | IUTF8);
  // Output: no post-processing (OPOST), so no second CR for a line feed.
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // Control: eight bits a character (CS8), no parity bit (PARENB).
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // Local: no echo of keys, of erases, of kills or of NL (ECHO, ECHOE,
  // ECHOK, ECHONL); no line editing, a key is there as soon as typed
  // (ICANON); Ctrl-C, Ctrl-\ and Ctrl-Z are keys, not signals (ISIG);
  // Ctrl-V and the other extensions are keys too (IEXTEN).
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  // A read returns as soon as one byte is there, with no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Noted first: a signal that arrives as the change returns, before the
  // note, would otherwise leave the terminal raw. Putting back settings
  // that were never changed does no harm.
  terminal_is_raw = 1;
  if (tcsetattr(channel.input, TCSANOW, &raw) == 0) return true;
  terminal_is_raw = 0;
  return false;
}

// Whether settings are the raw mode this layer set, as far as it sets them.
bool is_our_raw_mode(const termios& settings) {
  return settings.c_iflag == raw_settings.c_iflag && settings.c_oflag == raw_settings.c_oflag &&
         settings.c_cflag == raw_settings.c_cflag && settings.c_lflag == raw_settings.c_lflag &&
         settings.c_cc[VMIN] == raw_settings.c_cc[VMIN] && settings.c_cc[VTIME] == raw_settings.c_cc[VTIME];
}

void set_up_terminal() {
  if (isatty(channel.input) == 0 || tcgetattr(channel.input, &saved_settings) != 0) return;
  input_is_raw_terminal = enter_raw_mode();
}

// ---- Output -------------------------------------------------------------------

constexpr int output_capacity = 16 * 1024;
unsigned char output_buffer[output_capacity];
// Bytes in the buffer, and of them those a write-out has already handed to
// the platform; a signal handler may look at both at any instant.
volatile sig_atomic_t output_fill = 0;
volatile sig_atomic_t output_sent = 0;
// A regular file or a block device keeps what a write-out hands it; a pty,
// a pipe or a socket may block it.
bool output_is_file = false;
// From the key that ends the message until its save is done, nothing goes
// to the caller.
bool output_held = false;
// The save has begun: from here on a failed write no longer ends the door.
bool saving = false;
// A write to the caller failed for good: everything after it is dropped.
bool caller_output_failed = false;

void caller_cannot_take_output() {
  caller_output_failed = true;
  // Before the save a caller who cannot be written to has gone, as on a
  // hang-up; the save, once begun, goes on regardless.
  if (!saving) exit_process(1);
}

// Hands the buffer to the platform, waiting through EINTR, partial writes
// and a full non-blocking descriptor.
void write_buffer() {
  while (!caller_output_failed && output_sent < output_fill) {
    const ssize_t put =
        write(channel.output, output_buffer + output_sent, static_cast<std::size_t>(output_fill - output_sent));
    if (put > 0) {
      output_sent = output_sent + static_cast<int>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{channel.output, POLLOUT, 0};
      if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    caller_cannot_take_output();
  }
  // In this order, so that a handler never sees bytes as pending twice.
  output_fill = 0;
  output_sent = 0;
}

void write_out_output() {
  if (!output_held && output_fill > 0) write_buffer();
}

// Bytes ready for the wire. A buffer that fills up while output is held is
// written out all the same: only an echo and one message are held, and
// they fit many times over.
void queue_output(const unsigned char* bytes, int count) {
  while (count > 0) {
    if (caller_output_failed) return;
    const int part = std::min(count, output_capacity - static_cast<int>(output_fill));
    std::memcpy(output_buffer + output_fill, bytes, static_cast<std::size_t>(part));
    output_fill = output_fill + part;
    bytes += part;
    count -= part;
    if (output_fill == output_capacity) write_buffer();
  }
}

// Each byte from 0x80 up as its code page 437 character in UTF-8, a byte
// at a time: however the door's output is cut into parts, no character is
// ever split. out holds three times count. Returns the bytes in out.
int encode_utf8(const unsigned char* bytes, int count, unsigned char* out) {
  int used = 0;
  for (int i = 0; i < count; ++i) used += cp437_to_utf8(bytes[i], out + used);
  return used;
}

// One step on the way to the caller: copies count bytes to out, each as at
// most growth bytes, and returns the bytes in out. Every step works a byte at
// a time, so a part may be cut anywhere.
struct OutputStep {
  int (*run)(const unsigned char* bytes, int count, unsigned char* out);
  int growth;
  unsigned char* scratch;  // room for growth times a part
};

// The last step writes straight into the output buffer as far as it surely
// fits; only the rest goes through the step's scratch and queue_output, so
// that the buffer still fills to the brim before each write-out.
void queue_through(const OutputStep& step, const unsigned char* bytes, int count) {
  if (caller_output_failed) return;
  const int direct = std::min(count, (output_capacity - static_cast<int>(output_fill)) / step.growth);
  output_fill = output_fill + step.run(bytes, direct, output_buffer + output_fill);
  if (direct < count) {
    queue_output(step.scratch, step.run(bytes + direct, count - direct, step.scratch));
  } else if (output_fill == output_capacity) {
    write_buffer();
  }
}

// The door's bytes on their way to the caller, a part at a time: each line
// feed as CR LF, then the caller's encodings, then the buffer.
void send_to_caller(const unsigned char* bytes, int count) {
  constexpr int part_size = 1024;
  unsigned char expanded[2 * part_size];
  unsigned char encoded[3 * 2 * part_size];
  unsigned char escaped[2 * 3 * 2 * part_size];
  // ---- The caller's encodings follow the line feeds', in this order:
  //      UTF-8 (channel.utf8: bytes from 0x80 up as code page 437
  //      characters), then telnet (channel.telnet: each 0xFF doubled, so
  //      that it is data).
  OutputStep steps[3];
  int step_count = 0;
  steps[step_count++] = {detail::expand_line_feeds, 2, expanded};
  if (channel.utf8) steps[step_count++] = {encode_utf8, 3, encoded};
  if (channel.telnet) steps[step_count++] = {detail::telnet_escape, 2, escaped};
  while (count > 0) {
    const int part = std::min(count, part_size);
    const unsigned char* out = bytes;
    int length = part;
    for (int i = 0; i + 1 < step_count; ++i) {
      length = steps[i].run(out, length, steps[i].scratch);
      out = steps[i].scratch;
    }
    queue_through(steps[step_count - 1], out, length);
    bytes += part;
    count -= part;
  }
}

// Collects the bytes of one print, so that the door's text reaches
// send_to_caller in parts rather than a byte at a time.
class Expander {
 public:
  void put(unsigned char byte) {
    if (used_ == capacity) flush();
    chunk_[used_++] = byte;
  }
  // Returns the text's length.
  int put_text(const char* text) {
    const int length = text_length(text);
    flush();
    send_to_caller(reinterpret_cast<const unsigned char*>(text), length);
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
  // Sends what is collected; true unless output to the caller has failed.
  bool finish() {
    flush();
    return !caller_output_failed;
  }

 private:
  static constexpr int capacity = 256;
  void flush() {
    send_to_caller(chunk_, used_);
    used_ = 0;
  }
  unsigned char chunk_[capacity];
  int used_ = 0;
};

// ---- Input --------------------------------------------------------------------

constexpr int read_block_size = 512;
// A UTF-8 caller's character that rings the bell and takes no position: it
// waits in the queue with the keys, so the bell rings in its turn.
constexpr short bell_event = -1;
// Keys read but not yet taken. Refilled only when empty, so one read's keys
// always fit: each byte gives at most one, and a UTF-8 sequence left
// unfinished by the read before may give one bell more.
short key_queue[read_block_size + 1];
int queue_start = 0;
int queue_end = 0;
// The key taken last was a CR: a line feed or zero byte right after it is
// the rest of a telnet client's Enter.
bool after_carriage_return = false;
// read_input_byte has met the end of input, or a Ctrl-Z.
bool input_ended = false;

void queue_key(short key) { key_queue[queue_end++] = key; }

// A UTF-8 sequence may be split across reads: the decoder keeps its state.
detail::Utf8Input utf8_input{};

void queue_utf8_key(unsigned char byte) {
  bool again = true;
  while (again) {
    const int decoded = detail::utf8_decode(&utf8_input, byte, &again);
    if (decoded >= 0) queue_key(static_cast<short>(decoded));
    if (decoded == detail::utf8_bell) queue_key(bell_event);
  }
}

// The telnet parser's state across reads.
detail::TelnetInput telnet_input;

// Turns a block read from the caller into keys. Returns how many it queued.
int queue_keys(const unsigned char* bytes, int count) {
  const int before = queue_end;
  unsigned char data[read_block_size];
  if (channel.telnet) {
    unsigned char reply[3 * read_block_size + 3];
    int reply_count = 0;
    count = detail::telnet_decode(&telnet_input, bytes, count, data, reply, &reply_count);
    bytes = data;
    // The refusals leave with the next write-out, before the next wait.
    queue_output(reply, reply_count);
  }
  // ---- The caller's decoders go here, in this order: telnet first
  //      (channel.telnet: commands out, answers through queue_output), then
  //      UTF-8 (channel.utf8: code page 437 bytes, or a bell event).
  for (int i = 0; i < count; ++i) {
    if (channel.utf8) {
      queue_utf8_key(bytes[i]);
    } else {
      queue_key(bytes[i]);
    }
  }
  return queue_end - before;
}

long long now_ms() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // the monotonic clock is always there
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until the caller's input can be read. False when the idle limit ran
// out first. Without a limit a blocking descriptor needs no wait at all.
bool wait_for_input(long long deadline, bool must_wait) {
  if (channel.idle_limit_ms <= 0 && !must_wait) return true;
  for (;;) {
    int timeout = -1;
    if (channel.idle_limit_ms > 0) {
      const long long left = deadline - now_ms();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min(left, 24LL * 60 * 60 * 1000));
    }
    pollfd ready{channel.input, POLLIN, 0};
    const int polled = poll(&ready, 1, timeout);
    if (polled > 0) return true;
    if (polled < 0 && errno != EINTR) return true;  // the read reports it
  }
}

// The caller pressed no key for the whole idle limit.
[[noreturn]] void idle_limit_ran_out() {
  if (channel.on_idle != nullptr) channel.on_idle();
  exit_process(1);
}

// Waits for the caller's next keys and queues them. False when the caller
// has gone: the end of input, or a read error. Only bytes that come out as
// keys end the wait; the idle limit counts from its start.
bool fill_key_queue() {
  queue_start = 0;
  queue_end = 0;
  const long long deadline = channel.idle_limit_ms > 0 ? now_ms() + channel.idle_limit_ms : 0;
  bool must_wait = false;
  for (;;) {
    // Every byte is out before the door waits for the caller.
    write_out_output();
    if (!wait_for_input(deadline, must_wait)) idle_limit_ran_out();
    unsigned char bytes[read_block_size];
    const ssize_t got = read(channel.input, bytes, sizeof bytes);
    must_wait = false;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      must_wait = true;
      continue;
    }
    if (got <= 0) return false;
    if (queue_keys(bytes, static_cast<int>(got)) > 0) return true;
  }
}

// The next byte as the caller's channel gives it, or -1 when the caller has
// gone.
int next_queued_byte() {
  for (;;) {
    if (queue_start == queue_end && !fill_key_queue()) return -1;
    const short key = key_queue[queue_start++];
    if (key != bell_event) return key;
    constexpr unsigned char bell = 0x07;
    send_to_caller(&bell, 1);
  }
}

}  // namespace

namespace detail {

void restore_terminal() {
  if (terminal_is_raw == 0) return;
  // A door sent to the background by a shell that left the terminal raw
  // would be stopped by SIGTTOU for the change: held, it lets the change be.
  sigset_t background_write;
  sigset_t before;
  sigemptyset(&background_write);
  sigaddset(&background_write, SIGTTOU);
  const bool held = sigprocmask(SIG_BLOCK, &background_write, &before) == 0;
  if (tcsetattr(channel.input, TCSANOW, &saved_settings) == 0) terminal_is_raw = 0;
  if (held) sigprocmask(SIG_SETMASK, &before, nullptr);
}

void resume_terminal() {
  if (!input_is_raw_terminal) return;
  termios now{};
  if (tcgetattr(channel.input, &now) != 0) return;
  // A continue that followed no stop finds the door's own raw mode: the
  // settings to restore stay those from the start.
  if (terminal_is_raw != 0 && is_our_raw_mode(now)) return;
  saved_settings = now;
  terminal_is_raw = 0;
  // In the background the terminal belongs to the shell: raw mode there
  // would leave the sysop's shell raw.
  if (tcgetpgrp(channel.input) == getpgrp()) enter_raw_mode();
}

void write_out_for_signal() {
  if (!output_is_file) return;
  while (output_sent < output_fill) {
    const ssize_t put =
        write(channel.output, output_buffer + output_sent, static_cast<std::size_t>(output_fill - output_sent));
    if (put > 0) {
      output_sent = output_sent + static_cast<int>(put);
    } else if (put == 0 || errno != EINTR) {
      return;
    }
  }
}

void hold_output() {
  output_held = true;
  saving = true;
}

void write_out_held_output_if_ready() {
  if (!output_held || output_fill == 0) return;
  pollfd ready{channel.output, POLLOUT, 0};
  if (poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0) write_buffer();
}

void release_output() {
  output_held = false;
  write_out_output();
}

}  // namespace detail

void start_console() { start_console(Channel{}); }

void start_console(const Channel& caller_channel) {
  channel = caller_channel;
  struct stat output = {};
  output_is_file = fstat(channel.output, &output) == 0 && (S_ISREG(output.st_mode) || S_ISBLK(output.st_mode));
  detail::install_signal_handlers();
  set_up_terminal();
}

void exit_process(int status) {
  // Held output goes out now; a signal that waited for the save ends the
  // door first.
  release_termination_signals();
  write_out_output();
  detail::close_all_files();
  detail::restore_terminal();
  // A caller who could not take the output did not get the run's end.
  if (caller_output_failed && (status & 0xFF) == 0) status = 1;
  std::_Exit(status & 0xFF);
}

unsigned char read_key() {
  for (;;) {
    const int next = next_queued_byte();
    if (next < 0) exit_process(1);
    const auto key = static_cast<unsigned char>(next);
    const bool ends_an_enter = after_carriage_return && (key == line_feed || key == zero_byte);
    after_carriage_return = key == carriage_return;
    if (ends_an_enter) continue;
    return key == delete_key ? backspace_key : key;
  }
}

int read_input_byte(unsigned char* byte) {
  while (!input_ended) {
    const int next = next_queued_byte();
    if (next < 0) break;
    const auto key = static_cast<unsigned char>(next);
    // On a raw terminal one key is one byte, Enter ending the line as a
    // console line ends; anything else is read as a text file.
    if (input_is_raw_terminal) {
      *byte = key == carriage_return ? line_feed : key;
      return 1;
    }
    if (key == carriage_return) continue;
    if (key == ctrl_z) break;
    *byte = key;
    return 1;
  }
  input_ended = true;
  return -1;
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
  send_to_caller(bytes, count);
  return caller_output_failed ? -1 : count;
}

}  // namespace textio
