// qovi on Windows: the door's entry point as on every system (main.cpp),
// with the command line taken as Windows hands it over, in UTF-16.
#include "command_line.h"
#include "launch.h"
#include "textio/process.h"
#include "textio/windows/entry.h"

int wmain(int argc, wchar_t** argv) {
  char** arguments = textio::start_process(argc, argv);
  if (arguments == nullptr) {
    (void)textio::write_standard_error("qovi: the command line is too long\n");
    textio::exit_process(2);
  }
  textio::exit_process(door::launch(door::parse_command_line(argc, arguments)));
}
