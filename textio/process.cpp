// The save under way and the way out of the process, over the console's
// output, the streams and the platform's terminal.
#include <csignal>
#include <cstdlib>

#include "internal.h"
#include "process.h"

namespace textio {
namespace {

// From begin_save to the end of the process.
bool saving = false;

// From hold_signals to release_signals; a signal handler may look at it.
volatile sig_atomic_t holding = 0;

}  // namespace

bool detail::save_under_way() { return saving; }

void begin_save() { saving = true; }

bool detail::signals_held() { return holding != 0; }

bool detail::hold_signals() {
  if (holding != 0) return false;
  holding = 1;
  detail::block_held_signals();
  detail::hold_output();
  return true;
}

void detail::release_signals() {
  if (holding == 0) return;
  detail::write_out_held_output();
  holding = 0;
  // A signal that came meanwhile ends the door here, the save done.
  detail::let_held_signals_through();
  detail::release_output();
}

SignalHold::SignalHold() : took_hold_(detail::hold_signals()) {}

SignalHold::~SignalHold() {
  if (took_hold_) detail::release_signals();
}

void exit_process(int status) {
  // Held output goes out now; a signal that waited for the save ends the
  // door first.
  detail::release_signals();
  detail::write_out_output();
  detail::close_all_files();
  detail::restore_terminal();
  // A caller who could not take the output did not get the run's end.
  if (detail::caller_output_has_failed() && (status & 0xFF) == 0) status = 1;
  std::_Exit(status & 0xFF);
}

void exit_after_notice(int status) {
  // A host that hangs up once it has read the notice ends the wait below,
  // not the run with another status.
  detail::ignore_hang_ups();
  detail::release_signals();
  detail::write_out_output();
  detail::let_notice_be_read();
  exit_process(status);
}

}  // namespace textio
