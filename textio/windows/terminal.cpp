// The caller's console, or serial port: its modes and code pages, or its
// timeouts, at start, put back on every way out.
//
// When the input is a console it is set for the door for the whole run:
//   input   no processed input (Ctrl-C is the key 0x03), no line input, no
//           echo; virtual-terminal input, so keys that have sequences give
//           them, where the console can;
//   output  processed output with virtual-terminal processing: the door's
//           escape sequences are the terminal's;
//   code pages  437 in and out, the door's own bytes; 65001 with -u, where
//           the door speaks UTF-8.
// The modes and code pages found at start come back on exit_process and on
// every console event that ends the door. A serial port (comm type 1) is a
// raw terminal as a serial line is on Linux, one key one byte: the door
// sets its timeouts (take_serial_port) and puts the port's own back the
// same way.
#include <csignal>

#include "win32.h"

namespace textio::detail {
namespace {

constexpr UINT door_code_page = 437;
constexpr UINT utf8_code_page = 65001;

HANDLE console_input = nullptr;
HANDLE console_output = nullptr;
DWORD saved_input_mode = 0;
DWORD saved_output_mode = 0;
UINT saved_input_code_page = 0;
UINT saved_output_code_page = 0;
bool output_mode_saved = false;
volatile sig_atomic_t console_is_set = 0;

// A serial port's read waits this long for a first byte before it ends with
// none, to be read again until the door's own deadline.
constexpr DWORD serial_read_wait_ms = 1000;

HANDLE serial_port = nullptr;
COMMTIMEOUTS saved_serial_timeouts = {};
volatile sig_atomic_t serial_timeouts_set = 0;

// A serial port (comm type 1) keeps a read until the whole buffer is filled
// under the timeouts a host may leave at zero: the door's make a read end
// as soon as a byte has come (the interval and the multiplier both
// MAXDWORD), or with none after serial_read_wait_ms. The port's own come
// back at the end. False for anything but a serial port.
bool take_serial_port(HANDLE port) {
  if (!GetCommTimeouts(port, &saved_serial_timeouts)) return false;
  COMMTIMEOUTS door_timeouts = {.ReadIntervalTimeout = MAXDWORD,
                                .ReadTotalTimeoutMultiplier = MAXDWORD,
                                .ReadTotalTimeoutConstant = serial_read_wait_ms,
                                .WriteTotalTimeoutMultiplier = 0,
                                .WriteTotalTimeoutConstant = 0};
  serial_port = port;
  serial_timeouts_set = 1;
  if (SetCommTimeouts(port, &door_timeouts)) return true;
  serial_timeouts_set = 0;
  return false;
}

}  // namespace

bool console_sets_code_page(int input) {
  DWORD mode = 0;
  return GetConsoleMode(system_handle(input), &mode) != 0;
}

bool take_raw_mode(int input, bool utf8) {
  console_input = system_handle(input);
  if (!GetConsoleMode(console_input, &saved_input_mode)) return take_serial_port(console_input);
  saved_input_code_page = GetConsoleCP();
  saved_output_code_page = GetConsoleOutputCP();
  constexpr DWORD cooked = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
  const DWORD raw = saved_input_mode & ~cooked;
  console_is_set = 1;
  if (!SetConsoleMode(console_input, raw | ENABLE_VIRTUAL_TERMINAL_INPUT) && !SetConsoleMode(console_input, raw)) {
    console_is_set = 0;
    return false;
  }
  console_output = GetStdHandle(STD_OUTPUT_HANDLE);
  output_mode_saved = GetConsoleMode(console_output, &saved_output_mode) != 0;
  if (output_mode_saved) {
    (void)SetConsoleMode(console_output,
                         saved_output_mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  const UINT code_page = utf8 ? utf8_code_page : door_code_page;
  (void)SetConsoleCP(code_page);
  (void)SetConsoleOutputCP(code_page);
  return true;
}

bool serial_port_is_set(HANDLE handle) { return serial_timeouts_set != 0 && handle == serial_port; }

void restore_terminal() {
  if (serial_timeouts_set != 0) {
    serial_timeouts_set = 0;
    (void)SetCommTimeouts(serial_port, &saved_serial_timeouts);
  }
  if (console_is_set == 0) return;
  console_is_set = 0;
  (void)SetConsoleMode(console_input, saved_input_mode);
  if (output_mode_saved) (void)SetConsoleMode(console_output, saved_output_mode);
  if (saved_input_code_page != 0) (void)SetConsoleCP(saved_input_code_page);
  if (saved_output_code_page != 0) (void)SetConsoleOutputCP(saved_output_code_page);
}

// Only a host on a pty's master needs the wait (process.h), and Windows has
// no pty: a console, a pipe or a socket is left at once.
void wait_on_terminal(int /*handle*/, int /*ms*/) {}

}  // namespace textio::detail
