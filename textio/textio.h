// The console and text-file layer: the door's only contact with the
// operating system.
//
// Everything the door reads or writes passes through here, in the DOS
// conventions the door's files and callers expect:
//   - text files are read in 512-byte blocks; every carriage return is
//     dropped wherever it stands, and the first Ctrl-Z (0x1A) ends the file;
//   - every line feed written, to a file or to the terminal, leaves as CR LF;
//   - keys arrive one unechoed byte at a time;
//   - terminal output is collected in a buffer of 16 KB, written out when it
//     is full, before every read from the caller and before the process
//     ends, so every byte is on its way before the door waits for a key.
//
// Operations report failure by their result (nullptr or -1), never by an
// exception, and why, where a caller asks, in a Failure; they allocate
// nothing: streams come from a small fixed pool.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace textio {

inline constexpr int stream_buffer_size = 512;

// One open file. Owned by the layer from open_text_file to close_file or the
// end of the process; callers hold a pointer and never look inside. The
// fields are in this header only so that read_byte's common case, a byte
// already in the buffer, is inline and costs no call.
struct TextStream {
  int handle = -1;
  bool in_use = false;
  bool writing = false;
  bool at_end = false;           // end-of-file indicator
  bool failed = false;           // error indicator, kept until the close
  bool ended_by_ctrl_z = false;  // nothing more is read from the platform
  int fill = 0;                  // bytes in buffer
  int position = 0;              // next byte to deliver (reading)
  int read_limit = -1;           // bytes the file may still give; -1: no limit
  unsigned char buffer[stream_buffer_size] = {};
};

// ---- Start and end -------------------------------------------------------

// Whether the channel speaks telnet (RFC 854), and who negotiates its
// options: the host before the door starts, or the door as the server side
// (telnet.h has the rules of both).
enum class Telnet { none, negotiated_by_host, server };

// Where the caller is and how the channel is spoken. All defaults = the
// plain door: standard input and output, no telnet, no UTF-8, no idle limit.
struct Channel {
  int input = 0;   // descriptor keys are read from
  int output = 1;  // descriptor terminal output goes to
  Telnet telnet = Telnet::none;
  bool utf8 = false;            // the caller's terminal speaks UTF-8
  int idle_limit_ms = 0;        // for a key, or for a write to take bytes; 0: wait for ever
  void (*on_idle)() = nullptr;  // called when the idle limit runs out; must not return
};

// Sets the console up on the caller's channel: puts an input that is a
// terminal into raw mode (a socket has no settings), and installs the
// handlers that restore it on every way out; a telnet server's opening
// negotiation is the first output. Called once, first thing in main.
// Without an argument: the default channel.
void start_console(const Channel& caller_channel);
void start_console();

// Releases what a save holds (a signal that waited then ends the process),
// writes out the terminal output and every stream, closes every handle,
// restores the terminal and ends the process; the host receives the low 8
// bits of status. A caller who could not take the output turns a status of
// 0 into 1.
[[noreturn]] void exit_process(int status);

// ---- Keys and the caller's input ---------------------------------------------

// One key byte from the caller, unechoed, waiting as long as it takes (or
// until the channel's idle limit runs out: its handler is called). Keys are
// read from the channel a block at a time and taken from a queue. Backspace
// sent as DEL (0x7F) arrives as 0x08; a line feed or zero byte directly
// after a CR is the rest of a telnet client's Enter and is dropped; every
// other byte unchanged. A caller who has gone (end of input, a read error)
// ends the process with status 1.
unsigned char read_key();

// Writes out the terminal output, then waits until the caller presses a
// key or limit_ms have passed, whichever comes first; the idle limit does not
// count this wait. The keys of the read that ended it are dropped. A read
// that gives no key (only telnet commands, part of a UTF-8 character, the
// line feed or zero byte after a CR) does not end it, and what it leaves
// unfinished (a telnet command, a UTF-8 character, a CR's Enter) goes on in
// the next read. A caller who has gone ends the process with status 1.
void pause_for_key(int limit_ms);

// Stores the next byte of the caller's input, read as a text stream (every
// CR dropped, the first Ctrl-Z ends it), in *byte: 1 when stored, -1 at the
// end of input. On a raw terminal it takes a single key, Enter included
// (delivered as a line feed, as a console line ends).
int read_input_byte(unsigned char* byte);

// ---- Terminal output --------------------------------------------------------

// A terminal_print argument, tagged with the conversion it may serve.
struct PrintArg {
  enum Kind { text, number } kind;
  const char* text_value;
  long number_value;
};

inline PrintArg print_arg(const char* value) { return {PrintArg::text, value, 0}; }
template <std::integral Int>
PrintArg print_arg(Int value) {
  return {PrintArg::number, nullptr, static_cast<long>(value)};
}

