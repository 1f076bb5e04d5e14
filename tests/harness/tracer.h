// The door under a small tracer (ptrace) that stops it at a chosen system
// call and kills it, signals it or changes the door directory there: every
// point of a save is reached on purpose instead of by timing.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "harness/door_process.h"

namespace harness {

// What the tracer does when the door reaches the chosen system call. The
// acts on the copy work on the name of the door's first new copy.
enum class Act {
  none,
  kill,
  signal,
  remove,
  directory_for_copy,
  remove_copy,
  link_for_copy,
  change,  // runs the trace's change (in the door directory)
  lock,    // an exclusive lock on path, held until the door ends
};

struct Trace {
  int keys_read = 0;  // counting starts after this many bytes of keys are read
  long at = 0;        // the at-th system call after that (the first is 1)
  Act act = Act::none;
  int signal = 0;
  // The file to remove; what the link in the copy's place points at.
  std::string path;
  std::function<bool()> change;  // false: it failed, and the run ends with 118
  std::string log;               // one line per counted system call: number and arguments
};

struct SystemCall {
  long number;
  unsigned long long args[3];
};

// Runs the door traced: the run's child forks the door and traces it, then
// ends as the door ended, so the run's result is the door's own. The
// options' own in_child runs first, before the fork.
RunResult run_traced(const DoorDirectory& directory, const Trace& trace, RunOptions options);

// The calls a traced run logged.
std::vector<SystemCall> logged_calls(const std::string& log);

// The position (1 = first) of the first call from `from` on that matches, or 0.
template <typename Match>
long position_of(const std::vector<SystemCall>& calls, Match match, long from = 1) {
  for (auto at = static_cast<std::size_t>(from - 1); at < calls.size(); ++at)
    if (match(calls[at])) return static_cast<long>(at) + 1;
  return 0;
}

bool is_rename(const SystemCall& call);

// Where strace is, or empty when it is not installed.
std::string strace_path();

}  // namespace harness
