// The caller's console: keys in, terminal output out.
//
// The caller is on a channel: standard input and output, a terminal
// descriptor or a socket that the host handed over. The input, when it is a
// terminal, is put into raw mode at start and kept there for the whole run
// (the platform's terminal.cpp); a socket has no settings and gets none.
//
// Output is gathered in one buffer and written out when it is full, before
// every read from the caller, and before the process ends, so that a screen
// leaves in as few writes as its size allows and every byte is out before
// the door waits. Input is read a block at a time into a queue of keys.
//
// The layer sends no escape sequences of its own but the question of
// --utf8=auto (start_console): every other byte on the terminal is one the
// door asked for, with each line feed sent as CR LF.
#include <algorithm>
#include <csignal>
#include <cstring>

#include "console.h"
#include "internal.h"
#include "private/cp437.h"
#include "private/telnet.h"

namespace textio {
namespace {

using detail::carriage_return;
using detail::ctrl_z;
using detail::line_feed;
constexpr unsigned char delete_key = 0x7F;
constexpr unsigned char backspace_key = 0x08;
constexpr unsigned char zero_byte = 0x00;

Channel channel;

// ---- Output -------------------------------------------------------------------

// Ordinary output fills the buffer this far before each write-out, so that
// a big screen leaves in writes of 16 KB, or of 128 KB on a socket, which
// takes them whole. Output held for a save (an echo, one message) goes on
// into the room beyond, many times what it needs: a caller still taking the
// screen before it loses nothing, and nothing has to be written before the
// save.
constexpr int output_capacity = 16 * 1024;
constexpr int large_output_capacity = screen_block_size;
constexpr int held_output_room = 1024;
alignas(memory_page_size) unsigned char output_buffer[large_output_capacity + held_output_room];
// Bytes in the buffer, and of them those a write-out has already handed to
// the platform; a signal handler may look at both at any instant.
volatile sig_atomic_t output_fill = 0;
volatile sig_atomic_t output_sent = 0;
// A regular file or a block device keeps what a write-out hands it; a pty,
// a pipe or a socket may block it.
detail::OutputKind output_is = detail::OutputKind::other;
// From the key that ends the message until its save is done, the output
// for the caller waits in the buffer.
bool output_held = false;
// A write to the caller failed for good: everything after it is dropped.
bool caller_output_failed = false;

// How far the buffer fills before it is written out.
int output_limit() {
  const int capacity = output_is == detail::OutputKind::socket ? large_output_capacity : output_capacity;
  return output_held ? capacity + held_output_room : capacity;
}

void caller_cannot_take_output() {
  caller_output_failed = true;
  // Before the save a caller who cannot be written to has gone, as on a
  // hang-up; the save, once begun, goes on regardless.
  if (!detail::save_under_way()) exit_process(1);
}

// While the signals are held, a write to the caller waits at most this long:
// after the save, and for a buffer that fills up during the hold.
constexpr long long held_write_limit_ms = 500;

using detail::HandOver;
using detail::WriteLimit;

WriteLimit usual_write_limit() {
  if (output_held) return {detail::monotonic_ms() + held_write_limit_ms, 0};
  if (channel.idle_limit_ms > 0) return {detail::monotonic_ms() + channel.idle_limit_ms, channel.idle_limit_ms};
  return {};
}

// Hands the buffer to the platform, as long as the limit allows.
HandOver hand_over(WriteLimit limit) {
  return detail::write_robustly(channel.output, output_is, output_buffer, &output_sent, output_fill, limit);
}

// In this order, so that a handler never sees bytes as pending twice.
void empty_buffer() {
  output_fill = 0;
  output_sent = 0;
}

// What a write-out could not hand over moves to the front of the buffer.
// False when nothing went, so no room came. Only for a channel that can make
// a write wait: a handler never writes out such output.
bool keep_what_is_left() {
  if (output_sent == 0) return false;
  const int left = output_fill - output_sent;
  std::memmove(output_buffer, output_buffer + output_sent, static_cast<std::size_t>(left));
  output_fill = left;
  output_sent = 0;
  return true;
}

// Writes the buffer out. A caller who cannot take it, or (with an idle
// limit) takes nothing for the limit's time, gets nothing more. While the
// signals are held the write waits at most half a second, and what it could
// not hand over waits for the release; only a caller who took nothing at
// all meanwhile gets nothing more.
void write_buffer() {
  if (caller_output_failed) {
    empty_buffer();
    return;
  }
  const HandOver result = hand_over(usual_write_limit());
  if (result == HandOver::time_up && output_held && keep_what_is_left()) return;
  empty_buffer();
  if (result != HandOver::all_out) caller_cannot_take_output();
}

// Bytes ready for the wire. Held output that filled even the room kept for
// it would be written out all the same.
void queue_output(const unsigned char* bytes, int count) {
  while (count > 0) {
    if (caller_output_failed) return;
    const int part = std::min(count, output_limit() - static_cast<int>(output_fill));
    std::memcpy(output_buffer + output_fill, bytes, static_cast<std::size_t>(part));
    output_fill = output_fill + part;
    bytes += part;
    count -= part;
    if (output_fill == output_limit()) write_buffer();
  }
}

// The telnet parser's and negotiation's state across reads.
detail::TelnetInput telnet_input;

// How the door's bytes leave on the caller's channel. The line ends: on
// telnet while the door's BINARY is not in effect, each CR as CR NUL too;
// a text file's CRs are dropped. The caller's encodings: UTF-8
// (channel.utf8: bytes from 0x80 up as code page 437 characters, none of
// them 0xFF), or telnet (each 0xFF doubled, so that it is data).
detail::LineEnds line_ends_for(bool text_file) {
  using detail::CarriageReturn;
  const bool telnet = channel.telnet != Telnet::none;
  CarriageReturn carriage = CarriageReturn::kept;
  if (text_file) {
    carriage = CarriageReturn::dropped;
  } else if (telnet && !detail::telnet_binary_output(&telnet_input)) {
    carriage = CarriageReturn::with_nul;
  }
  if (channel.utf8) return {carriage, detail::cp437_to_utf8_text, 3};
  if (telnet) return {carriage, detail::telnet_escape, 2};
  return {carriage, detail::copy_run_as_is, 2};
}

// Copies count bytes to out in the caller's channel form, in one pass:
// UTF-8 from a table that holds the line ends too, the other forms a run
// at a time between the line ends. out holds ends.growth * count.
int to_channel_form(const unsigned char* bytes, int count, unsigned char* out, const detail::LineEnds& ends) {
  if (channel.utf8) return detail::cp437_to_utf8_with_line_ends(bytes, count, out, ends.carriage_return);
  return detail::copy_with_line_ends(bytes, count, out, ends);
}

// The door's bytes on their way to the caller, in one pass. What surely
// fits goes straight into the output buffer, again and again while the
// room left holds a byte's growth; only the few bytes before the brim go
// through scratch and queue_output, so that the buffer still fills to the
// brim before each write-out.
void send_in_channel_form(const unsigned char* bytes, int count, bool text_file) {
  constexpr int part_size = 16;
  unsigned char scratch[3 * part_size];
  const detail::LineEnds ends = line_ends_for(text_file);
  while (count > 0 && !caller_output_failed) {
    const int fits = (output_limit() - static_cast<int>(output_fill)) / ends.growth;
    if (fits > 0) {
      const int part = std::min(count, fits);
      output_fill = output_fill + to_channel_form(bytes, part, output_buffer + output_fill, ends);
      if (output_fill == output_limit()) write_buffer();
      bytes += part;
      count -= part;
      continue;
    }
    const int part = std::min(count, part_size);
    queue_output(scratch, to_channel_form(bytes, part, scratch, ends));
    bytes += part;
    count -= part;
  }
}

void send_to_caller(const unsigned char* bytes, int count) { send_in_channel_form(bytes, count, false); }

// Buffers the bytes of one print, so that the door's text reaches
// send_to_caller in parts rather than a byte at a time.
class PrintBuffer {
 public:
  void put(unsigned char byte) {
    if (used_ == capacity) flush();
    chunk_[used_++] = byte;
  }
  // Returns the text's length.
  int put_text(const char* text) {
    const int length = text_length(text);
    flush();
    send_to_caller(reinterpret_cast<const unsigned char*>(text), length);
    return length;
  }
  // Returns the number of characters the number takes.
  int put_number(long value) {
    char digits[24];
    int count = 0;
    // Work in unsigned arithmetic so that the most negative value is exact.
    unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[count++] = '-';
    const int length = count;
    while (count > 0) put(static_cast<unsigned char>(digits[--count]));
    return length;
  }
  // Sends what is collected; true unless output to the caller has failed.
  bool finish() {
    flush();
    return !caller_output_failed;
  }