namespace detail {
// Called only when a format does not fit its arguments: being neither
// constexpr nor defined, it turns the mistake into a compile-time error.
void format_does_not_match_its_arguments();

template <typename Arg>
constexpr bool is_text_arg = std::is_same_v<std::decay_t<Arg>, const char*> || std::is_same_v<std::decay_t<Arg>, char*>;
}  // namespace detail

// A format checked at compile time against the argument types: "%s" takes a
// text, "%c" and "%d" an integer, "%%" is a percent sign, and no other
// conversion exists.
template <typename... Args>
struct PrintFormat {
  const char* text;

  template <std::size_t N>
  consteval PrintFormat(const char (&format)[N]) : text(format) {  // NOLINT(google-explicit-constructor)
    constexpr bool is_text[] = {detail::is_text_arg<Args>..., false};
    std::size_t used = 0;
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (format[i] != '%') continue;
      const char conversion = format[++i];
      if (conversion == '%') continue;
      if (used >= sizeof...(Args)) detail::format_does_not_match_its_arguments();
      const bool wants_text = conversion == 's';
      if (conversion != 's' && conversion != 'c' && conversion != 'd') detail::format_does_not_match_its_arguments();
      if (wants_text != is_text[used]) detail::format_does_not_match_its_arguments();
      ++used;
    }
    if (used != sizeof...(Args)) detail::format_does_not_match_its_arguments();
  }
};

int terminal_print_args(const char* format, const PrintArg* args, int count);

// Formatted output to the terminal. Arguments are data, sent byte for byte:
// a text is never taken as a format. Returns the number of bytes formatted,
// or -1 when output to the caller has failed. A write to the caller that
// fails for good (the caller has gone), or takes nothing for the channel's
// idle limit, ends the process with status 1, as a hang-up does; once the
// save has begun it is ignored, and the process then ends with status 1.
template <typename... Args>
int terminal_print(PrintFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  const PrintArg packed[] = {print_arg(args)..., PrintArg{PrintArg::number, nullptr, 0}};
  return terminal_print_args(format.text, packed, static_cast<int>(sizeof...(Args)));
}

// Raw bytes to the terminal, with the same line-feed rule; for copying a
// block of a screen file in one piece.
int terminal_write(const unsigned char* bytes, int count);

// The size of block a screen is best copied in: one output buffer's worth.
inline constexpr int screen_block_size = 16 * 1024;

// ---- Why a file could not be used ---------------------------------------------

// The system's error number where the system gave one; else the layer's own
// reason in words (a lock another node held for a second, a file that is
// not a regular one).
struct Failure {
  int error = 0;
  const char* words = nullptr;
};

// The reason as a sysop reads it: the words, or the system's text for the
// error number.
const char* failure_reason(const Failure& failure);

// ---- Text files ---------------------------------------------------------------
//
// Names may be paths. Every symbolic link met on the way to a file, read or
// written, is followed as the kernel's protected_symlinks rule would allow,
// whatever the system's own setting: in a sticky directory that others may
// write, only a link of the door's user or of the directory's owner. A file
// behind any other link is one that cannot be opened.

// "r", the only mode: an existing file, not a directory, for reading: a
// screen, which a sysop may also feed from a program (a FIFO). nullptr on
// failure, why into *failure unless failure is nullptr. Names are looked up
// as find_file_name describes.
TextStream* open_text_file(const char* name, const char* mode, Failure* failure = nullptr);

// A data file (the drop file, the message file) is read only when it is a
// regular file, and no further than this many bytes of it, carriage returns
// counted: no such file comes near the size, and none can hang the door or
// go on for ever.
inline constexpr int data_file_limit = 64 * 1024;

// A data file for reading, looked up as open_text_file does; nullptr when
// it cannot be opened or is not a regular file, with why as there.
TextStream* open_data_file(const char* name, Failure* failure = nullptr);

// The same, holding a shared lock for as long as the stream is open, so
// that a rewrite in place (see Replacing a file whole) is never seen half
// done. nullptr also when a save still holds the file after a second.
TextStream* open_shared_data_file(const char* name, Failure* failure = nullptr);

namespace detail {
// read_byte once the buffer is used up: refills it first.
int read_byte_refilling(TextStream* stream);
}  // namespace detail

// Next byte as 0 to 255, or -1 at the end of the file or after a failed read.
// The end-of-file indicator is only ever set with the buffer empty, so a
// byte still in the buffer needs nothing but the taking.
inline int read_byte(TextStream* stream) {
  if (stream->position < stream->fill) return stream->buffer[stream->position++];
  return detail::read_byte_refilling(stream);
}

