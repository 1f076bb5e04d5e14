// DOS text files: the reading rules and the writing rule, over the handles
// the platform opens.
//
// Reading: a text file is read into the stream's buffer in blocks of 512
// bytes (stream_buffer_size), a screen straight into its copier's blocks of
// 128 KB (read_screen_block, screen_block_size); the first Ctrl-Z cuts the
// block and ends the file for good, and every CR is removed in place as a
// block arrives, or for a screen on its one pass to the caller
// (terminal_write_text), so the rules hold wherever the blocks begin and end.
// Writing: the text's bytes wait in the 512-byte buffer as they stand, and
// each line feed becomes CR LF on the way out.
#include <algorithm>
#include <cstring>

#include "internal.h"
#include "text_files.h"

namespace textio {
namespace {

using detail::line_feed;

// A stream whole: the head read_byte sees (the bytes ready, in buffer),
// then the rest.
struct Stream : TextStream {
  Stream() = default;
  int handle = -1;
  bool in_use = false;
  bool writing = false;
  bool at_end = false;           // end-of-file indicator
  bool failed = false;           // error indicator, kept until the close
  bool ended_by_ctrl_z = false;  // nothing more is read from the platform
  int fill = 0;                  // writing: bytes in buffer
  int read_limit = -1;           // bytes the file may still give; -1: no limit
  unsigned char buffer[stream_buffer_size] = {};
};

// Every stream the layer hands out is one of the pool's.
Stream* whole(TextStream* stream) { return static_cast<Stream*>(stream); }
const Stream* whole(const TextStream* stream) { return static_cast<const Stream*>(stream); }

// The door holds one file stream at a time; a few more cost nothing.
constexpr int stream_pool_size = 4;
Stream stream_pool[stream_pool_size];

}  // namespace

TextStream* detail::stream_on_handle(int handle, bool writing) {
  for (Stream& stream : stream_pool) {
    if (stream.in_use) continue;
    stream = Stream{};
    stream.handle = handle;
    stream.in_use = true;
    stream.writing = writing;
    return &stream;
  }
  return nullptr;
}

namespace {

// Reads up to capacity bytes of the file into into with the reading rules
// applied (the CRs kept where keep_crs says so), again while a block leaves
// nothing. 0 at the end of the file (the end-of-file indicator is then set)
// or on an error (the error indicator).
int read_with_rules(Stream* stream, unsigned char* into, int capacity, bool keep_crs = false) {
  while (!stream->ended_by_ctrl_z && stream->read_limit != 0) {
    const int wanted = stream->read_limit < 0 ? capacity : std::min(capacity, stream->read_limit);
    const int got = detail::read_robustly(stream->handle, into, wanted, detail::no_deadline);
    if (got < 0) stream->failed = true;
    if (got <= 0) break;
    if (stream->read_limit > 0) stream->read_limit -= got;
    const int count = keep_crs ? detail::cut_at_ctrl_z(into, got, &stream->ended_by_ctrl_z)
                               : detail::apply_reading_rules(into, got, &stream->ended_by_ctrl_z);
    if (count > 0) return count;
  }
  if (!stream->failed) stream->at_end = true;
  return 0;
}

// Fills the buffer with bytes ready, once they are all taken. False at the
// end of the file or on an error.
bool refill(Stream* stream) {
  const int count = read_with_rules(stream, stream->buffer, stream_buffer_size);
  stream->next = stream->buffer;
  stream->end = stream->buffer + count;
  return count > 0;
}

bool has_pending_byte(Stream* stream) {
  if (stream->next < stream->end) return true;
  return refill(stream);
}

// Writes out the buffer with each line feed as CR LF. On a short write the
// rest is lost and the error indicator is set.
bool write_out(Stream* stream) {
  unsigned char expanded[2 * stream_buffer_size];
  const int used = detail::expand_line_feeds(stream->buffer, stream->fill, expanded);
  stream->fill = 0;
  if (detail::write_all(stream->handle, expanded, used)) return true;
  stream->failed = true;
  return false;
}

}  // namespace

const char* failure_reason(const Failure& failure) {
  return failure.words != nullptr ? failure.words : std::strerror(failure.error);
}

int TextStream::read_refilling(TextStream* stream) {
  Stream* const reading = whole(stream);
  if (!has_pending_byte(reading)) return -1;
  reading->at_end = false;
  return *reading->next++;
}

namespace {

// read_text_block and read_screen_block: the bytes ready first, which have
// no CR left.
int read_block(TextStream* stream, unsigned char* into, int capacity, bool keep_crs) {
  Stream* const reading = whole(stream);
  if (reading->next < reading->end) {
    const int count = std::min(static_cast<int>(reading->end - reading->next), capacity);
    std::memcpy(into, reading->next, static_cast<std::size_t>(count));
    reading->next += count;
    return count;
  }
  const int count = read_with_rules(reading, into, capacity, keep_crs);
  if (count == 0) return -1;
  reading->at_end = false;
  return count;
}

}  // namespace

int read_text_block(TextStream* stream, unsigned char* into, int capacity) {
  return read_block(stream, into, capacity, false);
}

int read_screen_block(TextStream* stream, unsigned char* into, int capacity) {
  return read_block(stream, into, capacity, true);
}

char* read_text_line(char* buffer, int limit, TextStream* stream) {
  if (limit <= 1) {
    buffer[0] = '\0';
    return buffer;
  }
  return read_counted_line(buffer, limit, stream) > 0 ? buffer : nullptr;
}

int read_counted_line(char* buffer, int limit, TextStream* stream) {
  Stream* const reading = whole(stream);
  if (limit <= 1) return 0;
  int stored = 0;
  bool line_ended = false;
  while (stored < limit - 1 && !line_ended && has_pending_byte(reading)) {
    reading->at_end = false;
    const unsigned char* from = reading->next;
    int part = std::min(static_cast<int>(reading->end - from), limit - 1 - stored);
    if (const void* end = std::memchr(from, line_feed, static_cast<std::size_t>(part))) {
      part = static_cast<int>(static_cast<const unsigned char*>(end) - from) + 1;
      line_ended = true;
    }
    std::memcpy(buffer + stored, from, static_cast<std::size_t>(part));
    stored += part;
    reading->next += part;
  }
  if (stored == 0 && !line_ended) return -1;
  buffer[stored] = '\0';
  return reading->failed ? -1 : stored;
}

bool take_prefix(TextStream* stream, const char* prefix) {
  Stream* const reading = whole(stream);
  const std::size_t length = std::strlen(prefix);
  if (!has_pending_byte(reading) || static_cast<std::size_t>(reading->end - reading->next) < length ||
      std::memcmp(reading->next, prefix, length) != 0) {
    return false;
  }
  reading->next += length;
  return true;
}

bool at_end_of_file(const TextStream* stream) { return whole(stream)->at_end; }

bool stream_failed(const TextStream* stream) { return whole(stream)->failed; }

int write_text(TextStream* stream, const char* text) {
  Stream* const writing = whole(stream);
  int result = 0;
  for (; *text != '\0'; ++text) {
    if (writing->fill == stream_buffer_size && !write_out(writing)) result = -1;
    writing->buffer[writing->fill++] = static_cast<unsigned char>(*text);
  }
  return result;
}

int close_file(TextStream* stream) {
  Stream* const open = whole(stream);
  if (open->writing && open->fill > 0 && !write_out(open)) return -1;
  const bool closed = detail::close_handle(open->handle);
  open->in_use = false;
  open->handle = -1;
  return closed ? 0 : -1;
}

int sync_file(TextStream* stream) {
  Stream* const writing = whole(stream);
  if (writing->fill > 0 && !write_out(writing)) return -1;
  if (writing->failed) return -1;
  return detail::sync_handle(writing->handle) ? 0 : -1;
}

namespace detail {

void limit_reading(TextStream* stream, int limit) { whole(stream)->read_limit = limit; }

bool read_ahead(TextStream* stream) {
  Stream* const reading = whole(stream);
  return has_pending_byte(reading) || !reading->failed;
}

int stream_handle(const TextStream* stream) { return whole(stream)->handle; }

int pending_output(const TextStream* stream, unsigned char* out) {
  const Stream* const writing = whole(stream);
  if (writing->failed) return -1;
  return expand_line_feeds(writing->buffer, writing->fill, out);
}

void release_stream(TextStream* stream) {
  Stream* const open = whole(stream);
  open->in_use = false;
  open->handle = -1;
}

void discard_stream(TextStream* stream) {
  Stream* const open = whole(stream);
  if (!open->in_use) return;
  if (open->handle >= 0) detail::close_handle(open->handle);
  open->in_use = false;
  open->handle = -1;
}

void close_all_files() {
  for (Stream& stream : stream_pool) {
    if (!stream.in_use) continue;
    // A failed write-out leaves the stream open: close its handle regardless.
    if (close_file(&stream) != 0 && stream.in_use) discard_stream(&stream);
  }
}

}  // namespace detail

}  // namespace textio
