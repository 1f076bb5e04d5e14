// The console and the caller's channel: keys in, terminal output out.
//
// Everything the caller sees or types passes through here, in the DOS
// conventions the door's callers expect:
//   - keys arrive one unechoed byte at a time;
//   - every line feed written leaves as CR LF;
//   - output is collected in a buffer of 16 KB (128 KB on a socket),
//     written out when it is full, before every read from the caller and
//     before the process ends, so every byte is on its way before the door
//     waits for a key.
//
// Calling sequence:
//   - start_console once, with the caller's channel (or none: standard
//     input and output);
//   - then, in any order, read_key, read_whole_key, pause_for_key or
//     read_input_byte for the caller's keys, and terminal_print or
//     terminal_write for what the caller sees;
//   - exit_process (process.h) writes out what is left and ends the door.
//
// Error handling:
//   - a caller who has gone (the end of input, a read error, a write that
//     fails for good or takes nothing for the channel's idle limit) ends
//     the process with status 1, as a hang-up does, so no result here
//     reports it;
//   - only a save under way (from begin_save, process.h) outlives a failed
//     write: what follows for the caller is dropped, and a status of 0 at
//     the end becomes 1;
//   - results are bytes, 0 to 255 (and escape_sequence_key for a whole key
//     that began with ESC), and -1 at the end of the input; or counts of
//     bytes, -1 once output to the caller has failed;
//   - a question is answered by a bool;
//   - nothing is allocated.
#pragma once

#include <concepts>
#include <cstddef>
#include <type_traits>

namespace textio {

// ---- Start --------------------------------------------------------------------------

// Whether the channel speaks telnet (RFC 854), and who negotiates its
// options: the host before the door starts, or the door as the server side
// (private/telnet.h has the rules of both).
enum class Telnet { none, negotiated_by_host, server };

// Where the caller is and how the channel is spoken. All defaults = the
// plain door: standard input and output, no telnet, no UTF-8, no idle limit.
struct Channel {
  int input = 0;   // descriptor keys are read from
  int output = 1;  // descriptor terminal output goes to
  Telnet telnet = Telnet::none;
  bool utf8 = false;            // the caller's terminal speaks UTF-8
  bool ask_utf8 = false;        // ask the terminal at start; its answer sets utf8
  int idle_limit_ms = 0;        // for a key, or for a write to take bytes; 0: wait for ever
  void (*on_idle)() = nullptr;  // called when the idle limit runs out; must not return
};

// Sets the console up on the caller's channel: puts an input that is a
// terminal into raw mode (a socket has no settings), and installs the
// handlers that restore it on every way out; a telnet server's opening
// negotiation is the first output. Called once, first thing in main.
// Without an argument: the default channel.
//
// With ask_utf8 it then asks the terminal whether it shows UTF-8, once:
//   - a telnet server first waits up to 500 ms for the client's answers to
//     its opening;
//   - it writes CR, U+00E9 in UTF-8 and a cursor position request, waits up
//     to 500 ms for the report, and writes CR, two blanks and CR over what
//     it wrote;
//   - a report of column 2 (the two bytes made one character) makes the
//     channel UTF-8; any other answer, or none, keeps code page 437.
// From then on a cursor position report (ESC [ row ; column R) is never a
// key, whenever it comes. Keys typed meanwhile are kept, the wait is not
// the idle limit's, and a hang-up during it ends the process with status 1.
// On a console whose code page the door sets (Windows), the door makes it
// UTF-8 and asks nothing.
void start_console(const Channel& caller_channel);
void start_console();

// Whether standard error is the caller's own channel (the same file as the
// channel's output, or the same terminal), where a line for the sysop would
// break the caller's screen. Before start_console, the default channel's.
bool standard_error_is_callers_channel();

// ---- Keys and the caller's input ----------------------------------------------------

// One key byte from the caller, unechoed, waiting as long as it takes (or
// until the channel's idle limit runs out: its handler is called). Keys are
// read from the channel a block at a time and taken from a queue. Backspace
// sent as DEL (0x7F) arrives as 0x08; a line feed or zero byte directly
// after a CR is the rest of a telnet client's Enter and is dropped; every
// other byte unchanged.
unsigned char read_key();

// One key as a terminal sends it: a byte as read_key gives it, or a whole
// escape sequence (a function or cursor key, an Alt key, a terminal's
// report), told apart after telnet commands and UTF-8 characters:
//   - ESC [, parameters and intermediates (0x20-0x3F), a final (0x40-0x7E);
//   - ESC O and one byte;
//   - ESC and one other byte.
// Each byte after the ESC comes within key_unit_gap_ms of the one before,
// or the key ends there (an ESC alone is a key); a byte outside 0x20-0x7E
// ends it and is the next key; at most key_unit_capacity bytes. Returns the
// byte, or escape_sequence_key for a key that begins with ESC.
inline constexpr int escape_sequence_key = 0x100;
inline constexpr int key_unit_gap_ms = 100;
inline constexpr int key_unit_capacity = 32;
int read_whole_key();

// Writes out the terminal output, then waits until the caller presses a key
// or limit_ms have passed, whichever comes first; the idle limit does not
// count this wait. The keys of the read that ended it are dropped, and an
// escape sequence they leave unfinished is dropped whole (read_whole_key
// tells where it ends). A read that gives no key (only telnet commands,
// part of a UTF-8 character, the line feed or zero byte after a CR) does
// not end it, and what it leaves unfinished (a telnet command, a UTF-8
// character, a CR's Enter) goes on in the next read.
void pause_for_key(int limit_ms);

// The next byte of the caller's input, read as a text stream (every CR
// dropped, the first Ctrl-Z ends it): 0 to 255, or -1 at the end of input
// and on every call after it. On a raw terminal it takes a single key,
// Enter included (delivered as a line feed, as a console line ends).
int read_input_byte();

// ---- Terminal output ----------------------------------------------------------------

// A terminal_print argument, tagged with the conversion it may serve.
struct PrintArg {
  enum Kind { text, number } kind;
  const char* text_value;
  long number_value;
};

inline PrintArg print_arg(const char* value) {
  return {.kind = PrintArg::text, .text_value = value, .number_value = 0};
}
template <std::integral Int>
PrintArg print_arg(Int value) {
  return {.kind = PrintArg::number, .text_value = nullptr, .number_value = static_cast<long>(value)};
}

namespace format_check {
// Called only when a format does not fit its arguments: being neither
// constexpr nor defined, it turns the mistake into a compile-time error.
void format_does_not_match_its_arguments();

template <typename Arg>
constexpr bool is_text_arg = std::is_same_v<std::decay_t<Arg>, const char*> || std::is_same_v<std::decay_t<Arg>, char*>;
}  // namespace format_check

// A format checked at compile time against the argument types: "%s" takes a
// text, "%c" and "%d" an integer, "%%" is a percent sign, and no other
// conversion exists.
template <typename... Args>
struct PrintFormat {
  const char* text;

