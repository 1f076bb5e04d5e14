// The caller's terminal: raw mode at start, the settings found put back on
// every way out.
//
// The input, when it is a terminal, is put into raw mode at start and kept
// there for the whole run:
//   input   no BREAK interrupt, no parity check or stripping, no CR/NL
//           translation, no XON/XOFF flow control: every byte arrives as sent,
//           Enter as 0x0D;
//   output  no post-processing: the layer turns LF into CR LF itself;
//   control 8-bit characters;
//   local   no echo, no line editing, no signal keys (Ctrl-C is 0x03);
//   reads   return as soon as one byte is there (VMIN 1, VTIME 0).
// Keys typed ahead are kept (TCSETS, the change at once, not TCSETSF). The
// settings found at start come back on exit_process and on every signal
// that ends the door.
//
// The settings are the kernel's own and each read or change is one ioctl:
// the C library's tcsetattr reads them again before and after every change,
// and a read alone tells a terminal from anything else (isatty is that same
// read).
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include "posix.h"

namespace textio {
namespace {

int terminal = -1;
termios saved_settings;
termios raw_settings;
volatile sig_atomic_t terminal_is_raw = 0;
// The input is a terminal that was put into raw mode at start.
bool raw_at_start = false;

bool read_settings(termios* settings) { return ioctl(terminal, TCGETS, settings) == 0; }

bool change_settings(const termios& settings) { return ioctl(terminal, TCSETS, &settings) == 0; }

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
  if (change_settings(raw)) return true;
  terminal_is_raw = 0;
  return false;
}

// Whether settings are the raw mode this layer set, as far as it sets them.
bool is_our_raw_mode(const termios& settings) {
  return settings.c_iflag == raw_settings.c_iflag && settings.c_oflag == raw_settings.c_oflag &&
         settings.c_cflag == raw_settings.c_cflag && settings.c_lflag == raw_settings.c_lflag &&
         settings.c_cc[VMIN] == raw_settings.c_cc[VMIN] && settings.c_cc[VTIME] == raw_settings.c_cc[VTIME];
}

}  // namespace

// A terminal's settings name no character set: UTF-8 is the door's own
// conversion, and whether the caller's terminal shows it is asked of the
// terminal itself.
bool detail::console_sets_code_page(int /*input*/) { return false; }

bool detail::take_raw_mode(int input, bool /*utf8*/) {
  terminal = input;
  if (!read_settings(&saved_settings)) return false;
  raw_at_start = enter_raw_mode();
  return raw_at_start;
}

void detail::restore_terminal() {
  if (terminal_is_raw == 0) return;
  // A door sent to the background by a shell that left the terminal raw
  // would be stopped by SIGTTOU for the change: held, it lets the change be.
  sigset_t background_write;
  sigset_t before;
  sigemptyset(&background_write);
  sigaddset(&background_write, SIGTTOU);
  const bool held = sigprocmask(SIG_BLOCK, &background_write, &before) == 0;
  if (change_settings(saved_settings)) terminal_is_raw = 0;
  if (held) sigprocmask(SIG_SETMASK, &before, nullptr);
}

// A pty's slave cannot see whether its master has read what the door wrote
// (its output queue reads 0 all the same): only the time tells. The
// master's close shows as POLLHUP, asked for or not.
void detail::wait_on_terminal(int handle, int ms) {
  termios settings{};
  if (ioctl(handle, TCGETS, &settings) != 0) return;
  const long long deadline = monotonic_ms() + ms;
  for (long long left = ms; left > 0; left = deadline - monotonic_ms()) {
    pollfd hang_up{handle, 0, 0};
    const int polled = poll(&hang_up, 1, static_cast<int>(left));
    if (polled > 0 || (polled < 0 && errno != EINTR)) return;
  }
}

void detail::resume_terminal() {
  if (!raw_at_start) return;
  termios now{};
  if (!read_settings(&now)) return;
  // A continue that followed no stop finds the door's own raw mode: the
  // settings to restore stay those from the start.
  if (terminal_is_raw != 0 && is_our_raw_mode(now)) return;
  saved_settings = now;
  terminal_is_raw = 0;
  // In the background the terminal belongs to the shell: raw mode there
  // would leave the sysop's shell raw.
  if (tcgetpgrp(terminal) == getpgrp()) enter_raw_mode();
}

}  // namespace textio
