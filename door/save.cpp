// The save (save.h), step by step.
//
// Message file "QOVI." + three 0xB0 bytes, one stored message in three DOS
// text lines, nothing else:
//   author       the caller name as taken from the drop file (CR LF for its
//                line feed)
//   first line   the typed first line, then CR CR LF
//   second line  the typed second line, with no line end and no Ctrl-Z
// Every line feed inside a text is written as CR LF; nothing else changes.
#include "save.h"

#include "message_file.h"
#include "sysop_commands.h"
#include "textio/console.h"
#include "textio/process.h"
#include "textio/replacement.h"
#include "textio/text.h"
#include "textio/text_files.h"

namespace door {
namespace {

// Who is told of a save that cannot begin.
enum class Teller { caller, sysop };

// The new content, its texts in order, and what the save does around it.
struct Save {
  const char* const* texts = nullptr;
  int count = 0;
  Teller teller = Teller::sysop;
  int ended_by = -1;             // the key to echo once saved; -1: none
  const char* author = nullptr;  // for the log line; nullptr: no line
  const char* first_line = nullptr;
  const char* second_line = nullptr;
  const SaveLog* log = nullptr;
};

// Ends the run with the message for whoever asked for the save, and the
// reason for the host's log when a caller did.
[[noreturn]] void fail_to_begin(const char* message, Teller teller, const textio::Failure& failure, int status = 1) {
  if (teller == Teller::sysop) {
    tell_sysop(message);
    textio::exit_process(status);
  }
  tell_host_why(message_file, failure);
  textio::terminal_print("%s", message);
  textio::exit_after_notice(status);
}

void echo_held_key(int key) {
  if (key >= 0) textio::terminal_print("%c", key);
}

textio::Replacement* begin(Teller teller) {
  textio::Failure failure;
  textio::Replacement* const replacement = textio::begin_replacement(message_file, &failure);
  if (replacement == nullptr) fail_to_begin(unable_to_create, teller, failure);
  return replacement;
}

textio::TextStream* open(textio::Replacement* replacement, Teller teller) {
  textio::TextStream* stream = textio::open_replacement(replacement);
  if (stream == nullptr) {
    textio::abandon_replacement(replacement);
    fail_to_begin(unable_to_process, teller, textio::Failure{.words = "no stream to write it"});
  }
  return stream;
}

void write(textio::TextStream* stream, const Save& save) {
  for (int i = 0; i < save.count; ++i) textio::write_text(stream, save.texts[i]);
}

// A log that cannot be written changes nothing.
void log(const Save& save) {
  if (save.log == nullptr || save.log->path == nullptr || save.author == nullptr) return;
  SysopLine line;
  if (!make_save_log_line(&line, *save.log, save.author, save.first_line, save.second_line)) return;
  textio::append_to_file(save.log->path, line.text(), line.length());
}

// The steps of save.h, in order; the release is the hold's end, or the way
// out's (exit_process, exit_after_notice) for a save that cannot begin or
// that a lock held elsewhere gave up.
int run_save(const Save& save) {
  const textio::SignalHold hold;
  // From here a write to the caller that fails no longer ends the door:
  // the save runs to its end.
  textio::begin_save();
  echo_held_key(save.ended_by);
  textio::Replacement* const replacement = begin(save.teller);
  write(open(replacement, save.teller), save);
  textio::Failure failure;
  const char* notice = nullptr;
  const int result = textio::commit_replacement(replacement, &failure, &notice);
  if (result == 0) {
    if (notice != nullptr) tell_host_why(message_file, textio::Failure{.words = notice});
    log(save);
  } else if (save.teller == Teller::caller) {
    // A save given up for a lock held elsewhere is one that could not be
    // made, as the caller is told of one that cannot begin.
    if (failure.words == textio::lock_held_words) fail_to_begin(unable_to_create, save.teller, failure, result);
    tell_host_why(message_file, failure);
  }
  return result;
}

// A name shorter than its field and without a line end would run into the
// first line on the next read: give it its line end.
bool name_needs_line_end(const char* caller_name) {
  const int length = textio::text_length(caller_name);
  return length < name_capacity && (length == 0 || caller_name[length - 1] != '\n');
}

}  // namespace

int save_typed_message(const char* caller_name, const TypedMessage& typed, unsigned char ended_by, const SaveLog& log) {
  const char* const texts[] = {caller_name, name_needs_line_end(caller_name) ? "\n" : "", typed.first_line, "\r\n",
                               typed.second_line};
  return run_save({.texts = texts,
                   .count = sizeof texts / sizeof texts[0],
                   .teller = Teller::caller,
                   .ended_by = ended_by,
                   .author = caller_name,
                   .first_line = typed.first_line,
                   .second_line = typed.second_line,
                   .log = &log});
}

int save_empty_message() { return run_save({.teller = Teller::sysop, .ended_by = -1}); }

}  // namespace door
