// The process's entry on Windows: Windows hands the command line over in
// UTF-16, to wmain; the layer makes the process ready, turns the command
// line into UTF-8 and hands it to the door's entry, as main does on every
// other system.
#include "textio/process.h"
#include "win32.h"

int wmain(int argc, wchar_t** argv) {
  char** arguments = textio::detail::start_process(argc, argv);
  if (arguments == nullptr) {
    (void)textio::write_standard_error("qovi: the command line is too long\n");
    textio::exit_process(2);
  }
  textio::exit_process(door_main(argc, arguments));
}
