// The door's operations below the launcher, from the caller's session down.
#pragma once

#include "message.h"
#include "save.h"
#include "textio/text_files.h"

namespace door {

// The caller's session, for the caller of that name on the console the
// launcher started: reads the message file, shows the screens and the
// stored message, takes the answer and, on a yes, the new message. With a
// title pause (milliseconds; 0: none) the title screen stays until a key or
// the end of the pause. Returns the exit status.
int run_caller_session(const char* caller_name, int title_pause_ms, const SaveLog& log);

// Copies one screen file to the terminal; ends the process when it cannot
// be opened.
void show_screen(const char* file_name);

// The header line: the name from row 5, column 4, as another caller's
// terminal is sent it (string_control.h), "said," after what was written
// of it.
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
StoredMessage read_stored_message();

// The message file read into *stored as a run reads it; false when it
// cannot be opened (*stored then empty), why in failure. With saved
// (textio::utc_time_size bytes), also when the file was last modified, in
// UTC; empty when the system cannot tell.
bool read_message_fields(StoredMessage* stored, textio::Failure* failure, char* saved = nullptr);

// Message entry by the caller of that name, on the main screen: the typed
// message, and the key that ended it, not yet echoed (the save echoes it).
// A caller who abandons the entry ends the process with status 1.
struct EnteredMessage {
  TypedMessage typed;
  unsigned char ended_by;
};
EnteredMessage enter_message(const char* caller_name);

// The idle limit ran out: the notice, nothing saved, status 1.
[[noreturn]] void end_on_idle_limit();

// The sysop's commands (show, clear, init), run in the door directory;
// json: show's answer as one JSON object, for programs. Returns the exit
// status.
int run_sysop_command(const char* command, bool json);
// A failure told to the sysop, on a line of its own on standard error.
void tell_sysop(const char* message);

// Text for the host's log on standard error, unless standard error is the
// caller's own channel, whose screen it would break (the host then logs
// nothing of the door).
void tell_host(const char* text);
// The line that tells the host which file failed a run and why:
// "qovi: NAME: reason", the message file's name as show writes it.
void tell_host_why(const char* file_name, const textio::Failure& failure);

}  // namespace door