// The bytes buffered and ready in a reading stream, refilling it first when
// empty: sets *block to them and returns how many (all now consumed), or -1
// where read_byte would. The same bytes read_byte would give, a block at a time.
int read_block(TextStream* stream, const unsigned char** block);

// Up to capacity bytes of the file into into, with the reading rules as
// read_block applies them, in one read of the platform where the stream's
// buffer is empty: for copying a file in blocks larger than the stream's
// own. Returns the number of bytes, or -1 where read_byte would.
int read_text_block(TextStream* stream, unsigned char* into, int capacity);

// Reads up to and including a line feed, or limit - 1 bytes, or to the end.
// Returns buffer, or nullptr when nothing was left (buffer untouched) or the
// stream's error indicator is set.
char* read_text_line(char* buffer, int limit, TextStream* stream);

// Queues the text's bytes for writing. -1 when a write-out failed.
int write_text(TextStream* stream, const char* text);

// Writes out what is pending and closes. 0, or -1 when that failed.
int close_file(TextStream* stream);

// Writes out what is pending and flushes the file's data to disk. 0, or -1
// when that failed or an earlier write-out had failed.
int sync_file(TextStream* stream);

// Finds the directory entry for a fixed name: the exact bytes; else, for a
// name with bytes from 0x80 up, those bytes as code page 437 characters in
// UTF-8; else either spelling without regard to the case of A to Z (the
// first entry in byte order). Writes the name found into found (capacity
// bytes) and returns true; returns false, with the exact name in found, when
// there is none.
bool find_file_name(const char* name, char* found, int capacity);

// ---- Replacing a file whole ---------------------------------------------------
//
// A file is replaced so that every reader, at every instant and after any
// crash, finds the whole old or the whole new content. Where it can, the
// replacement writes a complete new copy beside the file and renames it
// over the old one. The copy has no name until just before the rename
// where the file system allows it (so a killed save leaves nothing), and
// it takes the old file's owner, group, mode and extended attributes, its
// access list among them; a file made anew gets 0666 less the umask, plus
// read and write for its owner. Named copies of killed saves (.qovi-new-*)
// are removed by a later replacement once they are an hour old; one that
// renamed looks for them at most once an hour, dating .qovi-swept beside
// the file when it does.
//
// Where no copy can be made (a directory the user may not write), the copy
// cannot carry all of the old file's attributes (another user's file), or
// the rename is refused (a sticky directory), and the old file itself may
// be written, it is rewritten in place instead: the new content and one
// Ctrl-Z in a single write at its start, flushed, cut to the content's
// length, flushed again. This keeps hard links, which the rename breaks;
// the content must fit in one stream buffer.
//
// Either way the new content goes in place under an exclusive lock on the
// old file, which open_shared_data_file respects: the rename takes it just
// before the rename (the copy written and flushed) and lets go right after,
// the rewrite holds it throughout. Holding it, the replacement checks that
// the name still refers to that file; when another node's rename has put
// another file there meanwhile, it begins again on that one. The lock is
// waited for at most a second in all; the rename goes on without it only
// where the file system has no such locks.
//
// Only a regular file that may be written is replaced: one whose mode has
// no write bit at all, or that the system refuses to open for writing, is
// read-only and left alone. A symbolic link is followed to it (or to a
// missing target, created anew), as Text files says, and stays. The life of
// a replacement:
//   begin_replacement    chooses the way and makes the new copy (or opens
//                        the old file for the rewrite);
//   open_replacement     a text stream for write_text to fill;
//   commit_replacement   puts the new content in place;
//   abandon_replacement  drops it, leaving the old file as it was.

// Names may be paths: the new copy of a replaced file lies beside the file
// a symbolic link points at, wherever that is.
inline constexpr int path_capacity = 4096;

struct Replacement {
  const char* looked_up = nullptr;    // the name begin_replacement was given, alive until the end
  char name[path_capacity];           // the file replaced, in directory
  char temporary[path_capacity];      // the new copy's name in directory, while it has one
  int directory = -1;                 // the file's directory (or AT_FDCWD), for every step by name
  int handle = -1;                    // the new copy; -1 for a rewrite in place
  int old_handle = -1;                // the old file open for writing, when there is one
  bool old_readable = false;          // old_handle may read it too
  unsigned long long old_device = 0;  // the old file, as its name must still find it
  unsigned long long old_inode = 0;
  TextStream* stream = nullptr;  // writing the new content
  Failure failure;               // why begin or commit failed
};

