// Inside the layer: the robust read and write every operation builds on,
// the text helpers, and what the console, the signal handlers and exit_process
// share to close what is open and put the terminal back.
#pragma once

#include <sys/types.h>
#include <cstddef>

#include "textio.h"

namespace textio::detail {

inline constexpr unsigned char line_feed = 0x0A;
inline constexpr unsigned char carriage_return = 0x0D;
inline constexpr unsigned char ctrl_z = 0x1A;

// ---- Text helpers (text.cpp) ------------------------------------------------

// Copies count bytes to out, each line feed as CR LF; out must hold twice
// count. Returns the number of bytes in out.
int expand_line_feeds(const unsigned char* bytes, int count, unsigned char* out);

// Copies a text into a field of capacity bytes. A text that does not fit
// leaves an empty text, which names no file, and gives false.
bool copy_text(char* to, const char* from, int capacity);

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

// Closes a stream without writing out what is pending.
void discard_stream(TextStream* stream);

// Writes out and closes every open stream.
void close_all_files();

// Calls visit for every entry of the directory (its open handle, the
// entry's name, context), "." and ".." included. Nothing is allocated.
using EntryVisitor = void (*)(int directory, const char* name, void* context);
void visit_entries(const char* directory, EntryVisitor visit, void* context);

// An open-file-description lock on the whole file, shared or exclusive,
// waited for at most a second: a rewrite in place holds one for a moment.
// unsupported: the file system has no such locks (nor, then, rewrites in
// place, which need them).
enum class FileLock { held, busy, unsupported };
FileLock lock_whole_file(int handle, bool exclusive);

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
