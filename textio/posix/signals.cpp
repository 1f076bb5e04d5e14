// The signals the door meets, and what each one does to it: the one list.
//
//   signal                                   on arrival                     during a save
//   SIGPIPE, SIGXFSZ                         ignored: the write fails and   -
//                                            is handled as a failure
//   SIGHUP                                   a hang-up: status 1            held
//                                            (after a final notice:
//                                            ignored, the status stays)
//   SIGINT, SIGQUIT, SIGABRT, SIGTERM,       end by the signal              held
//   SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
//   SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
//   SIGSTKFLT, SIGRTMIN + 1 to SIGRTMAX
//   SIGRTMIN, from a sender                  end by the signal              held, also while a
//                                                                           timed write lets
//                                                                           the timer's through
//   SIGRTMIN, from the door's write timer    interrupts the write           let through for a
//                                                                           timed write only
//   SIGSEGV, SIGBUS, SIGFPE, SIGILL,         end by the signal, handled     never held
//   SIGTRAP, SIGSYS                          on the alternate stack
//   SIGTSTP                                  stop                           -
//   SIGCONT                                  raw mode again, in the         -
//                                            foreground only
//
// Every handler that ends the door first writes out output pending for a
// regular file (output for a pty, a pipe or a socket is dropped), then puts
// the terminal back. A signal the host handed over as ignored stays
// ignored; SIGRTMIN's handler is installed all the same, for the timer, and
// ignores a sender's. SIGKILL and SIGSTOP cannot be caught; every other
// signal keeps its default.
//
// Holding a fault signal while the fault happens would kill the door
// without any handler, and a fault may be a stack overflow: those handlers
// run on a stack of their own and are never held.
#include <signal.h>
#include <time.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "posix.h"
#include "textio/process.h"

namespace textio {
namespace {

enum class Action { ignore, hang_up, end, fault };

struct Rule {
  int signal_number;
  Action action;
};

// SIGRTMIN + 1 to SIGRTMAX are added to the asynchronous ends at start, and
// SIGRTMIN taken for the write timer: their numbers are known only then.
constexpr Rule rules[] = {
    {SIGPIPE, Action::ignore}, {SIGXFSZ, Action::ignore}, {SIGHUP, Action::hang_up}, {SIGINT, Action::end},
    {SIGQUIT, Action::end},    {SIGABRT, Action::end},    {SIGTERM, Action::end},    {SIGALRM, Action::end},
    {SIGUSR1, Action::end},    {SIGUSR2, Action::end},    {SIGXCPU, Action::end},    {SIGVTALRM, Action::end},
    {SIGPROF, Action::end},    {SIGIO, Action::end},
#ifdef SIGPWR
    {SIGPWR, Action::end},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, Action::end},
#endif
    {SIGSEGV, Action::fault},  {SIGBUS, Action::fault},   {SIGFPE, Action::fault},   {SIGILL, Action::fault},
    {SIGTRAP, Action::fault},  {SIGSYS, Action::fault},
};

// Room for a handler's frames after the stack ran out.
constexpr std::size_t alternate_stack_size = std::size_t{64} * 1024;
alignas(16) unsigned char alternate_stack[alternate_stack_size];

// The signals held from the key that ends the message until its save is done.
sigset_t held_during_save;
sigset_t mask_before_hold;
bool mask_saved = false;

// The real-time signal the door keeps for its write timer, and what the host
// handed it over as: a sender's signal of that number is ignored when the
// host ignored it, and waits while the host's mask or a hold would block it.
int write_timer_signal = 0;
bool host_ignores_timer_signal = false;
bool host_blocks_timer_signal = false;
// A sender's signal came while a timed write let the number through and it
// would otherwise have waited: it is raised again once the wait is over.
volatile sig_atomic_t sender_signal_waiting = 0;

timer_t write_timer{};
bool write_timer_running = false;
sigset_t mask_before_timed_write;
bool timed_write_unblocked = false;

// A hang-up: the caller is gone. Nothing more goes to the caller.
void on_hang_up(int /*signal*/) {
  detail::write_out_for_signal();
  detail::restore_terminal();
  std::_Exit(1);
}

// Ends as the signal would: the handler is one-shot (SA_RESETHAND) and every
// signal is blocked while it runs, so the signal raised again takes its
// default action as soon as the handler returns. A fault that comes back
// when its instruction runs again does the same.
void on_ending_signal(int signal_number) {
  detail::write_out_for_signal();
  detail::restore_terminal();
  (void)std::raise(signal_number);
}

// The timer's own expiry only interrupts the write it was armed for. A
// signal of that number from anyone else (si_code other than SI_TIMER) is
// an ending signal like the other real-time ones.
void on_timer_signal(int signal_number, siginfo_t* info, void* /*context*/) {
  if (info->si_code == SI_TIMER || host_ignores_timer_signal) return;
  if (detail::signals_held() || host_blocks_timer_signal) {
    sender_signal_waiting = 1;
    return;
  }
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  on_ending_signal(signal_number);
}

// A sender's signal that waited meets the handler again, under the mask as
// it is now.
void raise_waiting_sender_signal() {
  if (sender_signal_waiting == 0) return;
  sender_signal_waiting = 0;
  (void)std::raise(write_timer_signal);
}

// Stops as SIGTSTP's default would, with the terminal as the door found it.
// Resumed, the terminal is taken up again here: in an orphaned process group
// (a door that leads its own session) the system discards the stop, and no
// SIGCONT follows. After a real stop the SIGCONT handler, run once this one
// has returned, then finds the terminal already taken up.
void on_stop(int signal_number) {
  const int saved_errno = errno;
  detail::restore_terminal();
  struct sigaction stop = {};
  struct sigaction ours = {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  if (sigaction(signal_number, &stop, &ours) == 0) {
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    (void)std::raise(signal_number);  // stops here until continued
    sigprocmask(SIG_BLOCK, &just_this, nullptr);
    sigaction(signal_number, &ours, nullptr);
  }
  detail::resume_terminal();
  errno = saved_errno;
}

void on_continue(int /*signal*/) {
  const int saved_errno = errno;
  detail::resume_terminal();
  errno = saved_errno;
}

// Every signal is blocked while a handler runs.
struct sigaction action_of(void (*handler)(int), int flags) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigfillset(&action.sa_mask);
  return action;
}

void install(int signal_number, void (*handler)(int), int flags) {
  const struct sigaction action = action_of(handler, flags);
  sigaction(signal_number, &action, nullptr);
}

// Installs the handler and reads the host's action in the same call; one the
// host ignored gets its action back. Every signal is blocked while the
// handlers go in, so none can reach a handler that is taken back (and one
// pending meanwhile is discarded when ignored again). True when the handler
// stays.
bool install_unless_host_ignores(int signal_number, void (*handler)(int), int flags) {
  const struct sigaction action = action_of(handler, flags);
  struct sigaction host = {};
  if (sigaction(signal_number, &action, &host) != 0 || host.sa_handler != SIG_IGN) return true;
  sigaction(signal_number, &host, nullptr);
  return false;
}

// Installed even when the host ignored the signal: the timer needs it.
void install_write_timer_signal(const sigset_t& host_mask) {
  write_timer_signal = SIGRTMIN;
  struct sigaction action = {};
  action.sa_sigaction = on_timer_signal;
  action.sa_flags = SA_SIGINFO;  // and no SA_RESTART: the write is to fail
  sigfillset(&action.sa_mask);
  struct sigaction host = {};
  sigaction(write_timer_signal, &action, &host);
  host_ignores_timer_signal = host.sa_handler == SIG_IGN;
  host_blocks_timer_signal = sigismember(&host_mask, write_timer_signal) == 1;
  sigaddset(&held_during_save, write_timer_signal);
}

void install_rule(int signal_number, Action action) {
  switch (action) {
    case Action::ignore:
      install(signal_number, SIG_IGN, 0);
      break;
    case Action::hang_up:
      if (install_unless_host_ignores(signal_number, on_hang_up, 0)) sigaddset(&held_during_save, signal_number);
      break;
    case Action::end:
      if (install_unless_host_ignores(signal_number, on_ending_signal, SA_RESETHAND))
        sigaddset(&held_during_save, signal_number);
      break;
    case Action::fault:
      install_unless_host_ignores(signal_number, on_ending_signal, SA_RESETHAND | SA_ONSTACK);
      break;
  }
}

}  // namespace