 private:
  static constexpr int capacity = 256;
  void flush() {
    send_to_caller(chunk_, used_);
    used_ = 0;
  }
  unsigned char chunk_[capacity];
  int used_ = 0;
};

// ---- Input --------------------------------------------------------------------

// The input is a terminal that was put into raw mode at start.
bool input_is_raw_terminal = false;

constexpr int read_block_size = 512;
// A UTF-8 caller's character that rings the bell and takes no position: it
// waits in the queue with the keys, so the bell rings in its turn.
constexpr short bell_event = -1;

// After the UTF-8 probe has asked where the cursor is, the terminal's
// cursor position report, ESC [ row ; column R, is the door's answer and
// never a key, however late it comes. Bytes that may begin one are held
// back; when no byte follows them within report_wait_ms, they are keys.
constexpr int report_digits = 5;  // at most, in the row and in the column
constexpr int report_capacity = 2 + report_digits + 1 + report_digits + 1;
constexpr long long report_wait_ms = 100;
struct ReportFilter {
  bool on = false;
  unsigned char held[report_capacity];
  int held_count = 0;
  long last_column = 0;  // of the latest report; 0 before any
};
ReportFilter report_filter{};

// Keys read but not yet taken. Refilled only when empty, so one read's keys
// always fit: each byte gives at most one, the bytes held back for a report
// that was not one come on top, and a UTF-8 sequence left unfinished by the
// read before may give one bell more. The probe keeps what is typed during
// it in the room of a second read.
constexpr int key_queue_capacity = 2 * (read_block_size + report_capacity + 1);
short key_queue[key_queue_capacity];
int queue_start = 0;
int queue_end = 0;
// The key taken last was a CR: a line feed or zero byte right after it is
// the rest of a telnet client's Enter.
bool after_carriage_return = false;
// read_input_byte has met the end of input, or a Ctrl-Z.
bool input_ended = false;

void queue_key(short key) { key_queue[queue_end++] = key; }

// A UTF-8 sequence may be split across reads: the decoder keeps its state.
detail::Utf8Input utf8_input{};

void queue_utf8_key(unsigned char byte) {
  bool again = true;
  while (again) {
    const int decoded = detail::utf8_decode(&utf8_input, byte, &again);
    if (decoded >= 0) queue_key(static_cast<short>(decoded));
    if (decoded == detail::utf8_bell) queue_key(bell_event);
  }
}

// One byte of the caller's data as a key, in the caller's encoding.
void queue_data_key(unsigned char byte) {
  if (channel.utf8) {
    queue_utf8_key(byte);
  } else {
    queue_key(byte);
  }
}

enum class ReportMatch { none, part, whole };

bool is_digit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

// Whether bytes, beginning with ESC, are a cursor position report, the
// beginning of one, or neither; *column is set for a whole one.
ReportMatch match_report(const unsigned char* bytes, int count, long* column) {
  constexpr unsigned char escape = 0x1B;
  if (bytes[0] != escape) return ReportMatch::none;
  if (count == 1) return ReportMatch::part;
  if (bytes[1] != '[') return ReportMatch::none;
  int at = 2;
  for (int field = 0; field < 2; ++field) {
    long value = 0;
    const int start = at;
    for (; at < count && is_digit(bytes[at]); ++at) value = value * 10 + (bytes[at] - '0');
    if (at - start > report_digits) return ReportMatch::none;
    if (at == count) return ReportMatch::part;
    const unsigned char end = field == 0 ? ';' : 'R';
    if (at == start || bytes[at] != end) return ReportMatch::none;
    ++at;
    *column = value;
  }
  return at == count ? ReportMatch::whole : ReportMatch::none;
}

void release_held_bytes(int count) {
  for (int i = 0; i < count; ++i) queue_data_key(report_filter.held[i]);
}

// One byte of data through the report filter: a report is noted and
// dropped, anything else becomes keys.
void filter_report_byte(unsigned char byte) {
  ReportFilter& filter = report_filter;
  constexpr unsigned char escape = 0x1B;
  if (filter.held_count == 0 && byte != escape) {
    queue_data_key(byte);
    return;
  }
  filter.held[filter.held_count++] = byte;
  long column = 0;
  switch (match_report(filter.held, filter.held_count, &column)) {
    case ReportMatch::part:
      return;
    case ReportMatch::whole:
      filter.last_column = column;
      filter.held_count = 0;
      return;
    case ReportMatch::none:
      // Only the first byte held can be an ESC: the last may begin a
      // report of its own.
      release_held_bytes(filter.held_count - 1);
      filter.held_count = 0;
      filter_report_byte(byte);
      return;
  }
}

// Bytes held back that no byte has followed in time are keys after all.
void release_held_report() {
  release_held_bytes(report_filter.held_count);
  report_filter.held_count = 0;
}

// Turns a block read from the caller into keys. Returns how many it queued.
int queue_keys(const unsigned char* bytes, int count) {
  const int before = queue_end;
  unsigned char data[read_block_size];
  if (channel.telnet != Telnet::none) {
    unsigned char reply[3 * read_block_size + 3];
    int reply_count = 0;
    count = detail::telnet_decode(&telnet_input, bytes, count, data, reply, &reply_count);
    bytes = data;
    // The answers leave with the next write-out, before the next wait.
    queue_output(reply, reply_count);
  }
  // ---- The caller's decoders go here, in this order: telnet first
  //      (commands out, answers through queue_output), then UTF-8
  //      (channel.utf8: code page 437 bytes, or a bell event).
  for (int i = 0; i < count; ++i) {
    if (report_filter.on) {
      filter_report_byte(bytes[i]);
    } else {
      queue_data_key(bytes[i]);
    }
  }
  return queue_end - before;
}

// The caller pressed no key for the whole idle limit.
[[noreturn]] void idle_limit_ran_out() {
  if (channel.on_idle != nullptr) channel.on_idle();
  exit_process(1);
}

enum class Filled { keys, timed_out, caller_gone };

// Waits for the caller's next keys, until the deadline (monotonic_ms; 0:
// none), and queues them into the empty queue. The caller has gone at the
// end of input, or at a read error. Only bytes that come out as keys end
// the wait.
Filled fill_key_queue_by(long long deadline) {
  queue_start = 0;
  queue_end = 0;
  for (;;) {
    // Every byte is out before the door waits for the caller.
    detail::write_out_output();
    long long wait_until = deadline;
    const bool holding = report_filter.held_count > 0;
    if (holding) {
      const long long release_at = detail::monotonic_ms() + report_wait_ms;
      if (wait_until == detail::no_deadline || release_at < wait_until) wait_until = release_at;
    }
    unsigned char bytes[read_block_size];
    const int got = detail::read_robustly(channel.input, bytes, read_block_size, wait_until);
    if (got == detail::read_timed_out && holding && wait_until != deadline) {
      release_held_report();
      return Filled::keys;
    }
    if (got == detail::read_timed_out) return Filled::timed_out;
    if (got <= 0) return Filled::caller_gone;
    if (queue_keys(bytes, got) > 0) return Filled::keys;
  }
}

// Waits for the caller's next keys and queues them, the idle limit counting
// from the start. False when the caller has gone.
bool fill_key_queue() {
  const long long deadline = channel.idle_limit_ms > 0 ? detail::monotonic_ms() + channel.idle_limit_ms : 0;
  const Filled filled = fill_key_queue_by(deadline);
  if (filled == Filled::timed_out) idle_limit_ran_out();
  return filled == Filled::keys;
}

// Whether a key is the line feed or zero byte right after a CR, the rest of
// a telnet client's Enter; notes whether it is a CR itself.
bool ends_an_enter(unsigned char key) {
  const bool rest = after_carriage_return && (key == line_feed || key == zero_byte);
  after_carriage_return = key == carriage_return;
  return rest;
}

// An escape sequence read as one key (read_whole_key), byte by byte, from
// its ESC on.
class KeyUnit {
 public:
  // Whether a key is under way: its ESC has come, its end not yet.
  bool open() const { return length_ > 0; }
  void start() { length_ = 1; }
  void close() { length_ = 0; }
  // Takes the next key of the queue (a byte, or bell_event) when it belongs
  // to the unit; closes the unit when it ends with it or without it.
  bool take(short key) {
    if (key < 0x20 || key > 0x7E) {
      close();
      return false;
    }
    ++length_;
    if (length_ == 2) second_ = key;
    const bool goes_on =
        length_ == 2 ? key == '[' || key == 'O' : second_ == '[' && key < 0x40 && length_ < key_unit_capacity;
    if (!goes_on) close();
    return true;
  }

