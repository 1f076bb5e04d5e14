// Inside the layer's POSIX files: what only they share, beyond the
// platform's part of internal.h. The walk along a path by the link rule, the
// opening of fixed names, a directory's entries, the terminal's return after
// a stop and the write timer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>

#include "textio/internal.h"

namespace textio::detail {

// ---- Paths (paths.cpp) --------------------------------------------------------------

// Where a path led: the directory of its last part and that part's name.
// Filled once the walk reached the last part, whatever its open gave (a save
// creates a missing file there); name is empty when the walk stopped before,
// or when the part is longer than any name the system takes (its open then
// failed). One name, not a path: every open has one of these on its stack.
struct PathEnd {
  int directory = -1;         // AT_FDCWD, or a descriptor of the walk's (O_PATH) until release_path_end
  bool through_link = false;  // a symbolic link was followed on the way
  bool refused_link = false;  // the walk stopped at a link the rule refuses
  char name[NAME_MAX + 1] = {};
};

// Opens path with openat's flags and mode (O_NOFOLLOW, O_NOCTTY and
// O_CLOEXEC added), a part at a time, following every symbolic link met on
// the way as the kernel's protected_symlinks rule would, whatever the
// system's own setting: in a sticky directory that others may write, only a
// link of the door's user or of the directory's owner; another is refused
// with EACCES. The descriptor, or -1 with errno; end as described above.
int open_path(const char* path, int flags, mode_t mode, PathEnd* end);
void release_path_end(PathEnd* end);

// ---- Files (files.cpp) --------------------------------------------------------------

// open_path for a fixed name, found as find_file_name finds it: each exact
// spelling in turn is tried by the open itself, and a case variant looked
// for only when no entry has any of them. Where none is found, end is the
// name's own.
int open_fixed_name(const char* name, int flags, PathEnd* end);

// Has the system look name up afresh in directory (AT_FDCWD, or a
// descriptor), instead of trusting the file it remembers for the name
// (look_up_name_afresh in the current directory).
void look_up_afresh(int directory, const char* name);

// Calls visit for every entry of the directory (AT_FDCWD, or a descriptor)
// with its open handle, the entry's name and context, "." and ".."
// included. Nothing is allocated.
void visit_entries(int directory, EntryVisitor visit, void* context);

// ---- The terminal (terminal.cpp) ----------------------------------------------------

// After a stop: the terminal's settings now are the ones to restore, and raw
// mode comes back only when the door is in the terminal's foreground process
// group. Safe to call from a signal handler.
void resume_terminal();

// ---- The write timer (signals.cpp) --------------------------------------------------

// A write to the caller that must end in time, on a pty or a pipe, blocks in
// write() until a timer of the door's own interrupts it: a POSIX timer on
// one real-time signal the door keeps for it, whose handler does nothing and
// lets the write return short or fail with EINTR. The calls:
//   - start_write_timer makes the timer and lets its signal through,
//     whatever the host's mask or a hold blocks (false when no timer can be
//     had: nothing changed);
//   - arm_write_timer sets its first expiry ms from now, then one every
//     10 ms, so an expiry just before the write is entered is followed by
//     another;
//   - stop_write_timer deletes it and puts the mask back.
bool start_write_timer();
void arm_write_timer(long long ms);
void stop_write_timer();

}  // namespace textio::detail
