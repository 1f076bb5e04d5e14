// The caller's session, once the launcher has set the caller's channel up:
// the screens, the stored message and the caller's answer.
#include "caller_session.h"
#include "keys.h"
#include "message.h"
#include "message_entry.h"
#include "message_file.h"
#include "screen_layout.h"
#include "string_control.h"
#include "sysop_commands.h"
#include "textio/console.h"
#include "textio/process.h"
#include "textio/text.h"
#include "textio/text_files.h"

namespace door {

namespace {

// A key as read_whole_key gives it: an escape sequence is none of the
// answers.
bool is_accepted_answer(int key) {
  const int letter = textio::upper_case(key);
  return letter == 'N' || letter == 'Y' || key == enter;
}

// Every key but y, n and Enter rings the bell once, an escape sequence (a
// function key, a terminal's report) as one key; the accepted key is not
// echoed. Returns it.
unsigned char take_answer() {
  for (;;) {
    const int key = textio::read_whole_key();
    if (is_accepted_answer(key)) return static_cast<unsigned char>(key);
    textio::terminal_print("\a");
  }
}

// A line of the stored message at its place in the layout, as another
// caller's terminal is sent it.
void draw_stored_line(textio::PrintFormat<const char*> element, const char* line) {
  char shown[stored_line_capacity + 1];
  copy_as_shown(line, shown, sizeof shown);
  textio::terminal_print<const char*>(element, shown);
}

}  // namespace

void show_screen(const char* file_name) {
  textio::Failure failure;
  textio::TextStream* screen = textio::open_text_file(file_name, &failure);
  if (screen == nullptr) {
    tell_host_why(file_name, failure);
    textio::terminal_print("ERROR: Unable to open - %s", file_name);
    (void)textio::read_input_byte();
    textio::exit_after_notice(1);
  }
  // A block at a time: the same bytes as a copy byte by byte, with the work
  // per byte done in one pass over each block on its way to the caller.
  alignas(textio::memory_page_size) static unsigned char block[textio::screen_block_size];
  int count = 0;
  while ((count = textio::read_screen_block(screen, block, sizeof block)) > 0)
    textio::terminal_write_text(block, count);
  textio::close_file(screen);
}

void draw_header_line(const char* name) {
  char shown[name_capacity + 1];
  const int said_column = layout::header_name_column + copy_as_shown(name, shown, sizeof shown);
  textio::terminal_print(layout::header_line, static_cast<const char*>(shown), said_column);
}

namespace {

// The idle limit's notice for where the caller is: at the prompt it blanks
// what is left of the prompt's text; elsewhere row 10 is the screen's art,
// which it leaves. The limit's handler takes no value, so the session keeps
// it here.
const char* idle_notice = layout::timed_out_notice;

}  // namespace

void end_on_idle_limit() {
  textio::terminal_print("%s", idle_notice);
  textio::exit_after_notice(1);
}

int run_caller_session(const char* caller_name, int title_pause_ms, const SaveLog& log) {
  const StoredMessage stored = read_stored_message();
  show_screen(layout::title_screen);
  // Without a pause the main screen, which begins by clearing the screen,
  // leaves in the title's write: on a fast link the title never shows.
  if (title_pause_ms > 0) textio::pause_for_key(title_pause_ms);
  show_screen(layout::main_screen);
  draw_header_line(stored.author);
  draw_stored_line(layout::first_line, stored.first_line);
  draw_stored_line(layout::second_line, stored.second_line);
  textio::terminal_print(layout::answer_prompt);
  idle_notice = layout::timed_out_at_prompt;
  const unsigned char answer = take_answer();
  idle_notice = layout::timed_out_notice;
  switch (textio::upper_case(answer)) {
    case 'N':
      textio::exit_process(0);
    case 'Y': {
      const EnteredMessage entered = enter_message(caller_name);
      return save_typed_message(caller_name, entered.typed, entered.ended_by, log);
    }
    default:
      // Enter: the caller declined, as with N.
      return 0;
  }
}

}  // namespace door
