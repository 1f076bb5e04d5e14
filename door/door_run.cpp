// The door run: from the entry point to the caller's answer.
#include "door.h"
#include "run_state.h"
#include "screen_layout.h"
#include "textio/console.h"
#include "textio/process.h"
#include "textio/text.h"
#include "textio/text_files.h"

namespace door {

RunState run;

namespace {

bool answer_is_accepted() {
  return textio::compare_text_nocase(run.answer, "N") == 0 || textio::compare_text_nocase(run.answer, "Y") == 0 ||
         textio::compare_text_nocase(run.answer, "\r") == 0;
}

// Every key but y, n and Enter rings the bell once; the accepted key is not
// echoed.
void take_answer() {
  while (!answer_is_accepted()) {
    run.answer[0] = static_cast<char>(textio::read_key());
    run.answer[1] = '\0';
    if (!answer_is_accepted()) textio::terminal_print("\a");
  }
}

}  // namespace

void show_screen(const char* file_name) {
  textio::Failure failure;
  textio::TextStream* screen = textio::open_text_file(file_name, &failure);
  if (screen == nullptr) {
    tell_host_why(file_name, failure);
    textio::terminal_print("ERROR: Unable to open - %s", file_name);
    (void)textio::read_input_byte();
    textio::exit_process(1);
  }
  // A block at a time: the same bytes as a copy byte by byte, with the work
  // per byte done over whole blocks.
  static unsigned char block[textio::screen_block_size];
  int count = 0;
  while ((count = textio::read_text_block(screen, block, sizeof block)) > 0) textio::terminal_write(block, count);
  textio::close_file(screen);
}

void draw_header_line(const char* name) {
  run.said_column = static_cast<short>(layout::header_name_column + textio::text_length(name));
  textio::terminal_print(layout::header_line, name, run.said_column);
}

void end_on_idle_limit() {
  textio::terminal_print(layout::timed_out_notice);
  textio::exit_process(1);
}

int door_run(int title_pause_ms) {
  read_stored_message();
  show_screen(layout::title_screen);
  // Without a pause the main screen, which begins by clearing the screen,
  // leaves in the title's write: on a fast link the title never shows.
  if (title_pause_ms > 0) textio::pause_for_key(title_pause_ms);
  show_screen(layout::main_screen);
  draw_header_line(run.author);
  textio::terminal_print(layout::first_line, run.stored_first_line);
  textio::terminal_print(layout::second_line, run.stored_second_line);
  textio::terminal_print(layout::answer_prompt);
  take_answer();
  switch (textio::upper_case(static_cast<unsigned char>(run.answer[0]))) {
    case 'N':
      textio::exit_process(0);
    case 'Y':
      return enter_message();
    default:
      // Enter: the caller declined, as with N.
      return 0;
  }
}

}  // namespace door
