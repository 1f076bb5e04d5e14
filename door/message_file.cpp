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
#include "textio/console.h"
#include "textio/process.h"
#include "textio/replacement.h"
#include "textio/text.h"
#include "textio/text_files.h"

namespace door {
namespace {

constexpr int name_read_limit = name_capacity + 1;
constexpr int line_read_limit = stored_line_capacity + 1;

// A name shorter than its field and without a line end would run into the
// first line on the next read: give it its line end.
bool name_needs_line_end(const char* caller_name) {
  const int length = textio::text_length(caller_name);
  return length < name_capacity && (length == 0 || caller_name[length - 1] != '\n');
}

}  // namespace

void fail_on_data_file(const char* file_name, const textio::Failure& failure) {
  tell_host_why(file_name, failure);
  textio::terminal_print(unable_to_process);
  textio::exit_process(1);
}

// The read waits a moment for a save of another node that rewrites the
// file in place; one still busy after that fails as a file that cannot be
// opened does, never giving half a message.
bool read_message_fields(textio::Failure* failure) {
  textio::TextStream* stored = textio::open_shared_data_file(message_file, failure);
  if (stored == nullptr) return false;
  textio::read_text_line(run.author, name_read_limit, stored);
  textio::read_text_line(run.stored_first_line, line_read_limit, stored);
  textio::read_text_line(run.stored_second_line, line_read_limit, stored);
  textio::close_file(stored);
  return true;
}

void read_stored_message() {
  textio::Failure failure;
  if (!read_message_fields(&failure)) fail_on_data_file(message_file, failure);
}

namespace {

// A save that cannot begin ends the process with status 1: the caller sees
// the message where the cursor stands (and the host why), the sysop on a
// line of its own.
[[noreturn]] void fail_save(const char* message, SaveTeller teller, const textio::Failure& failure) {
  if (teller == SaveTeller::caller) {
    tell_host_why(message_file, failure);
    textio::terminal_print("%s", message);
  } else {
    tell_sysop(message);
  }
  textio::exit_process(1);
}

}  // namespace

// The new content replaces the old one whole (a new file renamed over it,
// or where that cannot keep the file as it is, a rewrite in place under a
// lock), so the message file holds the whole old or the whole new message
// at every instant. A hang-up or termination signal
// from here on waits until the caller releases them; a kill leaves the
// whole old or the whole new message.
int replace_message(const char* const* texts, int count, SaveTeller teller, textio::Failure* failure) {
  textio::hold_termination_signals();
  textio::Replacement replacement;
  if (textio::begin_replacement(&replacement, message_file) != 0) {
    fail_save(unable_to_create, teller, replacement.failure);
  }
  textio::TextStream* stream = textio::open_replacement(&replacement);
  if (stream == nullptr) {
    textio::abandon_replacement(&replacement);
    fail_save(unable_to_process, teller, textio::Failure{0, "no stream to write it"});
  }
  for (int i = 0; i < count; ++i) textio::write_text(stream, texts[i]);
  const int result = textio::commit_replacement(&replacement);
  *failure = replacement.failure;
  return result;
}

// The log line goes out before the signals are released, so a hang-up
// right after the save does not lose it.
int save_message(const char* caller_name, const char* first_line, const char* second_line) {
  const char* const texts[] = {caller_name, name_needs_line_end(caller_name) ? "\n" : "", first_line, "\r\n",
                               second_line};
  textio::Failure failure;
  const int result = replace_message(texts, sizeof texts / sizeof texts[0], SaveTeller::caller, &failure);
  if (result == 0) {
    log_save(caller_name, first_line, second_line);
  } else {
    tell_host_why(message_file, failure);
  }
  textio::release_termination_signals();
  return result;
}

}  // namespace door
