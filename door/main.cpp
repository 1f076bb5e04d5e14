// qovi: a message door. The host starts it in the door's directory with the
// caller's terminal on standard input and output; it reads no command line
// and no environment.
#include "door.h"
#include "textio/textio.h"

int main() {
  textio::start_console();
  textio::exit_process(door::door_run());
}
