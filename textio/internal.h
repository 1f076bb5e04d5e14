// Inside the layer: the robust read and write every operation builds on,
// and what the console, the signal handlers and exit_process
// share to close what is open and put the terminal back.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <cstddef>

#include "console.h"
#include "process.h"
#include "text.h"
#include "text_files.h"

namespace textio::detail {

// ---- Files (stream.cpp) ---------------------------------------------------------

// A text stream on a handle the layer already holds, or nullptr when no
// stream is free (the handle is then left open).
TextStream* stream_on_handle(int handle, bool writing);

// read() that retries after EINTR and waits with poll() on a non-blocking
// descriptor. Returns what read() returns, never -1 with EINTR or EAGAIN.
ssize_t read_some(int fd, void* buffer, std::size_t count);

// Writes all of count bytes, retrying after EINTR, partial writes and EAGAIN.
// Returns true when every byte was taken.
bool write_all(int fd, const void* bytes, std::size_t count);

// Opens a fixed name for reading as the door opens every file it reads:
// through the link rule, never hanging on a FIFO, its status from the
// descriptor into status. -1 with why in failure (when not nullptr).
int open_for_reading(const char* name, struct stat* status, Failure* failure);

// The bytes waiting in a writing stream's buffer as they go to the file,
// each line feed as CR LF, into out (2 * stream_buffer_size bytes): their
// number, or -1 when the stream has failed.
int pending_output(const TextStream* stream, unsigned char* out);

// Closes a stream without writing out what is pending.
void discard_stream(TextStream* stream);
// Gives a stream back to the pool without writing out what is pending or
// closing its handle, which its caller keeps.
void release_stream(TextStream* stream);

// Writes out and closes every open stream.
void close_all_files();

// Calls visit for every entry of the directory (AT_FDCWD, or a descriptor)
// with its open handle, the entry's name and context, "." and ".."
// included. Nothing is allocated.
using EntryVisitor = void (*)(int directory, const char* name, void* context);
void visit_entries(int directory, EntryVisitor visit, void* context);

// ---- Why a file could not be used, in the layer's own words ----------------------

inline constexpr char not_regular_words[] = "not a regular file";
inline constexpr char refused_link_words[] = "behind another user's symbolic link in a shared directory";
inline constexpr char busy_words[] = "a save on another node held it for a second";

// ---- Paths (paths.cpp) ---------------------------------------------------------

// Where a path led: the directory of its last part and that part's name.
// Filled once the walk reached the last part, whatever its open gave (a save
// creates a missing file there); name is empty when the walk stopped before.
struct PathEnd {
  int directory = -1;  // AT_FDCWD, or a descriptor of the walk's (O_PATH) until release_path_end
  char name[path_capacity] = {};
  bool through_link = false;  // a symbolic link was followed on the way
  bool refused_link = false;  // the walk stopped at a link the rule refuses
};

// Opens path with openat's flags and mode (O_NOFOLLOW, O_NOCTTY and
// O_CLOEXEC added), a part at a time, following every symbolic link met on
// the way as the kernel's protected_symlinks rule would, whatever the
// system's own setting: in a sticky directory that others may write, only a
// link of the door's user or of the directory's owner; another is refused
// with EACCES. The descriptor, or -1 with errno; end as described above.
int open_path(const char* path, int flags, mode_t mode, PathEnd* end);
void release_path_end(PathEnd* end);

// open_path for a fixed name, found as find_file_name finds it: the exact
// name is tried first by the open itself; another spelling is looked for
// only when no entry has the name at all.
int open_fixed_name(const char* name, int flags, PathEnd* end);

// The time on a clock that only goes forward, in milliseconds.
long long monotonic_ms();

// An open-file-description lock on the whole file, shared or exclusive,
// waited for until the deadline (monotonic_ms): a save holds one for a
// moment. unsupported: the file system has no such locks (EINVAL, ENOLCK,
// EOPNOTSUPP; nor, then, rewrites in place, which need them); failed: any
// other error (a descriptor that cannot take the lock is a fault).
enum class FileLock { held, busy, unsupported, failed };
FileLock lock_whole_file(int handle, bool exclusive, long long deadline_ms);

// ---- The terminal (terminal.cpp) ----------------------------------------------------

// Reads the settings of the caller's input and, when it is a terminal, keeps
// them and puts it into raw mode. True when raw mode is on; false for
// anything but a terminal, and for a terminal that refused the change.
bool take_raw_mode(int input);

// Puts the terminal settings of the caller's input back as they were at
// start. Safe to call from a signal handler, and more than once.
void restore_terminal();

// After a stop: the terminal's settings now are the ones to restore, and raw
// mode comes back only when the door is in the terminal's foreground process
// group. Safe to call from a signal handler.
void resume_terminal();

// ---- The console (console.cpp) ------------------------------------------------------

// For a signal that ends the door: writes out the output still in the
// buffer when it goes into a regular file; output for a pty, a pipe or a
// socket is dropped, never waited for. Safe to call from a signal handler.
void write_out_for_signal();

// While output is held nothing is written to the caller. The release
// writes out what waited, in two steps: while the signals are still held,
// for at most half a second in all (a stalled caller never keeps a signal
// waiting longer); then whatever is left, once they are released.
void hold_output();
void write_out_held_output();
void release_output();

// ---- Signals (signals.cpp) ------------------------------------------------------------

// Installs the handlers that put the terminal back on every way out.
void install_signal_handlers();

// A write to the caller that must end in time, on a pty or a pipe, blocks in
// write() until a timer of the door's own interrupts it: a POSIX timer on
// one real-time signal the door keeps for it, whose handler does nothing and
// lets the write return short or fail with EINTR. start_write_timer makes
// the timer and lets its signal through, whatever the host's mask or a hold
// blocks (false when no timer can be had: nothing changed);
// arm_write_timer sets its first expiry ms from now, then one every 10 ms,
// so an expiry just before the write is entered is followed by another;
// stop_write_timer deletes it and puts the mask back.
bool start_write_timer();
void arm_write_timer(long long ms);
void stop_write_timer();

}  // namespace textio::detail
