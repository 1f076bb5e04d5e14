// The door's operations, from the entry point down.
#pragma once

#include "textio/text_files.h"

namespace door {

// The door run, with the caller name in the run state: reads the message
// file, shows the screens and the stored message, takes the answer. With a
// title pause (milliseconds; 0: none) the title screen stays until a key or
// the end of the pause. Returns the exit status.
int door_run(int title_pause_ms);

// Copies one screen file to the terminal; ends the process when it cannot
// be opened.
void show_screen(const char* file_name);

// The header line: the name from row 5, column 4, "said," after it.
void draw_header_line(const char* name);

// The message file. A data file (the message file or the drop file) that
// cannot be opened or read ends the process with fail_on_data_file's
// message and status 1, and the host is told which file and why.
[[noreturn]] void fail_on_data_file(const char* file_name, const textio::Failure& failure);
inline constexpr char message_file[] = "QOVI.\xB0\xB0\xB0";
// What the door says of a message file it cannot use, to the caller and to
// the sysop alike.
inline constexpr char unable_to_process[] = "ERROR: Unable to process data file!";
inline constexpr char unable_to_create[] = "Error creating data file!";
void read_stored_message();
int save_message(const char* caller_name, const char* first_line, const char* second_line);

// The message file read into the run state's author and stored lines, as a
// run reads it; false when it cannot be opened, why in failure.
bool read_message_fields(textio::Failure* failure);

// Writes the texts, in order, as the whole new content of the message file
// and holds the termination signals (the caller releases them). A save that
// cannot begin ends the process with status 1, its message told to the
// caller's terminal (and why to the host) or to the sysop on standard
// error. Returns 0 when the new content has replaced the old, -1 otherwise,
// why in failure.
enum class SaveTeller { caller, sysop };
int replace_message(const char* const* texts, int count, SaveTeller teller, textio::Failure* failure);

// Message entry: returns save_message's result.
int enter_message();
void edit_first_line(short start);

// The idle limit ran out: the notice, nothing saved, status 1.
[[noreturn]] void end_on_idle_limit();

// The sysop's commands (show, clear, init), run in the door directory.
// Returns the exit status.
int run_sysop_command(const char* command);
// A failure told to the sysop, on a line of its own on standard error.
void tell_sysop(const char* message);

// Text for the host's log on standard error, unless standard error is the
// caller's own channel, whose screen it would break (the host then logs
// nothing of the door).
void tell_host(const char* text);
// The line that tells the host which file failed a run and why:
// "qovi: NAME: reason", the message file's name as show writes it.
void tell_host_why(const char* file_name, const textio::Failure& failure);

// A line of text built in place for standard output, standard error or
// the save log; what does not fit is cut.
template <int capacity>
class TextLine {
 public:
  TextLine& add(const char* text) {
    while (*text != '\0' && used_ < capacity - 1) text_[used_++] = *text++;
    text_[used_] = '\0';
    return *this;
  }
  TextLine& add(char byte) {
    const char text[] = {byte, '\0'};
    return add(text);
  }
  TextLine& pad_to(int column) {
    while (used_ < column && used_ < capacity - 1) add(' ');
    return *this;
  }
  const char* text() const { return text_; }
  int length() const { return used_; }

 private:
  char text_[capacity] = {};
  int used_ = 0;
};

// After every successful save, one line is appended to the log at path
// (nullptr: no log), naming the node.
// Both texts must live as long as the run.
void set_save_log(const char* path, const char* node);
// Appends the line for a save that succeeded; a log that cannot be written
// changes nothing.
void log_save(const char* author, const char* first_line, const char* second_line);

}  // namespace door
