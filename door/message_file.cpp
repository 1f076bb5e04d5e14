// The message file.
//
// Message file "QOVI." + three 0xB0 bytes, one stored message in three DOS
// text lines, nothing else:
//   author       the caller name as taken from the drop file (CR LF for its
//                line feed)
//   first line   the typed first line, then CR CR LF
//   second line  the typed second line, with no line end and no Ctrl-Z
// Every line feed inside a text is written as CR LF; nothing else changes.
#include "door.h"
#include "run_state.h"
#include "textio/textio.h"

namespace door {
namespace {

constexpr char message_file[] = "QOVI.\xB0\xB0\xB0";

constexpr int name_read_limit = name_capacity + 1;
constexpr int line_read_limit = stored_line_capacity + 1;

textio::TextStream* open_for_reading(const char* name) {
  textio::TextStream* stream = textio::open_text_file(name, "r");
  if (stream == nullptr) fail_on_data_file();
  return stream;
}

// A name shorter than its field and without a line end would run into the
// first line on the next read: give it its line end.
bool name_needs_line_end(const char* caller_name) {
  const int length = textio::text_length(caller_name);
  return length < name_capacity && (length == 0 || caller_name[length - 1] != '\n');
}

}  // namespace

void fail_on_data_file() {
  textio::terminal_print("ERROR: Unable to process data file!");
  textio::exit_process(1);
}

void read_stored_message() {
  textio::TextStream* stored = open_for_reading(message_file);
  textio::read_text_line(run.author, name_read_limit, stored);
  textio::read_text_line(run.stored_first_line, line_read_limit, stored);
  textio::read_text_line(run.stored_second_line, line_read_limit, stored);
  textio::close_file(stored);
}

// The new message replaces the old one whole: it is written to a new file
// beside it and renamed over it, so the message file holds the whole old or
// the whole new message at every instant. A hang-up or termination signal
// during the save waits until it is done; a kill leaves the whole old or
// the whole new message.
int save_message(const char* caller_name, const char* first_line, const char* second_line) {
  textio::hold_termination_signals();
  textio::Replacement replacement;
  if (textio::is_read_only(message_file) || textio::begin_replacement(&replacement, message_file) != 0) {
    textio::terminal_print("Error creating data file!");
    textio::exit_process(1);
  }
  textio::TextStream* stream = textio::open_replacement(&replacement);
  if (stream == nullptr) {
    textio::abandon_replacement(&replacement);
    fail_on_data_file();
  }
  textio::write_text(stream, caller_name);
  if (name_needs_line_end(caller_name)) textio::write_text(stream, "\n");
  textio::write_text(stream, first_line);
  textio::write_text(stream, "\r\n");
  textio::write_text(stream, second_line);
  const int result = textio::commit_replacement(&replacement);
  textio::release_termination_signals();
  return result;
}

}  // namespace door
