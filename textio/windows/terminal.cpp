// The caller's console: its modes and code pages at start, put back on every
// way out.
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
// every console event that ends the door.
#include <csignal>

#include "windows.h"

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

}  // namespace

bool take_raw_mode(int input, bool utf8) {
  console_input = system_handle(input);
  if (!GetConsoleMode(console_input, &saved_input_mode)) return false;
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

void restore_terminal() {
  if (console_is_set == 0) return;
  console_is_set = 0;
  (void)SetConsoleMode(console_input, saved_input_mode);
  if (output_mode_saved) (void)SetConsoleMode(console_output, saved_output_mode);
  if (saved_input_code_page != 0) (void)SetConsoleCP(saved_input_code_page);
  if (saved_output_code_page != 0) (void)SetConsoleOutputCP(saved_output_code_page);
}

// A console process is never stopped and continued.
void resume_terminal() {}

}  // namespace textio::detail