void detail::install_signal_handlers() {
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = alternate_stack_size;
  stack.ss_flags = 0;
  sigaltstack(&stack, nullptr);
  sigemptyset(&held_during_save);
  sigset_t every_signal;
  sigset_t mask_before;
  sigfillset(&every_signal);
  const bool blocked = sigprocmask(SIG_BLOCK, &every_signal, &mask_before) == 0;
  if (!blocked) sigemptyset(&mask_before);
  for (const Rule& rule : rules) install_rule(rule.signal_number, rule.action);
  install_write_timer_signal(mask_before);
  for (int signal_number = SIGRTMIN + 1; signal_number <= SIGRTMAX; ++signal_number)
    install_rule(signal_number, Action::end);
  install_unless_host_ignores(SIGTSTP, on_stop, SA_RESTART);
  install_unless_host_ignores(SIGCONT, on_continue, SA_RESTART);
  if (blocked) sigprocmask(SIG_SETMASK, &mask_before, nullptr);
}

// Ignored, a hang-up that waits in the hold is dropped too.
void detail::ignore_hang_ups() { (void)std::signal(SIGHUP, SIG_IGN); }

bool detail::start_write_timer() {
  if (write_timer_signal == 0) return false;
  sigevent expiry{};
  expiry.sigev_notify = SIGEV_SIGNAL;
  expiry.sigev_signo = write_timer_signal;
  if (timer_create(CLOCK_MONOTONIC, &expiry, &write_timer) != 0) return false;
  write_timer_running = true;
  // Blocked only by a hold or by the host: let through alone, either way.
  timed_write_unblocked = false;
  if (detail::signals_held() || host_blocks_timer_signal) {
    sigset_t just_the_timer;
    sigemptyset(&just_the_timer);
    sigaddset(&just_the_timer, write_timer_signal);
    timed_write_unblocked = sigprocmask(SIG_UNBLOCK, &just_the_timer, &mask_before_timed_write) == 0;
  }
  return true;
}

void detail::arm_write_timer(long long ms) {
  constexpr long repeat_nanoseconds = 10'000'000;
  ms = ms < 1 ? 1 : ms;  // a zero expiry would disarm it
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
  when.it_interval.tv_nsec = repeat_nanoseconds;
  // The timer start_write_timer made, and a time in range: it cannot fail.
  (void)timer_settime(write_timer, 0, &when, nullptr);
}

void detail::stop_write_timer() {
  if (!write_timer_running) return;
  (void)timer_delete(write_timer);  // the timer start_write_timer made
  write_timer_running = false;
  if (timed_write_unblocked) sigprocmask(SIG_SETMASK, &mask_before_timed_write, nullptr);
  timed_write_unblocked = false;
  if (!detail::signals_held()) raise_waiting_sender_signal();
}

void detail::block_held_signals() { mask_saved = sigprocmask(SIG_BLOCK, &held_during_save, &mask_before_hold) == 0; }

void detail::let_held_signals_through() {
  if (mask_saved) sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
  raise_waiting_sender_signal();
}

}  // namespace textio