 private:
  int length_ = 0;
  short second_ = 0;
};

constexpr unsigned char escape_byte = 0x1B;

// The next entry of the queue (a byte or bell_event) without taking it,
// waiting at most limit_ms for one to come; no_key_in_time when none came.
constexpr int no_key_in_time = -2;
int peek_key_within(int limit_ms) {
  if (queue_start == queue_end) {
    const Filled filled = fill_key_queue_by(detail::monotonic_ms() + limit_ms);
    if (filled == Filled::timed_out) return no_key_in_time;
    if (filled == Filled::caller_gone) exit_process(1);
  }
  return key_queue[queue_start];
}

// Takes the rest of an open unit as its bytes come, each within the gap of
// the one before; a key that does not belong stays queued.
void take_rest_of(KeyUnit& unit) {
  while (unit.open()) {
    const int next = peek_key_within(key_unit_gap_ms);
    if (next == no_key_in_time) {
      unit.close();
      return;
    }
    if (!unit.take(static_cast<short>(next))) return;
    ++queue_start;
    (void)ends_an_enter(static_cast<unsigned char>(next));
  }
}

// Drops the queued keys, following the escape sequences among them in
// unit. True when one of them was a key read_key would give, or a
// character that rings the bell: the caller pressed a key.
bool drop_queued_keys(KeyUnit& unit) {
  bool pressed = false;
  while (queue_start < queue_end) {
    const short key = key_queue[queue_start++];
    const bool in_unit = unit.open() && unit.take(key);
    if (key == bell_event || !ends_an_enter(static_cast<unsigned char>(key))) pressed = true;
    if (!in_unit && key == escape_byte) unit.start();
  }
  return pressed;
}

// The next byte as the caller's channel gives it, or -1 when the caller has
// gone.
int next_queued_byte() {
  for (;;) {
    if (queue_start == queue_end && !fill_key_queue()) return -1;
    const short key = key_queue[queue_start++];
    if (key != bell_event) return key;
    constexpr unsigned char bell = 0x07;
    send_to_caller(&bell, 1);
  }
}

}  // namespace

namespace detail {

void write_out_output() {
  if (!output_held && output_fill > 0) write_buffer();
}

bool caller_output_has_failed() { return caller_output_failed; }

void let_notice_be_read() {
  // Long enough for a host that reads as soon as its select or poll wakes,
  // on a busy machine; short enough not to keep a node waiting.
  constexpr int notice_read_ms = 250;
  if (!caller_output_failed && output_fill == 0) detail::wait_on_terminal(channel.output, notice_read_ms);
}

void write_out_for_signal() {
  if (output_is == detail::OutputKind::file) {
    detail::write_in_handler(channel.output, output_buffer, &output_sent, output_fill);
  }
}

void hold_output() { output_held = true; }

void write_out_held_output() {
  if (!output_held || output_fill == 0 || caller_output_failed) return;
  const HandOver result = hand_over({detail::monotonic_ms() + held_write_limit_ms, 0});
  if (result == HandOver::time_up) return;  // the rest goes out after the release
  empty_buffer();
  if (result == HandOver::failed) caller_cannot_take_output();
}

void release_output() {
  output_held = false;
  detail::write_out_output();
}

}  // namespace detail

namespace {

// ---- The UTF-8 probe ------------------------------------------------------------

constexpr long long probe_wait_ms = 500;

// Reads the caller's input into the key queue until done says so or the
// deadline passes; stops early when the queue has no room for another read.
void read_for_probe(bool (*done)(), long long deadline) {
  constexpr int room_kept = report_capacity + 1;
  while (!done()) {
    detail::write_out_output();
    const int room = std::min(read_block_size, key_queue_capacity - queue_end - room_kept);
    if (room <= 0) return;
    unsigned char bytes[read_block_size];
    const int got = detail::read_robustly(channel.input, bytes, room, deadline);
    if (got == detail::read_timed_out) return;
    if (got <= 0) exit_process(1);
    queue_keys(bytes, got);
  }
}

bool opening_answered() { return detail::telnet_opening_answered(&telnet_input); }
bool report_came() { return report_filter.last_column != 0; }

// The keys typed during the probe came in as code page 437 bytes; a UTF-8
// terminal sent them as UTF-8.
void decode_queued_keys_as_utf8() {
  short raw[key_queue_capacity];
  const int count = queue_end - queue_start;
  std::copy(key_queue + queue_start, key_queue + queue_end, raw);
  queue_start = 0;
  queue_end = 0;
  for (int i = 0; i < count; ++i) queue_utf8_key(static_cast<unsigned char>(raw[i]));
}

// Asks the terminal whether it shows UTF-8: é in UTF-8 after a CR leaves the
// cursor in column 2 only where its two bytes made one character.
void probe_utf8() {
  if (channel.telnet == Telnet::server) read_for_probe(opening_answered, detail::monotonic_ms() + probe_wait_ms);
  static constexpr unsigned char request[] = {'\r', 0xC3, 0xA9, 0x1B, '[', '6', 'n'};
  static constexpr unsigned char wipe[] = {'\r', ' ', ' ', '\r'};
  report_filter.on = true;
  send_to_caller(request, sizeof request);
  read_for_probe(report_came, detail::monotonic_ms() + probe_wait_ms);
  send_to_caller(wipe, sizeof wipe);
  if (report_filter.last_column == 2) {
    channel.utf8 = true;
    decode_queued_keys_as_utf8();
  }
}

}  // namespace

bool standard_error_is_callers_channel() { return detail::standard_error_is(channel.output); }

void start_console() { start_console(Channel{}); }

void start_console(const Channel& caller_channel) {
  channel = caller_channel;
  if (channel.ask_utf8 && detail::console_sets_code_page(channel.input)) {
    channel.utf8 = true;
    channel.ask_utf8 = false;
  }
  output_is = detail::output_kind(channel.output);
  detail::install_signal_handlers();
  input_is_raw_terminal = detail::take_raw_mode(channel.input, channel.utf8);
  if (channel.telnet == Telnet::server) {
    unsigned char opening[detail::telnet_opening_size];
    queue_output(opening, detail::telnet_open(&telnet_input, opening));
  }
  if (channel.ask_utf8) probe_utf8();
}

unsigned char read_key() {
  for (;;) {
    const int next = next_queued_byte();
    if (next < 0) exit_process(1);
    const auto key = static_cast<unsigned char>(next);
    if (ends_an_enter(key)) continue;
    return key == delete_key ? backspace_key : key;
  }
}

int read_whole_key() {
  const unsigned char key = read_key();
  if (key != escape_byte) return key;
  KeyUnit unit;
  unit.start();
  take_rest_of(unit);
  return escape_sequence_key;
}

void pause_for_key(int limit_ms) {
  KeyUnit unit;
  const long long deadline = detail::monotonic_ms() + limit_ms;
  while (!drop_queued_keys(unit)) {
    const Filled filled = fill_key_queue_by(deadline);
    if (filled == Filled::timed_out) return;
    if (filled == Filled::caller_gone) exit_process(1);
  }
  // A key whose sequence the dropped keys began is dropped whole; keys
  // after it, in a later read, are the caller's next.
  take_rest_of(unit);
}

int read_input_byte() {
  while (!input_ended) {
    const int next = next_queued_byte();
    if (next < 0) break;
    const auto key = static_cast<unsigned char>(next);
    // On a raw terminal one key is one byte, Enter ending the line as a
    // console line ends; anything else is read as a text file.
    if (input_is_raw_terminal) return key == carriage_return ? line_feed : key;
    if (key == carriage_return) continue;
    if (key == ctrl_z) break;
    return key;
  }
  input_ended = true;
  return -1;
}

int terminal_print_args(const char* format, const PrintArg* args, int count) {
  PrintBuffer out;
  int formatted = 0;
  int next_arg = 0;
  for (const char* at = format; *at != '\0'; ++at) {
    if (*at != '%' || at[1] == '\0') {
      out.put(static_cast<unsigned char>(*at));
      ++formatted;
      continue;
    }
    const char conversion = *++at;
    if (conversion == '%' || next_arg >= count) {
      out.put('%');
      ++formatted;
      continue;
    }
    const PrintArg& arg = args[next_arg++];
    if (conversion == 's' && arg.kind == PrintArg::text) {
      formatted += out.put_text(arg.text_value);
    } else if (conversion == 'c' && arg.kind == PrintArg::number) {
      out.put(static_cast<unsigned char>(arg.number_value & 0xFF));
      ++formatted;
    } else if (conversion == 'd' && arg.kind == PrintArg::number) {
      formatted += out.put_number(arg.number_value);
    }
  }
  return out.finish() ? formatted : -1;
}

int terminal_write(const unsigned char* bytes, int count) {
  send_to_caller(bytes, count);
  return caller_output_failed ? -1 : count;
}

int terminal_write_text(const unsigned char* bytes, int count) {
  send_in_channel_form(bytes, count, true);
  return caller_output_failed ? -1 : count;
}

}  // namespace textio
