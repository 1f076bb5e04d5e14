// The door's command line, read into a value: nothing here acts on it.
// Without arguments the door runs as a DOS host starts it: XTRN.DAT and the
// screens in the current directory, the caller on standard input and output.
#pragma once

#include "text_line.h"

namespace door {

// A line of the help or a usage error's message.
using CommandLineText = TextLine<256>;

// What one command line asks for; every text but problem points into argv.
struct CommandLine {
  enum Action { caller_session, show_help, show_version, sysop_command, usage_error };
  Action action = caller_session;
  const char* drop_file = nullptr;       // -d, as given
  const char* door_directory = nullptr;  // -C
  const char* log_file = nullptr;        // --log, as given
  const char* command = nullptr;         // show, clear or init
  int idle_limit_ms = 0;                 // -t; 0: none
  int title_pause_seconds = 0;           // --title-pause; 0: none
  bool telnet = false;
  bool utf8 = false;        // -u, --utf8
  bool utf8_auto = false;   // --utf8=auto: the terminal's answer decides
  bool json = false;        // show --json
  CommandLineText problem;  // a usage error's reason, "qovi: ...", one line without its line end
};

// Reads the arguments (argv[0], the program, is not one). The first word
// that does not fit makes the action a usage error, its reason in problem.
CommandLine parse_command_line(int argc, char* const* argv);

// The usage: after a usage error's reason, and at the top of the help.
inline constexpr char usage[] =
    "usage: qovi [-d PATH] [-C DIR] [-t LIMIT] [--telnet] [-u | --utf8=auto]\n"
    "            [--log FILE] [--title-pause N]\n"
    "       qovi show [--json] [-C DIR]\n"
    "       qovi clear|init [-C DIR]\n"
    "       qovi --help | --version\n";

// The answer to --help, whole: the usage, a line for each option and
// command, and the notes.
using HelpText = TextLine<4096>;
HelpText help_text();

}  // namespace door