// 0 with the new copy created and empty or the old file ready for its
// rewrite; -1 when neither can be had or the file is read-only (nothing
// created or changed). On -1 from begin or commit, replacement->failure
// tells why.
int begin_replacement(Replacement* replacement, const char* name);
// The stream that writes the new content, or nullptr when none can be had.
TextStream* open_replacement(Replacement* replacement);
// 0 when the new content has replaced the old; -1 when anything failed,
// the lock not had within a second included, also without a stream: before
// the rename (or the rewrite's single write) the new copy is gone and the
// old file untouched; after it, only a flush failed and the new content may
// not outlast a crash.
int commit_replacement(Replacement* replacement);
// The same with the new content given whole, its bytes as they are (no
// line-feed rule), instead of through the stream: for a new copy only, so
// -1 (the old file as it was) where the begin chose the rewrite in place.
int commit_replacement_bytes(Replacement* replacement, const unsigned char* bytes, int count);
void abandon_replacement(Replacement* replacement);

// From the key that ends the message until its save is done: every signal
// that would end the door asynchronously (a hang-up, SIGTERM, SIGINT, a
// timer's SIGALRM ...) waits while held, and nothing is written to the
// caller. On release the held output goes out, and then a signal that came
// in the meantime takes effect; the signals wait at most half a second for
// a caller who takes the output slowly or not at all (the rest is then
// dropped, as for every signal that ends the door, or written once they
// are released). Holding again while held changes nothing.
void hold_termination_signals();
void release_termination_signals();

// ---- The process's surroundings ------------------------------------------------

// Text to standard output or standard error: the command line's answers and
// messages for the sysop, which never go to the caller. True when all of it
// was taken.
bool write_standard_output(const char* text);
bool write_standard_error(const char* text);

// Whether standard error is the caller's own channel (the same file as the
// channel's output, or the same terminal), where a line for the sysop would
// break the caller's screen. Before start_console, the default channel's.
bool standard_error_is_callers_channel();

// What an inherited descriptor is: not open, a socket, or anything else
// (a terminal, a pipe, a file).
enum class HandleKind { closed, socket, other };
HandleKind handle_kind(int handle);

// Makes a directory the current one, following the links on the way to it
// by the same rule as every file's path: 0, or -1.
int change_directory(const char* path);

// A relative path made absolute against the current directory (an absolute
// one copied) into out, capacity bytes. False when it does not fit or the
// current directory cannot be named.
bool absolute_path(const char* path, char* out, int capacity);

// ---- For the sysop -------------------------------------------------------------

// The UTF-8 of the code page 437 character for a byte from 0x80 up (2 or 3
// bytes into out); a byte below 0x80 is itself. Returns the bytes' number.
int cp437_to_utf8(unsigned char byte, unsigned char* out);

// The current time in UTC as YYYY-MM-DDTHH:MM:SSZ into out (capacity bytes,
// 21 are enough). False when there is no time to be had.
bool utc_timestamp(char* out, int capacity);

// Appends count bytes to the file at path (created when missing) with one
// write, so that lines from several processes never mix; when the file's
// last byte is not a line feed (a line cut short by a full disk), one goes
// first. A path that leads to anything but a regular file takes nothing.
// True when all of them were written.
bool append_to_file(const char* path, const char* bytes, int count);

// Creates a file holding count bytes under name when find_file_name finds
// none under any spelling: mode less the umask, plus the bits of always;
// made by root, owned by the current directory's owner and group. 1 when
// created; 0 when one is there (its name into found, capacity bytes); -1
// when it cannot be created (nothing is left under the name).
int create_file_once(const char* name, const unsigned char* bytes, int count, unsigned mode, unsigned always,
                     char* found, int capacity);

// The SHA-256 of a regular file's bytes as they are (no reading rules)
// into digest, sha256_size bytes. False when it cannot be read whole.
bool file_sha256(const char* name, unsigned char* digest);

// Replaces a file whole with count bytes as they are, as "Replacing a file
// whole" describes, but only ever through a new copy: 0, or -1 with the
// file as it was.
int replace_file_bytes(const char* name, const unsigned char* bytes, int count);

// ---- SHA-256 ---------------------------------------------------------------------
//
// A digest of bytes given in pieces of any size: begin, add, end. Pure
// code; the state is the caller's.

inline constexpr int sha256_size = 32;

struct Sha256 {
  std::uint32_t state[8];
  std::uint64_t length;     // bytes added
  unsigned char block[64];  // the start of a block not yet complete
  int used;                 // bytes in block
};

void sha256_begin(Sha256* digest);
void sha256_add(Sha256* digest, const unsigned char* bytes, std::size_t count);
// The digest's sha256_size bytes into out; the state is used up.
void sha256_end(Sha256* digest, unsigned char* out);

// ---- Text helpers -----------------------------------------------------------------

int text_length(const char* text);
// 0 when the texts are equal with a to z folded onto A to Z; else non-zero.
int compare_text_nocase(const char* left, const char* right);
// a to z become A to Z; every other value, -1 included, stays.
int upper_case(int byte);

}  // namespace textio
