// The console's events, Windows's kin of the signals that end the door, and
// the save's hold of them.
//
//   event                              on arrival                  during a save
//   Ctrl-C, Ctrl-Break                 ends the door as the        waits until the save
//                                      system's own handler does   is done, then ends it
//   the console's close, a logoff,     a hang-up: status 1         the save finishes first,
//   a shutdown                                                     within the seconds the
//                                                                  system allows
//
// The handler runs on a thread of its own: it ends the process itself, the
// output pending for a regular file written out and the console put back.

#include "textio/process.h"
#include "win32.h"

namespace textio {
namespace {

// The status an event that came during the hold ends the door with; 0: none
// came.
volatile LONG waiting_status = 0;

constexpr UINT interrupted_status = 0xC000013A;  // STATUS_CONTROL_C_EXIT, the system's own
constexpr UINT hang_up_status = 1;
// The system ends the process some seconds after a close event: the save
// gets most of them.
constexpr DWORD close_wait_ms = 4000;

[[noreturn]] void end_by_event(UINT status) {
  detail::write_out_for_signal();
  detail::restore_terminal();
  ExitProcess(status);
}

BOOL WINAPI on_console_event(DWORD event) {
  const bool hang_up = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  const UINT status = hang_up ? hang_up_status : interrupted_status;
  if (!detail::signals_held()) end_by_event(status);
  InterlockedExchange(&waiting_status, static_cast<LONG>(status));
  // Returning from a close lets the system end the process at once: the
  // save under way is waited for here instead, as long as it is allowed.
  if (hang_up) {
    for (DWORD waited = 0; detail::signals_held() && waited < close_wait_ms; waited += 10) Sleep(10);
  }
  return TRUE;
}

}  // namespace

void detail::install_signal_handlers() { (void)SetConsoleCtrlHandler(on_console_event, TRUE); }

// A console's close after the notice still ends the door: the system ends
// the process soon after a close event anyway.
void detail::ignore_hang_ups() {}

// The handler looks at the hold itself: nothing is blocked.
void detail::block_held_signals() {}

void detail::let_held_signals_through() {
  const LONG status = InterlockedExchange(&waiting_status, 0);
  if (status != 0) end_by_event(static_cast<UINT>(status));
}

}  // namespace textio
