#include "harness/tracer.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>

namespace harness {
namespace {

void act_on(pid_t door, const Trace& trace) {
  switch (trace.act) {
    case Act::none:
      break;
    case Act::kill:
      ::kill(door, SIGKILL);
      break;
    case Act::signal:
      ::kill(door, trace.signal);
      break;
    case Act::remove:
      ::unlink(trace.path.c_str());
      break;
    case Act::change:
      if (!trace.change()) ::_exit(118);
      break;
    case Act::lock: {
      // Held by this process's open file description until the tracer ends,
      // with the door.
      const int locked = ::open(trace.path.c_str(), O_RDWR | O_CLOEXEC);
      struct flock whole = {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      if (locked < 0 || ::fcntl(locked, F_OFD_SETLK, &whole) != 0) ::_exit(118);
      break;
    }
    case Act::directory_for_copy:
    case Act::remove_copy:
    case Act::link_for_copy: {
      // The tracer runs in the door directory, where the copy is made.
      const std::string copy = ".qovi-new-" + std::to_string(door) + "-0";
      ::unlink(copy.c_str());
      if (trace.act == Act::directory_for_copy) ::mkdir(copy.c_str(), 0700);
      if (trace.act == Act::link_for_copy) (void)!::symlink(trace.path.c_str(), copy.c_str());
      break;
    }
  }
}

// Ends this process as the door ended.
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    // Only SIGKILL cannot be reset, and it needs no reset; a signal that did
    // not end this process shows as 124 below.
    (void)::signal(WTERMSIG(status), SIG_DFL);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    ::kill(::getpid(), WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 124);
}

[[noreturn]] void trace_door(pid_t door, const Trace& trace) {
  int status = 0;
  if (::waitpid(door, &status, 0) != door || !WIFSTOPPED(status)) ::_exit(123);
  ::ptrace(PTRACE_SETOPTIONS, door, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
  std::FILE* log = trace.log.empty() ? nullptr : std::fopen(trace.log.c_str(), "w");
  if (!trace.log.empty() && log == nullptr) ::_exit(119);  // a short log would pass for a short save
  // Keys are read a block at a time: what counts is the bytes read from
  // standard input, known at each read's exit.
  int keys_read = 0;
  bool reading_keys = false;
  long counted = 0;
  int pass_on = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, door, nullptr, pass_on);
    pass_on = 0;
    if (::waitpid(door, &status, __WALL) != door) ::_exit(122);
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    const int stop = WSTOPSIG(status);
    if (stop == SIGTRAP) continue;  // the exec
    if (stop != (SIGTRAP | 0x80)) {
      pass_on = stop;  // a signal on its way to the door
      continue;
    }
    __ptrace_syscall_info info{};
    ::ptrace(PTRACE_GET_SYSCALL_INFO, door, sizeof info, &info);
    if (info.op == PTRACE_SYSCALL_INFO_EXIT && reading_keys && info.exit.rval > 0)
      keys_read += static_cast<int>(info.exit.rval);
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
    reading_keys = info.entry.nr == SYS_read && info.entry.args[0] == 0;
    if (keys_read < trace.keys_read) continue;
    ++counted;
    if (log != nullptr && std::fprintf(log, "%llu %llu %llu %llu\n", static_cast<unsigned long long>(info.entry.nr),
                                       static_cast<unsigned long long>(info.entry.args[0]),
                                       static_cast<unsigned long long>(info.entry.args[1]),
                                       static_cast<unsigned long long>(info.entry.args[2])) < 0) {
      ::_exit(119);  // the door goes with the tracer (PTRACE_O_EXITKILL)
    }
    if (counted == trace.at) act_on(door, trace);
  }
  if (log != nullptr && std::fclose(log) != 0) ::_exit(119);
  end_as(status);
}

}  // namespace

RunResult run_traced(const DoorDirectory& directory, const Trace& trace, RunOptions options) {
  options.in_child = [trace, set_up = std::move(options.in_child)] {
    // A signal that dumps core would leave a core file in the door directory.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (set_up) set_up();
    const pid_t door = ::fork();
    if (door < 0) ::_exit(121);
    if (door == 0) {
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(120);
      if (::raise(SIGSTOP) != 0) ::_exit(120);
      return;  // on to the exec of the door
    }
    trace_door(door, trace);
  };
  return run_door(directory, options);
}

std::vector<SystemCall> logged_calls(const std::string& log) {
  std::vector<SystemCall> calls;
  std::ifstream in(log);
  SystemCall call{};
  while (in >> call.number >> call.args[0] >> call.args[1] >> call.args[2]) calls.push_back(call);
  return calls;
}

bool is_rename(const SystemCall& call) {
  return call.number == SYS_rename || call.number == SYS_renameat || call.number == SYS_renameat2;
}

std::string strace_path() {
  for (const char* candidate : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return {};
}

}  // namespace harness
