// The door's operations, from the entry point down.
#pragma once

namespace door {

// The door run: reads both files, shows the screens and the stored message,
// takes the answer. Returns the exit status.
int door_run();

// Copies one screen file to the terminal; ends the process when it cannot
// be opened.
void show_screen(const char* file_name);

// The header line: the name from row 5, column 4, "said," after it.
void draw_header_line(const char* name);

// The drop file and the message file.
void read_caller_name();
void read_stored_message();
int save_message(const char* caller_name, const char* first_line, const char* second_line);

// Message entry: returns save_message's result.
int enter_message();
void edit_first_line(short start);

}  // namespace door