  template <std::size_t N>
  consteval PrintFormat(const char (&format)[N]) : text(format) {  // NOLINT(google-explicit-constructor)
    constexpr bool is_text[] = {format_check::is_text_arg<Args>..., false};
    std::size_t used = 0;
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (format[i] != '%') continue;
      const char conversion = format[++i];
      if (conversion == '%') continue;
      if (used >= sizeof...(Args)) format_check::format_does_not_match_its_arguments();
      const bool wants_text = conversion == 's';
      if (conversion != 's' && conversion != 'c' && conversion != 'd')
        format_check::format_does_not_match_its_arguments();
      if (wants_text != is_text[used]) format_check::format_does_not_match_its_arguments();
      ++used;
    }
    if (used != sizeof...(Args)) format_check::format_does_not_match_its_arguments();
  }
};

int terminal_print_args(const char* format, const PrintArg* args, int count);

// Formatted output to the terminal. Arguments are data, sent byte for byte:
// a text is never taken as a format. Returns the number of bytes formatted,
// or -1 when output to the caller has failed.
template <typename... Args>
int terminal_print(PrintFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  const PrintArg packed[] = {print_arg(args)...,
                             PrintArg{.kind = PrintArg::number, .text_value = nullptr, .number_value = 0}};
  return terminal_print_args(format.text, packed, static_cast<int>(sizeof...(Args)));
}

// Raw bytes to the terminal, with the same line-feed rule. Returns count, or
// -1 as terminal_print does.
int terminal_write(const unsigned char* bytes, int count);

// A block of a text file from read_screen_block (text_files.h) to the
// terminal: each CR dropped, as the file's reading rules drop it, and each
// line feed as CR LF, in one pass with the caller's encodings. Returns
// count, or -1 as terminal_print does.
int terminal_write_text(const unsigned char* bytes, int count);

// The size of block a screen is best copied in: the largest output buffer's
// worth (a socket's; any other channel's is 16 KB).
inline constexpr int screen_block_size = 128 * 1024;

// The alignment of the big buffers a screen passes through (its block, the
// output buffer): each first touch of a page is a fault, so a buffer that
// starts on a page of its own takes no more pages than the bytes in it.
inline constexpr int memory_page_size = 4096;

}  // namespace textio
