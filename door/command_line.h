// The door's command line. Without arguments the door runs as a host of old
// starts it: XTRN.DAT and the screens in the current directory, the caller on
// standard input and output.
#pragma once

namespace door {

// What one command line asks for; every text points into argv.
struct CommandLine {
  enum Action { run_door, show_help, show_version, sysop_command, usage_error };
  Action action = run_door;
  const char* drop_file = nullptr;       // -d, as given
  const char* door_directory = nullptr;  // -C
  const char* log_file = nullptr;        // --log, as given
  const char* command = nullptr;         // show, clear or init
  int idle_limit_ms = 0;                 // -t; 0: none
  int title_pause_seconds = 0;           // --title-pause; 0: none
  bool telnet = false;
  bool utf8 = false;
};

// Reads the arguments; a usage error has written its message and the usage
// to standard error.
CommandLine parse_command_line(int argc, char** argv);

// Does what the command line asks; returns the exit status (2 for a usage
// error, with nothing sent to the caller).
int run_command_line(int argc, char** argv);

}  // namespace door
