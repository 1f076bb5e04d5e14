// Text files: the screens, the drop file and the message file, read and
// written in the DOS conventions the door's files have:
//   - text files are read through a buffer of 512 bytes, screens in blocks
//     of 128 KB (read_screen_block); every carriage return is dropped
//     wherever it stands, and the first Ctrl-Z (0x1A) ends the file;
//   - every line feed written leaves as CR LF.
//
// Names may be paths, and the links met on the way to a file, read or
// written, are followed:
//   - on POSIX, as the kernel's protected_symlinks rule would allow,
//     whatever the system's own setting: in a sticky directory that others
//     may write, only a link of the door's user or of the directory's
//     owner. A file behind any other link is one that cannot be opened;
//   - on Windows, as the system follows them.
//
// Calling sequence:
//   - open_text_file, open_data_file or open_shared_data_file for a stream
//     (a stream to write comes from a replacement, replacement.h);
//   - read_byte, read_text_block, read_text_line or read_counted_line, or
//     write_text, as often as needed;
//   - close_file (sync_file first where the bytes must reach the disk).
//
// Error handling, as the C library's files tell it:
//   - a stream, nullptr when it cannot be had, and why in a Failure where
//     the caller asks (the reason must reach the sysop's line);
//   - a byte (0 to 255) or a count, -1 at the end of the file or after a
//     failed read;
//   - 0, or -1 when a write-out, a flush or a close failed;
//   - a question is answered by a bool;
//   - nothing is allocated: streams come from a small fixed pool.
#pragma once

namespace textio {

inline constexpr int stream_buffer_size = 512;

// Why a file could not be used: the system's error number where the system
// gave one; else the layer's own reason in words (a lock held for the
// second the door waits, a file that is not a regular one).
struct Failure {
  int error = 0;
  const char* words = nullptr;
};

// The words of a failure to have a file's lock within its second: another
// node's save held it, or any other program (a backup, say). A failure
// whose words are these (the same pointer) is that one.
inline constexpr char lock_held_words[] = "a lock on it was held for a second";

// The reason as a sysop reads it: the words, or the system's text for the
// error number.
const char* failure_reason(const Failure& failure);

// One open file, owned by the layer from its open to close_file or the end
// of the process; callers hold a pointer. Only its head is here, the bytes
// read and not yet taken, so that read_byte's common case, a byte already
// there, is inline and costs no call; the rest of the stream is the layer's
// own, and only the layer makes one.
class TextStream {
 public:
  const unsigned char* next;  // the next byte read_byte takes
  const unsigned char* end;   // the end of the bytes ready

 protected:
  constexpr TextStream() : next(nullptr), end(nullptr) {}
  TextStream(const TextStream&) = default;
  TextStream& operator=(const TextStream&) = default;
  ~TextStream() = default;

 private:
  // read_byte once the bytes ready are used up: refills them first.
  static int read_refilling(TextStream* stream);
  friend int read_byte(TextStream* stream);
};

// ---- Opening ------------------------------------------------------------------

// An existing file, not a directory, for reading: a screen, which a sysop
// may also feed from a program (a FIFO). nullptr on failure, why into
// *failure unless failure is nullptr. Names are looked up as find_file_name
// describes.
TextStream* open_text_file(const char* name, Failure* failure = nullptr);

// A data file (the drop file, the message file) is read only when it is a
// regular file, and no further than this many bytes of it, carriage returns
// counted: no such file comes near the size, and none can hang the door or
// go on for ever.
inline constexpr int data_file_limit = 64 * 1024;

// A data file for reading, looked up as open_text_file does; nullptr when
// it cannot be opened or is not a regular file, with why as there.
TextStream* open_data_file(const char* name, Failure* failure = nullptr);

// The same, holding a shared lock for as long as the stream is open, so
// that a rewrite in place (see replacement.h) is never seen half done.
// nullptr also when a save still holds the file after a second.
TextStream* open_shared_data_file(const char* name, Failure* failure = nullptr);

// Finds the directory entry for a fixed name. For a name with bytes from
// 0x80 up, its spellings in this order, on every system:
//   - the name in UTF-8 (its bytes as code page 437 characters, or the name
//     itself when it is UTF-8);
//   - the other of the two;
//   - the name as the system lists bytes of no character set it reads (on
//     Windows, replacement characters).
// A name without such bytes is its one spelling. The first spelling there
// exactly is taken; else the first of them there in another case of A to Z
// (the first entry in byte order among one spelling's). Writes the name
// found into found (capacity bytes) and returns true; returns false, with
// the exact name in found, when there is none.
bool find_file_name(const char* name, char* found, int capacity);

// ---- Reading ------------------------------------------------------------------

// Next byte as 0 to 255, or -1 at the end of the file or after a failed read.
// The end-of-file indicator is only ever set with no bytes ready, so a byte
// ready needs nothing but the taking.
inline int read_byte(TextStream* stream) {
  if (stream->next < stream->end) return *stream->next++;
  return TextStream::read_refilling(stream);
}

// Up to capacity bytes of the file into into, the same bytes read_byte
// would give, in one read of the platform where no bytes are ready: for
// copying a file in blocks larger than the stream's buffer (a screen in
// blocks of screen_block_size). Returns the number of bytes, or -1 where
// read_byte would.
int read_text_block(TextStream* stream, unsigned char* into, int capacity);

// The same with the file's CRs left in, for terminal_write_text (console.h)
// to drop on its one pass to the caller: a screen's copy touches each byte
// once.
int read_screen_block(TextStream* stream, unsigned char* into, int capacity);

// Reads up to and including a line feed, or limit - 1 bytes, or to the end.
// Returns buffer, or nullptr when nothing was left (buffer untouched) or the
// stream's error indicator is set.
char* read_text_line(char* buffer, int limit, TextStream* stream);
// The same, answering the number of bytes stored (zero bytes among them
// count, the terminating zero not): -1 when nothing was left (buffer
// untouched) or the stream's error indicator is set, 0 when limit is 1 or
// less.
int read_counted_line(char* buffer, int limit, TextStream* stream);

// When the stream's file was last modified, in UTC as utc_timestamp
// (process.h) writes a time, into out (capacity bytes). False when the
// system cannot tell.
bool modification_time_utc(const TextStream* stream, char* out, int capacity);

// Takes the bytes of prefix when the stream's next bytes, as the reading
// rules give them, are those, and answers true; else takes nothing. For a
// mark at the start of a file: the bytes are looked for among those one
// read of the platform gives.
bool take_prefix(TextStream* stream, const char* prefix);

// The stream's indicators, as feof and ferror tell a C stream's: the end of
// the file met by a read (and no byte taken since), or a read or a
// write-out that failed (kept until the close). A file read to its end
// without a failure has the first and not the second.
bool at_end_of_file(const TextStream* stream);
bool stream_failed(const TextStream* stream);

// ---- Writing and closing ------------------------------------------------------

// Queues the text's bytes for writing. 0, or -1 when a write-out failed.
int write_text(TextStream* stream, const char* text);

// Writes out what is pending and closes. 0, or -1 when that failed.
int close_file(TextStream* stream);

// Writes out what is pending and flushes the file's data to disk. 0, or -1
// when that failed or an earlier write-out had failed.
int sync_file(TextStream* stream);

}  // namespace textio
