// Inside the layer: the robust read and write every operation builds on, and
// the bookkeeping exit_process needs to close what is open.
#pragma once

#include <sys/types.h>
#include <cstddef>

#include "textio.h"

namespace textio::detail {

inline constexpr unsigned char line_feed = 0x0A;
inline constexpr unsigned char carriage_return = 0x0D;
inline constexpr unsigned char ctrl_z = 0x1A;

// Copies count bytes to out, each line feed as CR LF; out must hold twice
// count. Returns the number of bytes in out.
int expand_line_feeds(const unsigned char* bytes, int count, unsigned char* out);

// Copies a text into a field of capacity bytes. A text that does not fit
// leaves an empty text, which names no file, and gives false.
bool copy_text(char* to, const char* from, int capacity);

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

// Writes out and closes every open stream and every handle from create_file.
void close_all_files();

// Writes out terminal output that waits in its buffer (output into a file).
void flush_terminal();

// Puts the terminal settings of standard input back as they were at start.
// Safe to call from a signal handler, and more than once.
void restore_terminal();

}  // namespace textio::detail
