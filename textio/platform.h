// Inside the layer: the robust read and write every operation builds on, and
// the bookkeeping exit_process needs to close what is open.
#pragma once

#include <sys/types.h>
#include <cstddef>

#include "textio.h"

namespace textio::detail {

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
